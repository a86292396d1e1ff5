#include <gtest/gtest.h>

#include "engine/transport/sent.hpp"
#include "platform/time_units.hpp"

namespace ostrand {
namespace {

constexpr MonoTime kT0{};

struct Tracker : ::testing::Test {
    AckedBlocks acked;
    SentTracker t{acked, kT0};
    std::uint64_t next_pn = 0;

    Tracker() {
        acked.block_size = 1000;
        acked.total_bytes = 10'500;
        acked.total_blocks = 11;
    }
    void send(std::uint64_t block, MonoTime at) {
        t.record_sent(next_pn++, SentPacket{block, at, static_cast<std::uint32_t>(acked.block_len(block) + 76),
                                            SentPacket::InFlight});
    }
    static AckPacket ack(std::uint64_t largest, std::vector<AckRange> ranges, std::uint32_t delay_us = 0) {
        AckPacket a;
        a.largest = largest;
        a.ack_delay = delay_us;
        a.ranges = std::move(ranges);
        return a;
    }
};

TEST_F(Tracker, AckOfUnsentNumberIsIgnoredEntirely) {
    send(0, kT0);
    auto out = t.process_ack(ack(1, {{0, 1}}), next_pn, kT0 + 10 * kMs);
    EXPECT_TRUE(out.ignored);
    EXPECT_FALSE(t.largest_acked);
    EXPECT_FALSE(t.has_sample);
    EXPECT_EQ(acked.blocks.load(), 0u);
}

// An acknowledged control packet gives the lane its least round trip before data, less the
// acknowledgement's delay, and leaves the samples that time losses and resends alone.
TEST_F(Tracker, AckedControlPacketsGiveTheLeastControlRoundTripApart) {
    t.record_sent(next_pn++, SentPacket{kNoBlock, kT0 + 10 * kMs, 0, SentPacket::ControlUnacked});
    t.record_sent(next_pn++, SentPacket{kNoBlock, kT0 + 12 * kMs, 0, SentPacket::ControlUnacked});
    t.process_ack(ack(0, {{0, 0}}, 1000), next_pn, kT0 + 17 * kMs);
    EXPECT_EQ(t.control_rtt, 6 * kMs);
    t.process_ack(ack(1, {{0, 1}}), next_pn, kT0 + 30 * kMs);  // slower: the least stays
    EXPECT_EQ(t.control_rtt, 6 * kMs);
    EXPECT_FALSE(t.has_sample);
}

TEST_F(Tracker, AckSettlesMarksBlocksAndTakesRttSample) {
    for (std::uint64_t b = 0; b < 4; ++b) send(b, kT0 + b * kMs);
    send(10, kT0 + 4 * kMs);  // the partial last block: 500 bytes
    EXPECT_EQ(t.bytes_in_flight(), 4 * 1076u + 576u);
    auto out = t.process_ack(ack(4, {{3, 4}, {0, 1}}), next_pn, kT0 + 44 * kMs);
    EXPECT_EQ(out.newly_acked, 4u);
    EXPECT_EQ(out.sample_sent, kT0 + 4 * kMs);
    EXPECT_EQ(t.srtt, 40 * kMs);
    EXPECT_EQ(t.rttvar, 20 * kMs);
    EXPECT_EQ(acked.blocks.load(), 4u);
    EXPECT_EQ(acked.bytes.load(), 3000u + 500u);
    // Packet 2 is only two below the largest and 42 ms old (threshold 45 ms): still in flight.
    EXPECT_EQ(out.newly_lost, 0u);
    EXPECT_EQ(t.bytes_in_flight(), 1076u);
    EXPECT_EQ(t.log_base(), 2u);
    EXPECT_EQ(t.detect_losses(kT0 + 47 * kMs), 0u);
    EXPECT_EQ(t.detect_losses(kT0 + 47 * kMs + kNs), 1u);
    EXPECT_EQ(t.bytes_in_flight(), 0u);
    EXPECT_EQ(t.pop_retransmit(), std::optional<std::uint64_t>(2));
    EXPECT_EQ(t.log_size(), 0u);
}

TEST_F(Tracker, LostEntriesLeaveTheLogFront) {
    for (std::uint64_t b = 0; b < 5; ++b) send(b, kT0);
    t.process_ack(ack(4, {{1, 4}}), next_pn, kT0 + 50 * kMs);
    EXPECT_EQ(t.lost, 1u);
    // Entry 0 was dropped from the log front once lost; a fresh in-flight packet keeps it alive.
    AckedBlocks acked2;
    acked2.block_size = 1000;
    SentTracker t2(acked2, kT0);
    for (std::uint64_t pn = 0; pn < 5; ++pn) t2.record_sent(pn, SentPacket{pn, kT0, 1076, SentPacket::InFlight});
    t2.process_ack(ack(3, {{3, 3}}), 5, kT0 + 50 * kMs);  // packet 0 lost, 1 and 2 still in flight
    EXPECT_EQ(t2.lost, 1u);
    EXPECT_EQ(t2.log_base(), 1u);
    t2.process_ack(ack(4, {{4, 4}}), 5, kT0 + 60 * kMs);  // packet 1 lost too
    EXPECT_EQ(t2.lost, 2u);
    EXPECT_EQ(t2.entry(2).state, SentPacket::InFlight);
}

TEST_F(Tracker, TimeRuleNeedsTwoMillisecondsOfMinRtt) {
    // Min RTT 1.5 ms: an old packet with fewer than three later ones acknowledged is not lost.
    send(0, kT0);
    send(1, kT0);
    t.process_ack(ack(1, {{1, 1}}), next_pn, kT0 + kMs + kMs / 2);
    EXPECT_EQ(t.min_rtt, kMs + kMs / 2);
    EXPECT_EQ(t.detect_losses(kT0 + 10 * kSec), 0u);
    // It comes back through the probe timeout instead.
    EXPECT_TRUE(t.probe_check(kT0 + 10 * kSec));
    EXPECT_EQ(t.pop_retransmit(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(t.entry(0).state, SentPacket::InFlight);
}

TEST_F(Tracker, TimeRuleBeforeAnySampleUsesNineEighthsOf300Ms) {
    send(0, kT0);
    send(1, kT0 + 400 * kMs);
    // The ack of packet 1 carries no sample for packet 0's age; with srtt/latest it decides.
    t.srtt = 300 * kMs;
    AckPacket a = ack(1, {{1, 1}});
    t.process_ack(a, next_pn, kT0 + 400 * kMs + 10 * kMs);  // sample 10 ms: threshold 9/8 * max(srtt, 10 ms)
    // srtt after one sample is 10 ms, threshold 11.25 ms; packet 0 is 410 ms old.
    EXPECT_EQ(t.lost, 1u);
}

TEST_F(Tracker, ProbePeriodDoublesUpToSixtyFourTimes) {
    send(0, kT0);
    EXPECT_EQ(t.probe_deadline(), std::optional<MonoTime>(kT0 + 925 * kMs));
    MonoTime now = kT0;
    for (int i = 0; i < 8; ++i) {
        auto d = *t.probe_deadline();
        EXPECT_EQ(to_ns(d - now), to_ns(925 * kMs) << std::min(i, 6)) << i;
        now = d;
        EXPECT_TRUE(t.probe_check(now));
        EXPECT_EQ(t.probe_allowance, 2u);
    }
    t.on_ack_processed(now);
    EXPECT_EQ(*t.probe_deadline() - now, 925 * kMs);
}

TEST_F(Tracker, RetransmitQueueOrdersDeduplicatesAndSkipsAcked) {
    t.queue_retransmit(7);
    t.queue_retransmit(3);
    t.queue_retransmit(7);
    t.queue_retransmit(kNoBlock);
    acked.mark(5);
    t.queue_retransmit(5);
    t.queue_retransmit(9);
    acked.mark(9);
    EXPECT_EQ(t.pop_retransmit(), std::optional<std::uint64_t>(3));
    EXPECT_EQ(t.pop_retransmit(), std::optional<std::uint64_t>(7));
    EXPECT_EQ(t.pop_retransmit(), std::nullopt);
    t.queue_retransmit(3);  // may be queued again after a pop
    EXPECT_EQ(t.pop_retransmit(), std::optional<std::uint64_t>(3));
}

// The lead lane settles the counters when the receiver reports the whole transfer while other
// lanes are still working through acks for blocks they sent: those late marks must not count again.
TEST_F(Tracker, LateMarksAfterSettlingDoNotPassTheTotals) {
    acked.mark(0);
    acked.mark(10);
    acked.settle_all(10'500);
    for (std::uint64_t b = 0; b < 11; ++b) acked.mark(b);
    EXPECT_EQ(acked.blocks.load(), 11u);
    EXPECT_EQ(acked.bytes.load(), 10'500u);
}

TEST_F(Tracker, RttEstimateFollowsSamples) {
    t.rtt_sample(100 * kMs, Duration{});
    t.rtt_sample(120 * kMs, 10 * kMs);  // adjusted 110 ms
    EXPECT_EQ(t.min_rtt, 100 * kMs);
    EXPECT_EQ(t.rttvar, (3 * (50 * kMs) + 10 * kMs) / 4);
    EXPECT_EQ(t.srtt, (7 * (100 * kMs) + 110 * kMs) / 8);
    t.rtt_sample(50 * kMs, 40 * kMs);  // new minimum: delay not subtracted
    EXPECT_EQ(t.min_rtt, 50 * kMs);
    EXPECT_EQ(t.smallest_sample, std::optional<Duration>(50 * kMs));
    EXPECT_EQ(t.rtt_samples, 3u);
    EXPECT_DOUBLE_EQ(t.rtt_sum, 270.0 * to_ns(kMs));
}

TEST_F(Tracker, GapsInPacketNumbersGetPlaceholders) {
    send(0, kT0);
    next_pn = 5;  // control packets took 1..4
    send(1, kT0);
    EXPECT_EQ(t.log_size(), 6u);
    EXPECT_EQ(t.entry(3).state, SentPacket::Settled);
    EXPECT_EQ(t.bytes_in_flight(), 2 * 1076u);
}

}  // namespace
}  // namespace ostrand
