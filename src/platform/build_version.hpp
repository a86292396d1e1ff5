#pragma once
// This build's identity: its version and source revision, the user agent and the client name of
// UDP hellos.

#include <optional>
#include <string>

namespace ostrand {

struct BuildVersion {
    std::string release;  // "2.16.0"
    std::string suffix;   // pre-release suffix, empty in a release build
    std::string commit;   // seven lower-case hex digits of the source revision
};

const BuildVersion& build_version();

// Release followed by suffix: "2.16.0".
const std::string& this_version();

// "2.16.0 (abcdef1)".
std::string version_with_commit(const BuildVersion& v);

// "ostrand-cli/2.16.0 (linux; x86_64)", built once per process.
const std::string& user_agent();

// The text a client names itself with in its UDP hello. Set at most once per process; a later
// setting is ignored.
void set_client_name(std::string name);
std::optional<std::string> client_name();

}  // namespace ostrand
