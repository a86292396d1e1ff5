#pragma once
// The far side of a copy as the user names it: "[user@]host:path" over SSH,
// "ostrand://HOST[:PORT]/PATH" for a lab listener (with --key-file), "HOST:PORT" for --connect,
// or a ticket's direct endpoint; and host names resolved to one socket address.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/session/password.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "platform/udp.hpp"
#include "proto/secret.hpp"

namespace ostrand {

inline constexpr std::uint16_t kDefaultListenerPort = 47700;

// SSH settings of a remote; the SSH options and password service add to these.
struct SshSettings {
    std::string ssh = "ssh";                   // the SSH client program
    std::vector<std::string> ssh_option;       // each passed after an "-o"
    std::optional<std::filesystem::path> identity;
    std::optional<std::uint16_t> ssh_port;
    std::optional<std::string> udp_host;       // resolved for the lanes instead of asking ssh
    std::string remote_path = "ostrand";       // the far side's program
    std::uint16_t port = 0;                    // far side's UDP port; 0 lets it choose
    std::optional<PasswordSource> password;    // --password-env or --password-file; never the text
    NoticeSink notices;                        // where the far side's and ssh's own lines go
};

// "[user@]host:path" split into its parts.
struct SshTarget {
    std::string destination;  // "[user@]host" as ssh takes it: an IPv6 address without its brackets
    std::string host;         // without user and brackets
    std::string path;         // "." when none was given; a leading "~" or "~user" is expanded by
                              // the far side, as scp does
};

struct SshRemote {
    std::string destination;
    std::string host;
    std::string path;
    SshSettings settings;
};

struct ListenerRemote {
    SockAddr addr;
    Key32 key;
    std::filesystem::path key_file = {};  // as given, for the message when the listener holds another key
};

struct DirectEndpoint {
    std::vector<std::uint32_t> conn_ids;
    SockAddr udp;
    std::optional<SockAddr> tcp;
    Key32 key;
};

using RemoteSpec = std::variant<SshRemote, ListenerRemote, DirectEndpoint>;

// A parsed "ostrand://HOST[:PORT]/PATH".
struct DirectUrl {
    std::string host;  // an IPv6 address without its brackets
    std::uint16_t port = kDefaultListenerPort;
    std::string path;  // after the first "/" behind the host; may be empty
};

// The SSH form's parts, or nothing when `text` is a local path. Never fails.
std::optional<SshTarget> split_remote_spec(std::string_view text);

// Nothing when `text` does not begin with the "ostrand://" scheme (any letter case); an error
// when it does but is malformed; else the parsed address.
Result<std::optional<DirectUrl>> parse_direct_url(std::string_view text);

// "{text}: '{port}' is not a port".
Error err_not_a_port(std::string_view text, std::string_view port);

// One socket address for host and port: the first IPv4 address of the answer, else its first.
Result<SockAddr> resolve_host_addr(std::string_view host, std::uint16_t port);

// The listener form for a lab-listener address: its host resolved, the key file read (a warning
// about it goes to `notices`).
Result<RemoteSpec> listener_target(const DirectUrl& url, const std::filesystem::path& key_file,
                                   const NoticeSink& notices);

// The listener form for a --connect "HOST:PORT" text: the first address the system gives.
Result<RemoteSpec> parse_listen_address(std::string_view text, const std::filesystem::path& key_file,
                                        const NoticeSink& notices);

}  // namespace ostrand
