#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace ostrand {

// Fills `out` from the system random source; a failure of that source is a fault.
void random_bytes(std::span<std::uint8_t> out);

// Where a pure core draws its nonces, secrets and tokens: random_bytes in a program, a fixed or
// counting fill in a test, which then replays a run byte for byte.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

}  // namespace ostrand
