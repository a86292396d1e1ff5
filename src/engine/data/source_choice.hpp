#pragma once
// What a send reads from: the file source for one regular file, the tree source for a folder or
// several paths.

#include <filesystem>
#include <memory>
#include <vector>

#include "engine/transport/source.hpp"

namespace ostrand {

Result<std::unique_ptr<Source>> open_send_source(const std::vector<std::filesystem::path>& paths, bool verify);

}  // namespace ostrand
