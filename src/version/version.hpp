#pragma once
// Version numbers read from text, and the long version text with the release series' support status.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/build_version.hpp"

namespace ostrand {

struct VersionTriple {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const VersionTriple&) const = default;
};

// A version text as a triple: a '-' or '+' and what follows are ignored; missing minor and patch
// count as 0; anything else unreadable gives nothing.
std::optional<VersionTriple> parse_version(std::string_view text);

// The version line, a line break and the support status of the release series.
std::string long_version_text_for(const BuildVersion& v);

// long_version_text_for(build_version()), built once per process.
const std::string& long_version_text();

}  // namespace ostrand
