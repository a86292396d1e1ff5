/*
 * Clamps a double before the cast, which is undefined when out of range.
 */
#include "platform/numbers.hpp"

namespace ostrand {

std::uint64_t saturate_u64(double x) {
    if (!(x > 0)) return 0;
    if (x >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(x);
}

}  // namespace ostrand
