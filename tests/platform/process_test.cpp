/*
 * Starts real programs and checks what comes back from them through pipes, exit status and errors.
 * run_capture collects all that a command leaves behind, while spawn hands over a running child
 * whose pipe ends the test uses itself. A program that cannot be started shows up as an error from
 * spawn.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace ostrand {
namespace {

TEST(Process, CapturesOutputCodeAndEnvironmentChanges) {
    ::setenv("OSTRAND_TEST_KEEP", "kept", 1);
    ::setenv("OSTRAND_TEST_DROP", "dropped", 1);
    Command c;
    c.program = "sh";
    // The form ${NAME-unset} prints "unset" only for a variable that is absent, so one that was
    // merely emptied would fail the test.
    c.args = {"-c", "echo \"$OSTRAND_TEST_KEEP/${OSTRAND_TEST_DROP-unset}/$OSTRAND_TEST_NEW\"; echo err >&2; exit 7"};
    c.env_set = {{"OSTRAND_TEST_NEW", "new"}};
    c.env_remove = {"OSTRAND_TEST_DROP"};
    auto r = run_capture(c);
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(r->out, "kept/unset/new\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(exit_code_text(r->status), "Some(7)");
}

TEST(Process, MissingProgramIsAnError) {
    Command c;
    c.program = "/nonexistent/ostrand-no-such-program";
    auto r = spawn(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_errno(), ENOENT);
    c.program = "ostrand-no-such-program-on-path";
    EXPECT_FALSE(spawn(c));
}

TEST(Process, WaitForKillAndSignalStatus) {
    Command c;
    c.program = "sleep";
    c.args = {"30"};
    auto child = spawn(c);
    ASSERT_TRUE(child);
    // After 50 ms the 30 s sleep still runs: the call succeeds but its value is false, which keeps
    // "not finished" apart from an error.
    auto early = child->wait_for(50);
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    // The child is already reaped when this returns, and the later wait still gives the signal it
    // died of.
    child->kill();
    ASSERT_TRUE(child->reaped());
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_EQ(exit_code_text(*st), "None");
}

TEST(Process, WritingToAGoneReaderIsEpipeNotASignal) {
    // No SIGPIPE handler in this test program: a raised signal would end it.
    Command c;
    c.program = "true";
    c.in = Stdio::Pipe;
    auto child = spawn(c);
    ASSERT_TRUE(child);
    // Waiting first makes sure the only reader has exited before the write.
    ASSERT_TRUE(child->wait());
    std::vector<std::uint8_t> bytes(1 << 20, 'x');
    auto w = write_all_fd(child->in.fd(), bytes);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().os_errno(), EPIPE);
    // A SIGPIPE that was blocked but left pending would strike later, so none may remain.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Process, PipesReachTheChild) {
    Command c;
    c.program = "sh";
    c.args = {"-c", "read -r line; echo \"got $line\""};
    c.in = Stdio::Pipe;
    c.out = Stdio::Pipe;
    auto child = spawn(c);
    ASSERT_TRUE(child);
    std::string_view line = "hello\n";
    ASSERT_TRUE(write_all_fd(child->in.fd(), std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
    char buf[64];
    ssize_t n = ::read(child->out.fd(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "got hello\n");
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    Child moved;
    // The reaped state has to travel with the move.
    moved = std::move(*child);
    EXPECT_TRUE(moved.reaped());
}

TEST(Process, SelfPathAndArguments) {
    auto self = self_exe_path();
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->ends_with("platform_tests"));
    auto args = self_args();
    ASSERT_FALSE(args.empty());
}

}  // namespace
}  // namespace ostrand
