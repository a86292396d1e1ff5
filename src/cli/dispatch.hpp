#pragma once
// Runs the arm of the chosen subcommand, and turns a failure into the final line and exit code.

#include <cstdio>
#include <string>
#include <string_view>

#include "cli/cp_arm.hpp"
#include "cli/parse/args.hpp"
#include "cli/parse/exit.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"

namespace ostrand::cli {

// Said when a stop signal ends a copy that keeps what it received.
inline constexpr std::string_view kStoppedCopyResumes =
    "stopped: run the same command again and the copy resumes from what is already there";

Result<void> dispatch(Commands command);

// Writes the final line of a failed arm to `notices` and gives the exit code.
int end_with_error(const Error& e, bool remote_side, const NoticeSink& notices);

// serve and relay run on the far host: their errors say so.
bool is_remote_side(const Commands& command);

}  // namespace ostrand::cli
