/*
 * Checks the sender's JSON log line, its status texts and how often lines are written. The first
 * two tests pass a RateState and LogFigures to rate_log_line and inspect the text; the last drives
 * status_tick with made-up times and collects lines through the log callback, so the 100 ms
 * spacing is tested without waiting.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/transport/rate_log.hpp"
#include "engine/transport/send_core.hpp"

namespace ostrand {
namespace {

TEST(RateLog, LineIsCompactJsonWithKeysInOrder) {
    RateState cc(lane_rate_config(std::nullopt, 1e9, 0, 0, RatePolicy::Auto, 1));
    LogFigures f;
    f.t = 1.5;
    // In bytes per second: 500,000 * 8 bits is the 4.00 Mbit/s expected below.
    f.rate_sum = 4 * 125000.0;
    std::string line = rate_log_line(cc, f);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find(' '), std::string::npos);
    // The ordered variant keeps keys as written; plain json would sort them and hide a changed
    // order.
    auto j = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    std::vector<std::string> want = {"t", "phase", "rate_mbps", "lane0_rate_mbps", "btl_bw_mbps", "q_ms",
                                     "q_target_ms", "jitter_ms", "srtt_ms", "min_rtt_ms", "inflight", "acked_bytes",
                                     "sent", "retx", "lost", "loss_round", "loss_base", "cc", "base_mbps", "gain",
                                     "slope", "slope_z", "probes", "cuts_slope", "cuts_delay", "cuts_loss",
                                     "cuts_skipped", "holds", "stalls", "ack_gaps", "compete_entries", "rounds",
                                     "send_limited_rounds", "share", "last_beta", "ceiling_mbps", "hold",
                                     "startup_end"};
    EXPECT_EQ(keys, want);
    // Matched as text because parsing would lose the number of decimals.
    EXPECT_NE(line.find("\"t\":1.500,"), std::string::npos);
    EXPECT_NE(line.find("\"phase\":\"Startup\""), std::string::npos);
    EXPECT_NE(line.find("\"rate_mbps\":4.00,"), std::string::npos);
    EXPECT_NE(line.find("\"loss_base\":0.0000,"), std::string::npos);
    EXPECT_NE(line.find("\"ceiling_mbps\":0,\"hold\":false,\"startup_end\":null}"), std::string::npos);
}

// Why Startup ended stays in the log for the rest of the transfer.
TEST(RateLog, NamesWhyStartupEnded) {
    RateState cc(lane_rate_config(std::nullopt, 1e9, 0, 0, RatePolicy::Auto, 1));
    // No delivery is fed in, so the rounds pass without growth. The bound of 8 makes a state stuck
    // in Startup fail the next assertion instead of looping forever.
    for (int round = 0; round < 8 && cc.phase() == FalconPhase::Startup; ++round) cc.on_round(MonoTime{} + kNs);
    ASSERT_NE(cc.phase(), FalconPhase::Startup);
    const auto j = nlohmann::json::parse(rate_log_line(cc, LogFigures{}));
    EXPECT_EQ(j["startup_end"], "pipe_full");
}

// The order of precedence matters: a true first argument wins over the rest, and a false second
// one gives no text. A checked figure of 150 against 100 is shown as 100%, and without one the
// percentage is left out.
TEST(RateLog, StatusTexts) {
    EXPECT_EQ(sender_status_text(true, true, true, 10, 10, std::nullopt), "(closing)");
    EXPECT_EQ(sender_status_text(false, false, true, 5, 10, std::nullopt), "");
    EXPECT_EQ(sender_status_text(false, true, false, 5, 0, std::nullopt), "(receiver writing to disk)");
    EXPECT_EQ(sender_status_text(false, true, true, 5, 10, std::nullopt), "(receiver writing to disk)");
    EXPECT_EQ(sender_status_text(false, true, true, 100, 100, 150), "(receiver checking the file 100%)");
    EXPECT_EQ(sender_status_text(false, true, true, 100, 100, std::nullopt), "(receiver checking the file)");
}

TEST(RateLog, LinesAtMostEvery100msAndNothingBeforeAcceptance) {
    SendShared sh(1);
    sh.acked.block_size = 1000;
    LaneSender lane0(sh, 0, lane_rate_config(std::nullopt, 1e9, 0, 0, RatePolicy::Auto, 1), nullptr, MonoTime{}, 32);
    SendCore c;
    std::vector<std::string> lines;
    c.log = [&](const std::string& l) { lines.push_back(l); };
    status_tick(c, sh, lane0, MonoTime{});
    EXPECT_TRUE(lines.empty());
    sh.accepted = true;
    // The tick before acceptance did not use up a slot, so the one at 0 ms still logs. Of these 31
    // ticks only four fall on a due time.
    for (MonoTime t; t <= MonoTime{} + 300 * kMs; t += 10 * kMs) status_tick(c, sh, lane0, t);
    EXPECT_EQ(lines.size(), 4u);  // 0, 100, 200, 300 ms
    status_tick(c, sh, lane0, MonoTime{} + 650 * kMs);  // 250 ms late: one line, not two
    EXPECT_EQ(lines.size(), 5u);
}

}  // namespace
}  // namespace ostrand
