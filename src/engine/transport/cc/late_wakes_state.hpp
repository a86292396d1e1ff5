#pragma once
// The lane's late wakes as falcon keeps them: the longest of the last one to two seconds, which the
// queue target covers.

#include <array>
#include <cstdint>

#include "platform/time_units.hpp"

namespace ostrand::falcon {

// The lane's late wakes: the two longest in this second and in the one before.
struct LateWakes {
    MonoTime since;  // this second's start
    std::array<Duration, 2> now{}, before{};
};

}  // namespace ostrand::falcon
