#pragma once
// The engine's time: instants on one monotonic clock (MonoTime) and the spans between them
// (Duration), both whole nanoseconds in an unsigned count, as the clock's readings always were, so
// that arithmetic on them wraps and compares as it did on the bare counts and costs nothing more.
// A duration reads as 50 * kMs, an instant as the clock's reading or MonoTime{} + a span; bare
// counts are met only at the edges (a datagram's stamp, a record, a trace line), through to_ns and
// the two from_ns helpers below.

#include <chrono>
#include <cstdint>
#include <ratio>

namespace ostrand {

// The clock of now_ns(): nanoseconds since the process's start instant.
struct MonoClock {
    using rep = std::uint64_t;
    using period = std::nano;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<MonoClock, duration>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

using Duration = MonoClock::duration;
using MonoTime = MonoClock::time_point;

inline constexpr Duration kNs{1};
inline constexpr Duration kUs = 1'000 * kNs;
inline constexpr Duration kMs = 1'000 * kUs;
inline constexpr Duration kSec = 1'000 * kMs;
// An instant that never comes: a wake time with nothing due.
inline constexpr MonoTime kNever = MonoTime::max();

// The bare nanosecond count of an instant (since the clock's origin) or of a span.
constexpr std::uint64_t to_ns(MonoTime t) { return t.time_since_epoch().count(); }
constexpr std::uint64_t to_ns(Duration d) { return d.count(); }
// An instant or a span from a bare nanosecond count.
constexpr MonoTime time_from_ns(std::uint64_t ns) { return MonoTime(Duration(ns)); }
constexpr Duration duration_from_ns(std::uint64_t ns) { return Duration(ns); }
// A span in seconds, for what people read.
constexpr double to_seconds(Duration d) { return static_cast<double>(d.count()) / 1e9; }

}  // namespace ostrand
