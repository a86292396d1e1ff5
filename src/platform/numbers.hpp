#pragma once
// Whole-number conversions that saturate instead of overflowing.

#include <cstdint>

namespace ostrand {

// Cuts off the fraction; NaN and negatives give 0, 2^64 and above the largest count.
std::uint64_t saturate_u64(double x);

}  // namespace ostrand
