#pragma once
// Every ssh child of a session: its option words (with the shared control connection), the
// password-helper environment, the login check, and the lookup of the address the lanes go to.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/askpass.hpp"
#include "engine/session/remote_spec.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/udp.hpp"

namespace ostrand {

// The folder of the control sockets: "ostrand-cm" inside LOCALAPPDATA when that is set and not
// empty, else inside "$HOME/.ssh". Nothing without either, or when the socket paths inside
// would not fit a Unix socket address.
std::optional<std::filesystem::path> control_folder();

// Creates a folder for this user alone (mode 0700, missing parents too). An existing entry is
// accepted only when it is a real folder (not a link), ours, and closed to others; otherwise
// "not a private folder".
Result<void> make_private_dir(const std::filesystem::path& path);

// "-p PORT", "-i IDENTITY", the three control options unless the user set any control option or
// no control folder is usable, then "-o OPTION" for each of the user's options. The control path
// is "%C" and a tag of the program, identity and options, so only copies that log in alike share.
std::vector<std::string> ssh_options(const SshSettings& settings);

// The ssh program with its option words; with a password service, also a fresh token for this
// child and the five password-helper variables. The stored password's variable is taken out of
// the child's environment.
Command ssh_command(const SshSettings& settings, AskpassServer* askpass);

// "bad host '{}'" for a destination that could be read as an option.
Result<void> check_ssh_destination(std::string_view destination);

// ssh OPTIONS -T -- DESTINATION true, waited for: "cannot run {}", or "ssh login to {} failed"
// over ssh's own last line, classed by it. ssh's other lines go to the settings' notices.
Result<void> ssh_login(const SshSettings& settings, std::string_view destination, AskpassServer& askpass);

// The address (port 0) the lanes go to: udp_host when set, else the "hostname" line of
// "ssh -G", else the bare host; resolved by resolve_host_addr.
Result<SockAddr> resolve_ssh_host(const SshSettings& settings, const std::string& destination,
                                  const std::string& host);

}  // namespace ostrand
