#pragma once
// Questions a command asks on standard input: the prompt on standard error when a person is at a
// terminal, then one line of answer; a secret is read with the terminal's echo off. Also the
// console's answer to a clash question, and the server copy floor's world at the console.

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "server_transfer/vocab/if_exists.hpp"
#include "server_transfer/vocab/ticket_world.hpp"

namespace ostrand::cli {

// When standard input is a terminal, "{prompt}: " on standard error first; then one line of
// standard input, trimmed of white space at both ends (an empty line gives an empty answer). The
// end of input before any byte fails with "{prompt}: no answer was given (run this in a terminal,
// or pass it as an option)". With `secret`, a terminal does not show what is typed.
Result<std::string> ask_line(std::string_view prompt, bool secret = false);

// The clash question with " [y = replace, n = keep, c = compare first] (n): " on standard error
// and one line read from standard input; Keep without asking when standard input is no console.
ReplaceAnswer ask_replace(std::string_view question);

// The server copy floor's world at the console: ask_replace for its questions, standard error for its
// notices (a terminal when standard error is one), the system clock.
TicketWorld console_ticket_world();

}  // namespace ostrand::cli
