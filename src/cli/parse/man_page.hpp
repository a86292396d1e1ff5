#pragma once
// The manual page, ostrand(1), in roff: made from the same command table as `--help`, so every
// command and option the help shows is on the page with the same words, and the page's own
// sections (exit status, environment, files) stand beside it here.

#include <string>

#include "cli/parse/parser.hpp"

namespace ostrand::cli {

// The whole page for `root`, its header dated by nothing but `version`.
std::string render_man_page(const RootSpec& root, std::string_view version);

}  // namespace ostrand::cli
