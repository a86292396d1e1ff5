#pragma once
// The text handling of the space commands: the server address and API key, the address trimmed
// before paths are appended, a space path ("Marketing:/2026/launch.mov") read into a space and
// a path inside it, and the escaping of what goes into the address. Nothing here touches the
// network.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace ostrand {

struct ResolvedServer {
    std::string server;  // exactly as given
    std::string token;   // exactly as given
    bool insecure = false;
};

// --server, else OSTRAND_SERVER; then --token, else OSTRAND_TOKEN. Fails with "set OSTRAND_SERVER
// or pass --server" or "set OSTRAND_TOKEN or pass --token"; an empty variable counts as set.
Result<ResolvedServer> resolve_server_args(const std::optional<std::string>& server,
                                           const std::optional<std::string>& token, bool insecure);

std::string trim_trailing_slashes(std::string_view text);

struct SpacePath {
    std::string space;  // a space name, or "~" for the personal space
    std::string path;   // without leading '/'; empty for the top folder
    bool operator==(const SpacePath&) const = default;
};

// Fails only with "the space name is missing its closing quote".
Result<SpacePath> parse_space_path(std::string_view text);

// '%' as %25 first, then space, '&', '?' and '#' as %20 %26 %3F %23; nothing else changes.
std::string escape_path_segment(std::string_view text);

}  // namespace ostrand
