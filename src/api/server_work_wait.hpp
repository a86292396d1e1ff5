#pragma once
// The one way the ticket calls wait on the server's work: asking again at a pace while its
// progress moves (`poll_while_moving`), and the wait while the server reads its copies to compare
// (`wait_while_reading`: asked again every 1 s, given up after 30 s without progress). Every wait
// runs on the caller's WaitClock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "api/ticket_calls.hpp"
#include "engine/session/progress.hpp"
#include "platform/error.hpp"
#include "platform/wait_clock.hpp"

namespace ostrand {

// The progress row under which one file's comparison waits.
inline constexpr std::string_view kReadingCopyText = "the server is reading its copy to compare";

// How a wait on the server's work asks again: the pause between asks, and how long the work's
// progress may stand still before the answer in hand is taken as the last.
struct PollPace {
    std::chrono::seconds interval;
    std::chrono::seconds still_limit;
};

// One ask of such a wait: the progress of the server's work while it goes on, nothing once it is
// done. The asker keeps the answer itself.
using PollAsk = std::function<Result<std::optional<std::uint64_t>>()>;

// Asks `ask` again, `pace.interval` apart on `clock`, until it returns nothing or its progress has
// stood still for `pace.still_limit`; `progress` is that of the answer in hand, whose time starts
// the count. The first failure ends the wait and is returned.
Result<void> poll_while_moving(const WaitClock& clock, const PollPace& pace, std::uint64_t progress, const PollAsk& ask);

// One ask while the server reads its copies to compare: its reading while it still reads, nothing
// once it has answered. The asker keeps the answer itself.
using ReadingAsk = std::function<Result<std::optional<Checking>>()>;

// Asks `ask` until the server no longer reads or its reading has stood still for 30 s, 1 s apart
// on `clock`, showing each answer's reading under `text` on `ticker`. The first failure ends the
// wait and is returned.
Result<void> wait_while_reading(const WaitClock& clock, ProgressTicker& ticker, std::string_view text,
                                const ReadingAsk& ask);

}  // namespace ostrand
