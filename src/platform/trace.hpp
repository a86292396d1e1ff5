#pragma once
// The process start instant and OSTRAND_DEBUG trace lines.

#include <chrono>
#include <string_view>

#include <fmt/format.h>

namespace ostrand {

using Clock = std::chrono::steady_clock;

// Taken at first use; the entry reads it once at start-up so it marks the process start.
Clock::time_point start_instant();

// True when OSTRAND_DEBUG is set (any value).
bool trace_enabled();

// Writes "[seconds] text" on standard error.
void trace_line(std::string_view text);

template <class... A>
void trace(fmt::format_string<A...> f, A&&... args) {
    if (trace_enabled()) trace_line(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace ostrand
