#include "cli/ask_line.hpp"

#include <iostream>

#include "cli/console.hpp"
#include "engine/session/password.hpp"
#include "platform/pty.hpp"
#include "platform/term.hpp"
#include "platform/text.hpp"

namespace ostrand::cli {

Result<std::string> ask_line(std::string_view prompt, bool secret) {
    constexpr int kStdin = 0;
    const bool terminal = stdin_is_terminal();
    EchoOff echo;
    // Echo goes off before the prompt shows, so nothing typed after it is ever displayed.
    if (terminal && secret) OST_TRY_CTX(echo.engage(kStdin), "could not hide what is typed");
    if (terminal) write_stderr(std::string(prompt) + ": ");
    auto line = OST_TRY(read_input_line(kStdin));
    if (terminal && secret) write_stderr("\n");
    if (!line) return failf("{}: no answer was given (run this in a terminal, or pass it as an option)", prompt);
    std::string answer(trim_unicode(*line));
    if (secret) wipe_string(*line);
    return answer;
}

ReplaceAnswer ask_replace(std::string_view question) {
    if (!stdin_is_terminal()) return ReplaceAnswer::Keep;
    write_stderr(std::string(question) + " [y = replace, n = keep, c = compare first] (n): ");
    std::string line;
    if (!std::getline(std::cin, line)) return ReplaceAnswer::Keep;
    return replace_answer_of(line);
}

TicketWorld console_ticket_world() {
    return TicketWorld{.ask = ask_replace, .notice = console_notices()};
}

}  // namespace ostrand::cli
