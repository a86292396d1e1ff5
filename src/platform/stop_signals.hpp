#pragma once
// The signals that ask a process to stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT), taken on a thread of
// their own so that a command can clean up with ordinary calls before it ends.

#include <cstdint>
#include <functional>

namespace ostrand {

// The exit status of a process a stop signal ended: 128 and SIGINT's number, as shells report an
// interrupted command.
inline constexpr int kStoppedExitCode = 130;

// Blocks the stop signals in the calling thread (threads it starts later inherit the block) and
// starts a thread that waits for them. On the first one every StopWork registered runs, then
// `on_stop`, and the process ends at once with kStoppedExitCode, other threads still running (a
// StopWork made or dropped from then on waits for that end, so `on_stop` makes or drops none); a
// second one (a hang-up excepted) while that work runs ends the process at once with the same
// code. Call it before the command starts any thread, so that none of them can take the
// signal with its default action. Child processes started later get an empty signal mask of their
// own.
void take_stop_signals(std::function<void()> on_stop = {});

// Work that must be done before the process ends early (a file being received records what it
// holds, so that the next try resumes), registered for as long as it applies. The work runs on
// the thread that asks for it, under a lock the destructor takes too: once the destructor has
// returned, the work neither runs nor is running.
class StopWork {
public:
    // Last: after every other work. Telling the peer lets the transfer end, and the process may
    // then exit on its own before later work has run, so what records state runs first.
    enum class When : std::uint8_t { First, Last };
    explicit StopWork(std::function<void()> work, When when = When::First);
    ~StopWork();

    // Drops the work and runs `last` in its stead, under the same lock: a stop signal that comes
    // meanwhile waits for `last` before the process ends, and one that came first has run the
    // work and ends the process before `last` starts. `last` makes or drops no StopWork.
    void end_with(const std::function<void()>& last);
    StopWork(const StopWork&) = delete;
    StopWork& operator=(const StopWork&) = delete;

private:
    std::uint64_t id_;
};

// Whether a stop signal came since take_stop_signals: taken by its thread, or still pending.
bool stop_signal_came();

// Leaves the end to the stop thread, which ends the process once its work is done.
[[noreturn]] void await_stop_end();

// Runs every StopWork registered now: a far side whose client has gone away calls it while it
// keeps waiting for the rest.
void run_stop_work();

}  // namespace ostrand
