#pragma once
// How a transfer's rate is chosen: found by the controller (auto), held at the given rate
// (fixed), or yielding to other traffic (background).

#include <cstdint>

namespace ostrand {

enum class RatePolicy : std::uint8_t { Auto, Fixed, Background };

}  // namespace ostrand
