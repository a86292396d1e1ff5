#pragma once
// The cp road to and from a lab listener (ostrand://HOST[:PORT]/PATH with --key-file): the checks
// made before any packet is sent, the choice of sending or fetching, the retry loop, the summary.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/copy/retry.hpp"
#include "engine/session/boot.hpp"
#include "engine/session/remote_spec.hpp"

namespace ostrand {

struct ListenerCopyArgs {
    std::optional<std::filesystem::path> key_file;
    bool identity = false;       // -i
    bool password_env = false;   // --password-env
    bool password_file = false;  // --password-file
    bool ssh_port = false;       // --ssh-port
    std::optional<std::filesystem::path> json;
    bool quiet = false;
    std::vector<std::string> paths;  // the sources and the destination as given, for the report
};

enum class ListenerDirection { Send, Fetch };

// The checks of the arguments that need no network: which way the copy goes, or the refusal.
Result<ListenerDirection> check_listener_copy(const ListenerCopyArgs& args, const std::vector<std::string>& sources,
                                              const std::optional<DirectUrl>& dest_url,
                                              const std::vector<std::optional<DirectUrl>>& source_urls);

Result<void> copy_with_listener(const ListenerCopyArgs& args, const XferOpts& opts, const RetryPolicy& retry,
                                const std::vector<std::string>& sources, const std::string& dest,
                                const std::optional<DirectUrl>& dest_url,
                                const std::vector<std::optional<DirectUrl>>& source_urls);

}  // namespace ostrand
