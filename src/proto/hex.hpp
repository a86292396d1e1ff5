#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "proto/secret.hpp"

namespace ostrand {

// Two lower-case hex digits per byte, in order.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Either case; "hex string has an odd length", "bad hex digit".
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// A 32-byte key from 64 hex digits: hex_decode's errors, or "key must be 64 hex digits, got N".
Result<Key32> key_from_hex(std::string_view text);

}  // namespace ostrand
