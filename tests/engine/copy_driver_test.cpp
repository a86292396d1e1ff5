/*
 * Pins the arithmetic around a copy, namely how many lanes a source gets and which report figures
 * a sender's counts turn into, along with the text for a save the server did not confirm.
 */
#include <gtest/gtest.h>

#include "engine/copy_driver.hpp"

namespace ostrand {
namespace {

TEST(CopyDriver, LaneCountOfASource) {
    // Below 524'288 bytes a source gets one lane unless the user flag is set; from that size on,
    // or with the size unknown, the tuned count stands.
    struct Case {
        std::optional<std::uint64_t> size;
        bool user;
        std::uint64_t tuned, expected;
    } cases[] = {
        {100 * 1024, false, 8, 1},
        {100 * 1024, true, 4, 4},
        {524'287, false, 4, 1},
        {524'288, false, 4, 4},
        {std::nullopt, false, 8, 8},
    };
    for (const auto& c : cases) EXPECT_EQ(lanes_for_source(c.size, c.user, c.tuned), c.expected);
}

TEST(CopyDriver, ReportFiguresOfASend) {
    SenderReport s;
    s.bytes = 2'000'000;
    s.resumed_bytes = 500'000;
    s.seconds = 2;
    s.packets_sent = 1000;
    s.packets_retransmitted = 10;
    s.packets_lost = 30;
    s.packets_spurious = 10;
    s.lanes = 4;
    s.verified = true;
    RunReport r = new_run_report("cp", "upload");
    fill_report_from_send(r, s, "auto");
    EXPECT_EQ(r.cc, "falcon");
    // Resumed bytes do not count as speed: 2'000'000 - 500'000 bytes over 2 s is 6 Mb/s.
    EXPECT_DOUBLE_EQ(r.goodput_mbps, 1'500'000 * 8 / 2.0 / 1e6);
    EXPECT_DOUBLE_EQ(r.retransmit_ratio, 0.01);
    // Spurious losses are taken off first: (30 - 10) / 1000.
    EXPECT_DOUBLE_EQ(r.loss_rate_est, 0.02);
    EXPECT_EQ(r.lanes, 4u);
    EXPECT_EQ(r.verified, std::optional<bool>(true));
    EXPECT_EQ(r.policy, std::optional<std::string>("auto"));

    // Zero seconds and zero packets must give 0, not the result of a division by zero.
    SenderReport empty;
    empty.packets_lost = 1;
    empty.packets_spurious = 5;
    fill_report_from_send(r, empty, "fixed");
    EXPECT_EQ(r.goodput_mbps, 0);
    EXPECT_EQ(r.retransmit_ratio, 0);
    EXPECT_EQ(r.loss_rate_est, 0);
    // Now the divisor is not zero, but 1 lost less 5 spurious is below zero, so the rate is held
    // at 0.
    empty.packets_sent = 10;
    fill_report_from_send(r, empty, "fixed");
    EXPECT_EQ(r.loss_rate_est, 0);
}

TEST(CopyDriver, UnconfirmedSaveText) {
    EXPECT_EQ(err_save_not_confirmed().chain_text(),
              "the server did not confirm that it saved the file, so it may not be there; send it again");
}

}  // namespace
}  // namespace ostrand
