#include "api/reading_wait.hpp"

namespace ostrand {

namespace {

// While the server reads its copies to compare it is asked again once a second, as often as the
// ticker redraws the progress row. Reading that has not moved for 30 s is taken for stuck: the
// answer in hand, without a checksum, counts the copies as different and the file is sent.
constexpr MovingPace kReadingPace{.every = std::chrono::seconds(1), .still_limit = std::chrono::seconds(30)};

}  // namespace

Result<void> wait_while_reading(const WaitClock& clock, const CheckingShown& shown, const ReadingAsk& ask) {
    auto mark = [&](const std::optional<Checking>& reading) -> std::optional<std::uint64_t> {
        if (!reading) return std::nullopt;
        if (shown) shown(*reading);
        return reading->done;
    };
    const std::optional<std::uint64_t> first = mark(OST_TRY(ask()));
    if (!first) return {};
    OST_TRY(wait_while_moving<std::uint64_t>(
        clock, kReadingPace, *first, [&]() -> Result<std::optional<std::uint64_t>> { return mark(OST_TRY(ask())); }));
    return {};
}

}  // namespace ostrand
