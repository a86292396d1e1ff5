#pragma once
// What a send reads from: the file source for one regular file, the tree source for a folder or
// several paths.

#include <filesystem>
#include <memory>
#include <vector>

#include "engine/source.hpp"

namespace ostrand {

Result<std::unique_ptr<Source>> open_send_source(const std::vector<std::filesystem::path>& paths, bool verify);

// The local folder a download of a set of files is received into: `folder` itself when it has a
// final component, else its canonical form ("cannot use {}" when that cannot be resolved).
Result<std::filesystem::path> local_copy_folder(const std::filesystem::path& folder);

}  // namespace ostrand
