#pragma once
// The signals that ask a process to stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT), taken on a thread of
// their own so that a command can clean up with ordinary calls before it ends.

#include <functional>

namespace ostrand {

// The exit status of a process a stop signal ended: 128 and SIGINT's number, as shells report an
// interrupted command.
inline constexpr int kStoppedExitCode = 130;

// Blocks the stop signals in the calling thread (threads it starts later inherit the block) and
// starts a thread that waits for them. On the first one that thread runs `on_stop` and ends the
// process at once with kStoppedExitCode, other threads still running. Call it before the command
// starts any thread, so that none of them can take the signal with its default action. Child
// processes started later get an empty signal mask of their own.
void take_stop_signals(std::function<void()> on_stop);

}  // namespace ostrand
