#pragma once
// The exit codes of the process: what a script that runs ostrand may rely on.

#include "platform/stop_signals.hpp"

namespace ostrand::cli {

enum class Exit : int {
    Ok = 0,        // done; also help and the version
    Failed = 1,    // the command failed (its last line says why)
    Usage = 2,     // the command line was not understood
    Mismatch = 3,  // the two sides run versions that do not work together
    Interrupted = kStoppedExitCode,  // a stop signal (Ctrl-C) ended it
};

constexpr int code_of(Exit e) { return static_cast<int>(e); }

}  // namespace ostrand::cli
