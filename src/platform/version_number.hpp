#pragma once
// Version numbers read from text ("2.16.0", "2.16", "3.0.0-rc1"), compared as triples.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace ostrand
