#pragma once
// What a copy driven with a server needs from outside itself and its server: the user's answers
// to clash questions, the clock that spaces its asks and times its waits, the sink its notices go
// to (the command line wires it to standard error, a terminal's when it is one; tests capture it).

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/notices.hpp"
#include "platform/wait_clock.hpp"
#include "server_transfer/vocab/if_exists.hpp"

namespace ostrand {

// The words that follow a count in a notice: `one` when `n` is 1, else `many` ("file is", "files are").
constexpr std::string_view one_or_many(std::uint64_t n, std::string_view one, std::string_view many) {
    return n == 1 ? one : many;
}

struct TicketWorld {
    ReplaceAsker ask;  // the clash questions of --if-exists ask
    const WaitClock* clock = &system_wait_clock();  // spaces the asks about placed files and a busy server's
    NoticeSink notice;  // the caller's: the "ostrand: ..." lines and, where it reaches a terminal, the progress rows
};

}  // namespace ostrand
