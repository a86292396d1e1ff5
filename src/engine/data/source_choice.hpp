#pragma once
// What a send reads from: the file source for one regular file, the tree source for a folder or
// several paths.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/session/remote_spec.hpp"
#include "engine/session/run_report.hpp"
#include "engine/transport/source.hpp"
#include "engine/session/boot.hpp"

namespace ostrand {

Result<std::unique_ptr<Source>> open_send_source(const std::vector<std::filesystem::path>& paths, bool verify);

// The local folder a download of a set of files is received into: `folder` itself when it has a
// final component, else its canonical form ("cannot use {}" when that cannot be resolved).
Result<std::filesystem::path> local_copy_folder(const std::filesystem::path& folder);

// Receives the files at one remote path into a local folder (the far side sends a set of files),
// with clashes going to `hold` when given.
Result<void> copy_local_path(const RemoteSpec& remote, std::string remote_path, const std::filesystem::path& local,
                             const std::optional<std::string>& hold, const XferOpts& opts, RunReport& report);

}  // namespace ostrand
