#pragma once
// The cp roads over SSH: fetching remote sources (remote wildcards expanded by the far side, the
// matches travelling as one set in one session) and sending local sources, each session inside
// the whole-session retry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/copy/retry.hpp"
#include "engine/session/boot.hpp"
#include "engine/session/remote_spec.hpp"
#include "platform/error.hpp"

namespace ostrand {

// What the roads read of the cp arguments.
struct SshCopyArgs {
    std::optional<std::filesystem::path> json;  // --json report
    bool quiet = false;
    std::vector<std::string> paths;  // the sources and the destination as given, for the report
};

// Every source must be on the first one's host (same destination text and host); remote paths
// with wildcards are expanded on the far side first.
Result<void> copy_over_ssh(const SshCopyArgs& args, const XferOpts& opts, const RetryPolicy& policy,
                           const std::vector<SshTarget>& sources, const std::string& dest, const SshSettings& settings);

Result<void> upload_over_ssh(const RetryPolicy& policy, const SshCopyArgs& args,
                             const std::vector<std::filesystem::path>& local, const XferOpts& opts,
                             const SshTarget& dest, const SshSettings& settings);

// Wildcards in local sources expanded (and listed on standard output unless quiet); a match that
// is neither a file nor a folder is skipped with a line to `notices`.
Result<std::vector<std::filesystem::path>> expand_local_sources(const std::vector<std::string>& texts,
                                                               const NoticeSink& notices, bool quiet);

// An existing folder, or a text ending in '/' or '\'.
bool names_a_folder(std::string_view text);

}  // namespace ostrand
