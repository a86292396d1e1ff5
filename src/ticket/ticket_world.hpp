#pragma once
// What a transfer of the ticket floor needs from outside itself and its server: the user's answers
// to clash questions, the clock that spaces its asks, and the sink its notices go to (the command
// line wires it to standard error; tests capture it).

#include <functional>
#include <string_view>

#include "platform/wait_clock.hpp"
#include "ticket/if_exists.hpp"

namespace ostrand {

// Writes `text` as it stands (whole lines, each with its newline).
using NoticeSink = std::function<void(std::string_view text)>;

// Standard error, unbuffered.
const NoticeSink& stderr_notices();

struct TicketWorld {
    ReplaceAsker ask;  // the clash questions of --if-exists ask
    const WaitClock* clock = &system_wait_clock();  // spaces the asks about placed files and a busy server's
    NoticeSink notice = stderr_notices();           // the "ostrand: ..." lines and the progress rows
};

}  // namespace ostrand
