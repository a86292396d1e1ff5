#pragma once
// Base64 in the two forms the program reads: the URL-safe form without padding of transfer
// tickets, strict to the last bit (no padding, no set bits left over), and the standard form of
// PEM bodies, padded or not as written. One codec, so both refuse the same way.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace ostrand {

enum class Base64Form : std::uint8_t {
    UrlUnpadded,  // '-' and '_'; '=' refused; a last symbol with set bits left over refused
    Standard,     // '+' and '/'; up to two '=' at the end, then the length a multiple of four
};

// The bytes, or why not: "invalid length", "invalid symbol at offset N", "padding at offset N
// (this form has none)", "invalid last symbol at offset N".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Form form);
// Unpadded in the URL-safe form, padded in the standard one.
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form);

}  // namespace ostrand
