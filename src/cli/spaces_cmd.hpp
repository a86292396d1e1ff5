#pragma once
// `ostrand spaces` and `ostrand ls PLACE`: the spaces an API key can open, and one folder of one
// space, as plain lines on standard output.

#include "cli/parse/args.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

// One line per space: name, tab, "personal" or "shared", tab, level.
Result<void> spaces_command(SpacesArgs args);

// One line per entry, folders with a trailing '/'.
Result<void> ls_command(LsArgs args);

}  // namespace ostrand::cli
