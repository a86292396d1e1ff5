#pragma once
// Runs the arm of the chosen subcommand, and turns a failure into the final line and exit code.

#include <cstdio>
#include <string>

#include "cli/cp_arm.hpp"
#include "cli/parse/args.hpp"
#include "cli/parse/exit.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"

namespace ostrand::cli {

Result<void> dispatch(Commands command);

// Writes the final line of a failed arm to `notices` and gives the exit code.
int end_with_error(const Error& e, bool remote_side, const NoticeSink& notices);

// serve and relay run on the far host: their errors say so.
bool is_remote_side(const Commands& command);

}  // namespace ostrand::cli
