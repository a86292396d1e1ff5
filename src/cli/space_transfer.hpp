#pragma once
// `get` and `send` with a space path (Marketing:/2026/launch.mov): one file out of or into a space
// of the server, over a ticket the server issues for the API key. The ticket text is a secret:
// handed on, never shown.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/parse/args.hpp"
#include "engine/session/boot.hpp"
#include "engine/session/remote_spec.hpp"
#include "engine/session/run_report.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

// The ticket request body: its keys in name order; "replace" only on an upload.
std::string space_ticket_body(bool upload, std::string_view path, std::string_view space_id);

// One ticket transfer of one file: the download lands at `local` itself.
Result<void> run_space_ticket(const std::string& ticket_text, const XferOpts& options, const std::filesystem::path& local,
                              bool upload, bool quiet, const std::optional<std::filesystem::path>& json);

// The direct route of a space transfer.
std::pair<Result<void>, RunReport> direct_space_transfer(std::string_view mode, std::string_view direction, bool upload,
                                                         const std::filesystem::path& local,
                                                         const DirectEndpoint& endpoint, const std::string& name,
                                                         const XferOpts& options);

// `get SPACE:/PATH [DEST]`: the file fetched over a download ticket the server issues.
Result<void> space_download(const std::string& space_path, std::optional<std::string> dest, const ServerArgs& server,
                            const GetArgs& args);
// `send SPACE:/PATH FILE`: the file sent over an upload ticket the server issues.
Result<void> space_upload(const std::string& space_path, const std::string& local_path, const ServerArgs& server,
                          const SendArgs& args);

}  // namespace ostrand::cli
