#pragma once
// This program's version, its build texts, the user agent and the client name of UDP hellos.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand {

struct BuildVersion {
    std::string release;  // "2.16.0"
    std::string suffix;   // pre-release suffix, empty in a release build
    std::string commit;   // seven lower-case hex digits of the source revision
};

struct VersionTriple {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const VersionTriple&) const = default;
};

const BuildVersion& build_version();

// Release followed by suffix: "2.16.0".
const std::string& this_version();

// A version text as a triple: a '-' or '+' and what follows are ignored; missing minor and patch
// count as 0; anything else unreadable gives nothing.
std::optional<VersionTriple> parse_version(std::string_view text);

// "2.16.0 (abcdef1)".
std::string version_with_commit(const BuildVersion& v);

// The version line, a line break and the support status of the release series.
std::string long_version_text_for(const BuildVersion& v);

// long_version_text_for(build_version()), built once per process.
const std::string& long_version_text();

// "ostrand-cli/2.16.0 (linux; x86_64)", built once per process.
const std::string& user_agent();

// The text a client names itself with in its UDP hello. Set at most once per process; a later
// setting is ignored.
void set_client_name(std::string name);
std::optional<std::string> client_name();

}  // namespace ostrand
