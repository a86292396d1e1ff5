#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/time_units.hpp"
#include "server_transfer/roads/https_rows.hpp"

namespace ostrand {
namespace {

constexpr MonoTime kT0 = MonoTime{} + 100 * kSec;  // any clock reading; rows only use differences

// A package file's row, told the same events: drawn when more than 250 ms have passed since the
// run began or the row was last drawn, worded by the sizes it is given, and blanked at the end only
// when it was drawn.
TEST(HttpsRows, AFileRowIsRedrawnAtMostFourTimesASecondAndBlankedAtTheEnd) {
    std::string told;
    FileRowDrawer row(NoticeSink([&](std::string_view t) { told += t; }, true),
                      [](std::uint64_t n) { return fmt::format("{} B", n); });
    row.sampled({.bytes = 1}, kT0 + kSec);  // before the start: nothing to draw yet
    row.started("dir/f.bin", 200, kT0);
    row.sampled({.bytes = 10}, kT0 + 250 * kMs);
    row.sampled({.bytes = 50}, kT0 + 251 * kMs);
    row.sampled({.bytes = 60}, kT0 + 400 * kMs);
    row.sampled({.bytes = 123}, kT0 + 600 * kMs);
    row.finished(200, kT0 + 700 * kMs);
    EXPECT_EQ(told, "\r     25.0%  50 B of 200 B   \r     61.5%  123 B of 200 B   \r" + std::string(60, ' ') + "\r");

    told.clear();
    row.started("dir/f.bin", 200, kT0 + 10 * kSec);
    row.sampled({.bytes = 200}, kT0 + 10 * kSec + 100 * kMs);
    row.finished(200, kT0 + 10 * kSec + 200 * kMs);
    EXPECT_EQ(told, "");
    row.started("empty", 0, kT0);
    row.sampled({.bytes = 0}, kT0 + kSec);
    EXPECT_EQ(told, "\r    100.0%  0 B of 0 B   ");

    EXPECT_FALSE(file_row_observer(false, NoticeSink([&](std::string_view t) { told += t; }), {}));
    EXPECT_FALSE(phase_line_observer(false, NoticeSink([&](std::string_view t) { told += t; })));
}

// A ticket's HTTPS leg, told the same events, is the phase line of slow steps: its name and
// percentage through the sink once the line may show (2 s after the start), ended by its newline,
// and no wider than the terminal the sink reaches.
TEST(HttpsRows, ALegsPhaseLineShowsItsNameAndPercentageAtItsSinksWidthAndEndsItsLine) {
    std::mutex mu;
    std::string told, narrow;
    {
        PhaseLineDrawer line(NoticeSink([&](std::string_view t) {
            std::lock_guard lock(mu);
            told += t;
        }));
        PhaseLineDrawer cut(NoticeSink([&](std::string_view t) {
                                std::lock_guard lock(mu);
                                narrow += t;
                            }).on_terminal([] { return std::size_t{25}; }));
        line.started("big.iso", 200, MonoTime{});
        cut.started("big.iso", 200, MonoTime{});
        line.sampled({.bytes = 80}, MonoTime{});
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        line.sampled({.bytes = 90}, MonoTime{});
        cut.sampled({.bytes = 90}, MonoTime{});
        line.finished(90, MonoTime{});
        cut.finished(90, MonoTime{});
    }
    std::lock_guard lock(mu);
    EXPECT_TRUE(told.starts_with("\rostrand: big.iso: 4")) << told;
    EXPECT_NE(told.find("\rostrand: big.iso: 45% \u00b7 "), std::string::npos) << told;
    EXPECT_TRUE(told.ends_with("\n")) << told;
    // One column short of the terminal's 25, so "\r" still returns to the line's start.
    EXPECT_TRUE(narrow.starts_with("\rostrand: big.iso: 45% \u00b7 ")) << narrow;
    EXPECT_TRUE(narrow.ends_with("\rostrand: big.iso: 45% \u00b7 \n")) << narrow;
}

}  // namespace
}  // namespace ostrand
