/*
 * Writes lines stamped with the seconds since start_instant was first called; the environment is
 * read once, so a later change to the variable has no effect.
 */
#include "platform/trace.hpp"

#include <cstdio>
#include <cstdlib>

namespace ostrand {

Clock::time_point start_instant() {
    static const Clock::time_point t = Clock::now();
    return t;
}

bool trace_enabled() {
    static const bool on = std::getenv("OSTRAND_DEBUG") != nullptr;
    return on;
}

void trace_line(std::string_view text) {
    const Clock::time_point start = start_instant();  // before the reading: the first call sets it
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::string line = fmt::format("[{:9.3f}] {}\n", s, text);
    // One fwrite per line, as stdio locks the stream for each call.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace ostrand
