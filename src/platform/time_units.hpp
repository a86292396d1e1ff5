#pragma once
// The units of the nanosecond counts the engine's clock gives (now_ns()), so that a duration reads
// as 50 * kMs rather than as a row of zeros.

#include <cstdint>

namespace ostrand {

inline constexpr std::uint64_t kUs = 1'000;
inline constexpr std::uint64_t kMs = 1'000'000;
inline constexpr std::uint64_t kSec = 1'000'000'000;

}  // namespace ostrand
