#pragma once
// Questions a command asks on standard input: the prompt on standard error when a person is at a
// terminal, then one line of answer; a secret is read with the terminal's echo off.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace ostrand::cli {

// When standard input is a terminal, "{prompt}: " on standard error first; then one line of
// standard input, trimmed of white space at both ends (an empty line gives an empty answer). The
// end of input before any byte fails with "{prompt}: no answer was given (run this in a terminal,
// or pass it as an option)". With `secret`, a terminal does not show what is typed.
Result<std::string> ask_line(std::string_view prompt, bool secret = false);

}  // namespace ostrand::cli
