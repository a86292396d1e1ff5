/*
 * Checks how the terminal width is found: from a given descriptor, where a pseudo-terminal reports
 * the size set on it and a pipe reports none, and for the program as a whole, where standard error
 * is sent to a file so that COLUMNS and then 80 decide. Descriptor 2 and the environment belong to
 * the whole process, so both are put back afterwards.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/term.hpp"
#include "support/pseudo_terminal.hpp"

namespace ostrand {
namespace {

TEST(Term, ColumnsOfAPseudoTerminalAndOfAPipe) {
    auto pty = testing::open_pseudo_terminal();
    ASSERT_TRUE(pty) << std::strerror(errno);
    const int master = pty->master, slave = pty->slave;
    winsize ws{};
    ws.ws_col = 123;
    ws.ws_row = 40;
    ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &ws), 0);
    EXPECT_EQ(terminal_columns_of(slave), 123u);
    ::close(slave);
    ::close(master);

    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_FALSE(terminal_columns_of(p[1]));
    ::close(p[0]);
    ::close(p[1]);
}

// Runs `f` with standard error sent to a file and gives what was written.
template <class F>
std::string capture_stderr(F f) {
    // A writable array, since mkstemp fills in the X's in place.
    char path[] = "/tmp/ostrand-term-XXXXXX";
    int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    ::unlink(path);
    int saved = ::dup(2);
    ::dup2(fd, 2);
    // Must return normally: an exception would skip the restoring of descriptor 2.
    f();
    ::dup2(saved, 2);
    ::close(saved);
    std::string out;
    ::lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

TEST(Term, FallbackWidthWhenStandardErrorIsNoTerminal) {
    std::size_t with_columns = 0, without = 0;
    const char* old = std::getenv("COLUMNS");
    // Copied, because setenv may invalidate the pointer getenv gave.
    std::string saved = old ? old : "";
    capture_stderr([&] {
        ::setenv("COLUMNS", "132", 1);
        with_columns = terminal_columns();
        ::setenv("COLUMNS", "wide", 1);
        // "wide" is no number, so the width falls back to 80.
        without = terminal_columns();
    });
    if (old)
        ::setenv("COLUMNS", saved.c_str(), 1);
    else
        ::unsetenv("COLUMNS");
    EXPECT_EQ(with_columns, 132u);
    EXPECT_EQ(without, 80u);
}

}  // namespace
}  // namespace ostrand
