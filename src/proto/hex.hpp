#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ostrand {

// Two lower-case hex digits per byte, in order.
std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace ostrand
