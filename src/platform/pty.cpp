#include "platform/pty.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/poll.hpp"

namespace ostrand {

namespace {

// The terminal a secret is being read on, and its mode before: a stop signal never reaches the
// destructor that would put the mode back, so its handler does it. One guard at a time; the mode
// is written before the descriptor is published.
std::atomic<bool> g_echo_claimed{false};
std::atomic<int> g_echo_fd{-1};
termios g_echo_saved{};
constexpr std::array<int, 4> kStopSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::array<struct sigaction, kStopSignals.size()> g_before{};
std::array<bool, kStopSignals.size()> g_taken{};

void on_stop_signal(int sig) {
    restore_echo_on_stop();
    // End as the signal would have: its default action, once this handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

// Takes the stop signals whose action is the default one (an ignored signal stays ignored).
void take_for_echo() {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        g_taken[i] = false;
        if (::sigaction(kStopSignals[i], nullptr, &g_before[i]) != 0 || g_before[i].sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        g_taken[i] = ::sigaction(kStopSignals[i], &sa, nullptr) == 0;
    }
}

void release_guard() {
    g_echo_fd.store(-1);
    for (std::size_t i = 0; i < kStopSignals.size(); ++i)
        if (g_taken[i]) ::sigaction(kStopSignals[i], &g_before[i], nullptr);
    g_echo_claimed.store(false);
}

}  // namespace

void restore_echo_on_stop() {
    int fd = g_echo_fd.exchange(-1);
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_echo_saved);
}

Result<File> open_console() {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail_os("cannot open /dev/tty", errno);
    return File(fd);
}

EchoOff::~EchoOff() {
    if (fd_ < 0) return;
    termios t{};
    if (::tcgetattr(fd_, &t) == 0) {
        t.c_lflag = saved_lflag_;
        ::tcsetattr(fd_, TCSAFLUSH, &t);
    }
    if (guarded_) release_guard();
}

Result<void> EchoOff::engage(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return fail_os("cannot read the terminal mode", errno, Retry::Local);
    saved_lflag_ = t.c_lflag;
    fd_ = fd;
    // Another secret being read already holds the guard; its own mode is the one to put back.
    if (!g_echo_claimed.exchange(true)) {
        g_echo_saved = t;
        take_for_echo();
        g_echo_fd.store(fd);
        guarded_ = true;
    }
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    if (::tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        int e = errno;
        fd_ = -1;
        if (guarded_) release_guard();
        guarded_ = false;
        return fail_os("cannot set the terminal mode", e);
    }
    return {};
}

Result<std::size_t> read_console_line(int fd, std::span<char> buf, std::stop_token stop) {
    std::size_t n = 0;
    for (;;) {
        if (stop.stop_possible() && wait_readable_or_stop(fd, stop) == WaitEnd::stopped) return fail("stopped");
        char c = 0;
        ssize_t r = ::read(fd, &c, 1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(Error::os(errno));
        }
        if (r == 0 || c == '\n' || c == '\r') break;
        if (n < buf.size()) buf[n++] = c;
        c = 0;
    }
    return n;
}

Result<std::optional<std::string>> read_input_line(int fd, std::size_t limit) {
    std::string line;
    bool any = false;
    for (;;) {
        char c = 0;
        ssize_t r = ::read(fd, &c, 1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(Error::os(errno));
        }
        if (r == 0) break;
        any = true;
        if (c == '\n') break;
        if (line.size() < limit) line += c;
    }
    if (!any) return std::optional<std::string>();
    return std::optional<std::string>(std::move(line));
}

}  // namespace ostrand
