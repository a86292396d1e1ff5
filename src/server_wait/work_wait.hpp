#pragma once
// The waits on a server's work that are not a busy answer: asking again at a pace while the
// work's progress moves (`wait_while_moving`: a standstill limit and an overall one), and asking
// again at a pace each answer sets until one settles it (`ask_while`). Every wait runs on the
// caller's WaitClock, so that a test drives it without sleeping; what an answer shows goes
// wherever the caller's ask sends it.

#include <chrono>
#include <functional>
#include <optional>

#include "platform/error.hpp"
#include "platform/wait_clock.hpp"

namespace ostrand {

struct MovingPace {
    std::chrono::nanoseconds every;
    // Progress that has not moved for this long ends the wait.
    std::chrono::nanoseconds still_limit;
    // Time since the wait began that ends it, moving or not.
    std::chrono::nanoseconds limit = std::chrono::nanoseconds::max();
};

enum class MovingEnd : std::uint8_t { Done, Still, TooLong };

// One ask of such a wait: nothing once the work is done, else the mark of its progress now. The
// asker keeps the answer itself.
template <class Mark>
using MovingAsk = std::function<Result<std::optional<Mark>>()>;

// Asks `ask` again, `pace.every` apart, until it returns nothing (Done), its mark has stood still
// for `pace.still_limit` (Still) or `pace.limit` has passed (TooLong); `mark` is that of the answer
// in hand, whose time starts both counts. The first failure ends the wait and is returned.
template <class Mark>
Result<MovingEnd> wait_while_moving(const WaitClock& clock, const MovingPace& pace, Mark mark,
                                    const MovingAsk<Mark>& ask) {
    const auto began = clock.steady();
    auto since = began;
    for (;;) {
        const auto now = clock.steady();
        if (now - since >= pace.still_limit) return MovingEnd::Still;
        if (now - began >= pace.limit) return MovingEnd::TooLong;
        clock.sleep(pace.every);
        std::optional<Mark> next = OST_TRY(ask());
        if (!next) return MovingEnd::Done;
        if (*next != mark) {
            mark = std::move(*next);
            since = clock.steady();
        }
    }
}

// What an answer that does not settle the matter asks for: the pause before the next ask, and
// how long after the first ask asking may go on.
struct AskAgain {
    std::chrono::nanoseconds after;
    std::chrono::nanoseconds within = std::chrono::nanoseconds::max();
};

// Calls `ask` until it returns nothing or the time its last answer allows has passed since the
// first call. The asker keeps the answers itself; the last one stands.
void ask_while(const WaitClock& clock, const std::function<std::optional<AskAgain>()>& ask);

}  // namespace ostrand
