#pragma once
// The program's command line: every subcommand with its options, and the reading of a parse
// result into the argument records.

#include "cli/parse/args.hpp"
#include "cli/parse/parser.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

// The whole definition; the version text inside is built once per process.
RootSpec build_cli();

// Reads the chosen subcommand's record. A failure is a reading failure, shown like a usage error.
// Reading an argument as a type it was not declared with is a fault.
Result<Commands> commands_from_matches(Matches& m);

}  // namespace ostrand::cli
