#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/state_file.hpp"
#include "platform/stop_signals.hpp"

namespace ostrand {
namespace {

// Work that never ends (a record on a hung disk) must not leave the user unable to stop the
// program: the second stop signal ends it at once.
TEST(StopSignals, ASecondSignalEndsTheProcessWhileTheWorkHangs) {
    int began[2], never[2];
    ASSERT_EQ(::pipe(began), 0);
    ASSERT_EQ(::pipe(never), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        take_stop_signals();
        StopWork hung([&] {
            (void)!::write(began[1], "w", 1);
            char b;
            (void)!::read(never[0], &b, 1);
        });
        (void)!::write(began[1], "r", 1);
        char b;
        (void)!::read(never[0], &b, 1);
        ::_exit(3);
    }
    ::close(began[1]);
    char got = 0;
    ASSERT_EQ(::read(began[0], &got, 1), 1);
    EXPECT_EQ(got, 'r');
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_EQ(::read(began[0], &got, 1), 1);
    EXPECT_EQ(got, 'w');  // the first signal's work is under way, and hangs
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int st = 0;
    pid_t done = 0;
    // Generous: only a process that never ends fails.
    for (int i = 0; i < 600 && done == 0; ++i) {
        done = ::waitpid(pid, &st, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
    }
    ::close(began[0]);
    ::close(never[0]);
    ::close(never[1]);
    ASSERT_EQ(done, pid) << "the second signal went unheard";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == kStoppedExitCode) << st;
}

// Work done on a stop holds for the rest of the process: a sink that would drop its work once it
// ran (to put its file in place, the record left beside it) waits for the end instead.
TEST(StopSignals, WorkDoneOnAStopIsNotDroppedBeforeTheEnd) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        static std::atomic<bool> dropped{false};
        static int out = report[1];
        take_stop_signals([] {
            // Time for the dropper to go on, had it been let go; none is needed when it is held.
            for (int i = 0; i < 20 && !dropped.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            (void)!::write(out, dropped.load() ? "d" : "h", 1);
        });
        int ran[2];
        if (::pipe(ran) != 0) ::_exit(2);
        std::optional<StopWork> record([&] { (void)!::write(ran[1], "w", 1); });
        (void)!::write(out, "r", 1);
        char b;
        if (::read(ran[0], &b, 1) != 1) ::_exit(2);
        record.reset();
        dropped.store(true);
        for (;;) ::pause();
    }
    ::close(report[1]);
    char got = 0;
    ASSERT_EQ(::read(report[0], &got, 1), 1);
    EXPECT_EQ(got, 'r');
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    got = 0;
    EXPECT_EQ(::read(report[0], &got, 1), 1);
    EXPECT_EQ(got, 'h') << "the work was dropped after it ran, before the process ended";
    ::close(report[0]);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == kStoppedExitCode) << st;
}

// A sink that is being dropped judges its part in place of its stop work: a stop signal that comes
// meanwhile waits for that judgement (the record it writes) before the process ends, and the stop
// work itself no longer runs.
TEST(StopSignals, AStopDuringTheLastStepInPlaceOfTheWorkWaitsForIt) {
    int report[2], go[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        static int out = report[1];
        take_stop_signals([] { (void)!::write(out, "e", 1); });
        StopWork work([] { (void)!::write(out, "w", 1); });
        work.end_with([&] {
            (void)!::write(out, "l", 1);
            char b;
            if (::read(go[0], &b, 1) != 1) ::_exit(2);
            // Time for a stop that did not wait to end the process first.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            (void)!::write(out, "L", 1);
        });
        for (;;) ::pause();
    }
    ::close(report[1]);
    char got = 0;
    ASSERT_EQ(::read(report[0], &got, 1), 1);
    EXPECT_EQ(got, 'l');
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    std::string rest;
    for (char c; ::read(report[0], &c, 1) == 1;) rest += c;
    ::close(report[0]);
    EXPECT_EQ(rest, "Le") << "the process ended before the last step, or the dropped work ran";
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == kStoppedExitCode) << st;
    ::close(go[0]);
    ::close(go[1]);
}

// A stop that ends the process while another thread replaces a state file (a resume record being
// written as the user presses Ctrl-C) leaves no temporary beside it, only the file itself. The
// writer spends nearly all its time between making its temporary and renaming it, so each round
// stops it in the middle.
TEST(StopSignals, AStopLeavesNoStateFileTemporaryBehind) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrand-stop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path dir = tmpl;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            take_stop_signals();
            std::thread([&] {
                const std::string bytes(8 << 20, 'r');
                for (bool told = false;; told = true) {
                    if (!write_state_file(dir / "record", bytes)) ::_exit(2);
                    if (!told) (void)!::write(ready[1], "r", 1);
                }
            }).detach();
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char got = 0;
        ASSERT_EQ(::read(ready[0], &got, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(::kill(pid, SIGINT), 0);
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == kStoppedExitCode) << st;
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"record"});
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrand
