#pragma once
// Whole numbers written in decimal, as the system's texts, files and peers give them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrand {

// ASCII digits only, at least one (leading zeros allowed; no sign, no white space); nothing for
// anything else or a value above 2^64 - 1.
std::optional<std::uint64_t> parse_decimal(std::string_view digits);

}  // namespace ostrand
