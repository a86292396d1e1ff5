/*
 * Tells whether the standard streams are terminals and how wide a terminal is, and writes to
 * standard error under one process-wide mutex. That mutex is not recursive, so a thread holding
 * stderr_lock must not call write_stderr.
 */
#include "platform/term.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

namespace ostrand {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }
bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::size_t> terminal_columns_of(int fd) {
    winsize ws{};
    // A width of 0 means the size was never set, so it counts as unknown.
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
    return ws.ws_col;
}

std::size_t terminal_columns() {
    if (auto c = terminal_columns_of(STDERR_FILENO)) return *c;
    if (const char* env = std::getenv("COLUMNS")) {
        std::string_view s(env);
        std::size_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The whole value must be a number above 0: "120" is taken, while "120x" and "0" give 80.
        if (ec == std::errc() && p == s.data() + s.size() && v > 0) return v;
    }
    return 80;
}

std::mutex& stderr_lock() {
    static std::mutex m;
    return m;
}

void write_stderr(std::string_view text) {
    std::lock_guard lock(stderr_lock());
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace ostrand
