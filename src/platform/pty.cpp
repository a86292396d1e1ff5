#include "platform/pty.hpp"

#include "platform/poll.hpp"

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace ostrand {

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
}

Result<void> EchoOff::engage(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return fail_os("cannot read the terminal mode", errno);
    saved_lflag_ = t.c_lflag;
    fd_ = fd;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    if (::tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        int e = errno;
        fd_ = -1;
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
