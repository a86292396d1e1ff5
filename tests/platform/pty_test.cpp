// Lines read from an input that later reads share: nothing past a line end is taken. A terminal
// whose echo is off for a secret gets its mode back when a stop signal ends the process.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/pty.hpp"
#include "platform/stop_signals.hpp"
#include "support/pseudo_terminal.hpp"

namespace ostrand {
namespace {

TEST(InputLine, LinesEmptyLinesAndTheEnd) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::string text = "first\r\n\nlong line\nlast without end";
    ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(p[1]);
    EXPECT_EQ(read_input_line(p[0]).value(), "first\r");
    EXPECT_EQ(read_input_line(p[0]).value(), "");
    // Past the limit the rest of the line is dropped, and the next line is whole.
    EXPECT_EQ(read_input_line(p[0], 4).value(), "long");
    EXPECT_EQ(read_input_line(p[0]).value(), "last without end");
    EXPECT_EQ(read_input_line(p[0]).value(), std::nullopt);
    ::close(p[0]);
    EXPECT_FALSE(read_input_line(p[0]).has_value());
}

bool echoes(int fd) {
    termios t{};
    return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

TEST(EchoOff, AStopSignalWhileASecretIsReadPutsTheTerminalBack) {
    struct Case {
        const char* name;
        int sig;
        bool stop_thread;  // the signals taken by a thread of their own (take_stop_signals)
    };
    const Case cases[] = {
        {"interrupt", SIGINT, false}, {"hang-up", SIGHUP, false}, {"taken by a thread", SIGINT, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pty = testing::open_pseudo_terminal();
        ASSERT_TRUE(pty) << std::strerror(errno);
        const int master = pty->master, slave = pty->slave;
        ASSERT_TRUE(echoes(slave));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.stop_thread) take_stop_signals([] {});
            EchoOff echo;
            if (!echo.engage(slave)) ::_exit(2);
            (void)!::write(ready[1], "r", 1);
            char b;
            (void)!::read(slave, &b, 1);  // nothing is typed: the signal ends the read
            ::_exit(3);
        }
        ::close(ready[1]);
        char r = 0;
        ASSERT_EQ(::read(ready[0], &r, 1), 1);
        ::close(ready[0]);
        EXPECT_FALSE(echoes(slave));
        ::kill(pid, c.sig);
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        // The process ends as it would have without a secret being read.
        if (c.stop_thread) {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == kStoppedExitCode) << st;
        } else {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.sig) << st;
        }
        EXPECT_TRUE(echoes(slave));
        ::close(slave);
        ::close(master);
    }
}

}  // namespace
}  // namespace ostrand
