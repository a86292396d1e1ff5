#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrand {

// Fills `out` from the system random source; a failure of that source is a fault.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace ostrand
