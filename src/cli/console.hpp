#pragma once
// The user's console: the one place that asks whether standard error is a terminal, once a run, and
// the sink of the program's lines that carries the answer down to every floor that draws a row.

#include "platform/notices.hpp"

namespace ostrand::cli {

// Standard error as the sink of the program's own lines, known to reach a terminal (as wide as that
// terminal at each redraw) when standard error was one at the first ask.
const NoticeSink& console_notices();

}  // namespace ostrand::cli
