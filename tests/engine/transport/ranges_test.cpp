/*
 * Checks how received packet numbers merge into ascending ranges and how acknowledgements are
 * built from them. The first tests drive ReceivedRanges directly. In the Acks fixture, packets go
 * into one AckState through receive or on_data, then ack builds a payload, parses it back and
 * marks it sent, so that tests can read the parsed fields. Times are passed in as offsets from
 * kT0, so nothing here sleeps.
 */
#include <gtest/gtest.h>

#include "engine/transport/ranges.hpp"

namespace ostrand {
namespace {

std::vector<AckRange> as_vec(const ReceivedRanges& r) { return {r.ranges().begin(), r.ranges().end()}; }

// A 4 arriving after 5 is fresh but not the largest. Inserting 3 then closes the gap, so {0, 2}
// and {4, 5} become {0, 5}.
TEST(ReceivedRanges, InsertMergesAndTellsLargest) {
    ReceivedRanges r;
    for (std::uint64_t pn : {0, 1, 2}) EXPECT_TRUE(r.insert(pn).largest);
    EXPECT_EQ(as_vec(r), (std::vector<AckRange>{{0, 2}}));
    EXPECT_TRUE(r.insert(5).largest);
    auto four = r.insert(4);
    EXPECT_TRUE(four.fresh);
    EXPECT_FALSE(four.largest);
    EXPECT_EQ(as_vec(r), (std::vector<AckRange>{{0, 2}, {4, 5}}));
    EXPECT_TRUE(r.insert(3).fresh);
    EXPECT_EQ(as_vec(r), (std::vector<AckRange>{{0, 5}}));
    EXPECT_FALSE(r.insert(3).fresh);
}

TEST(ReceivedRanges, LateNumbersLandInTheirGap) {
    struct Case {
        std::vector<std::uint64_t> in;
        std::vector<AckRange> want;
    };
    // The third number may stand alone (15, 3), extend the range below it (11) or above it (19,
    // 9), or, between 10 and 12, join both into one.
    for (const Case& c : {
             Case{{10, 20, 15}, {{10, 10}, {15, 15}, {20, 20}}},
             Case{{10, 20, 11}, {{10, 11}, {20, 20}}},
             Case{{10, 20, 19}, {{10, 10}, {19, 20}}},
             Case{{10, 20, 9}, {{9, 10}, {20, 20}}},
             Case{{10, 20, 3}, {{3, 3}, {10, 10}, {20, 20}}},
             Case{{10, 12, 11}, {{10, 12}}},
         }) {
        ReceivedRanges r;
        for (auto pn : c.in) r.insert(pn);
        EXPECT_EQ(as_vec(r), c.want);
    }
}

TEST(ReceivedRanges, ForgottenNumbersAreDuplicates) {
    ReceivedRanges r;
    r.insert(0);
    r.insert(5);
    r.insert(9);
    r.forget_below(8);
    // The floor follows the ranges dropped, not the argument: {5, 5} goes and {9, 9} stays, so it
    // is 5 + 1 and not 8. Below it, even the never inserted 3 counts as seen.
    EXPECT_EQ(r.floor(), 6u);
    EXPECT_FALSE(r.insert(3).fresh);
    r.forget_below(100);  // keeps the last range
    EXPECT_EQ(as_vec(r), (std::vector<AckRange>{{9, 9}}));
}

constexpr MonoTime kT0{};

struct Acks : ::testing::Test {
    AckState s{268'435'456, kT0};
    std::vector<std::uint8_t> payload;
    AckPacket parsed;

    void receive(std::initializer_list<std::uint64_t> pns) {
        for (auto pn : pns) s.on_packet(pn, kT0);
    }
    // Needs a packet received beforehand, since build returns false on an empty state.
    void ack(Duration after = {}, std::size_t dgram = 1472) {
        const MonoTime now = kT0 + after;
        ASSERT_TRUE(s.build(0, now, 0, dgram, payload));
        ASSERT_TRUE(parse_ack_payload(payload, parsed));
        s.sent(now);
    }
};

TEST_F(Acks, PayloadCarriesRangesNewestFirst) {
    receive({0, 1, 2, 4, 5, 9});
    ack();
    EXPECT_EQ(parsed.largest, 9u);
    EXPECT_EQ(parsed.ranges, (std::vector<AckRange>{{9, 9}, {4, 5}, {0, 2}}));
    // Two ranges follow the newest. {9, 9} is given by its length of 1; a gap of 3 (6, 7, 8
    // missing) and a length of 2 then give {4, 5}.
    EXPECT_EQ(load_be16(payload.data() + 40), 2u);
    EXPECT_EQ(payload[42], 1);                  // first length
    EXPECT_EQ(payload[43], 3);                  // gap
    EXPECT_EQ(payload[44], 2);                  // length
    EXPECT_EQ(parsed.receive_limit, 268'435'456u);
    EXPECT_EQ(parsed.delay_sample, 0u);
    EXPECT_EQ(parsed.packet_count, 0u);  // no data packet since the last one
}

TEST_F(Acks, FourthAckStopsRepeatingOldRanges) {
    receive({0, 1, 2});
    ack();  // largest 2
    receive({4});
    ack();
    receive({6});
    ack();
    receive({8});
    ack();  // floor = 2 + 1
    EXPECT_EQ(parsed.ranges, (std::vector<AckRange>{{8, 8}, {6, 6}, {4, 4}}));
    // A range crossing the floor is reported from the floor up.
    AckState t{1000, kT0};
    for (std::uint64_t pn = 0; pn < 10; ++pn) t.on_packet(pn, kT0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(t.build(0, kT0, 0, 1472, payload));
        t.sent(kT0);
    }
    // Three acks went out with largest 9, so the floor is 10. Packet 10 extends the held range to
    // 0..10, of which only 10 is reported.
    t.on_packet(10, kT0);
    ASSERT_TRUE(t.build(0, kT0, 0, 1472, payload));
    ASSERT_TRUE(parse_ack_payload(payload, parsed));
    EXPECT_EQ(parsed.ranges, (std::vector<AckRange>{{10, 10}}));
    // Nothing new since three acks with the same largest: the fixed part only.
    t.sent(kT0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(t.build(0, kT0, 0, 1472, payload));
        t.sent(kT0);
    }
    ASSERT_TRUE(t.build(0, kT0, 0, 1472, payload));
    EXPECT_EQ(payload.size(), kAckFixedLen);
}

TEST_F(Acks, RangeCountCappedBy200AndDatagramSize) {
    for (std::uint64_t i = 0; i < 250; ++i) s.on_packet(2 * i, kT0);
    ASSERT_TRUE(s.build(0, kT0, 0, 1472, payload));
    ASSERT_TRUE(parse_ack_payload(payload, parsed));
    EXPECT_EQ(parsed.ranges.size(), 200u);
    // Of the numbers 0, 2, .. 498 the newest 200 are kept, index 249 down to 50, so the oldest
    // reported is 100.
    EXPECT_EQ(parsed.ranges.back().lo, 2 * 50u);
    ASSERT_TRUE(s.build(0, kT0, 0, 32 + 42 + 1 + 20, payload));
    ASSERT_TRUE(parse_ack_payload(payload, parsed));
    EXPECT_EQ(parsed.ranges.size(), 11u);  // 1 + 10 pairs of 2 bytes
}

// Samples are compared by their wrapped 32-bit difference: 100 lies 296 + 100 = 396 after
// 4,294,967,000, so it is the later one in either arrival order.
TEST_F(Acks, DelaySampleKeepsTheSmallestAcrossTheWrap) {
    s.note_delay_sample(4'294'967'000u);
    s.note_delay_sample(100);  // 396 later
    EXPECT_EQ(s.sample(), 4'294'967'000u);
    AckState t{1, kT0};
    t.note_delay_sample(100);
    t.note_delay_sample(4'294'967'000u);  // 396 earlier
    EXPECT_EQ(t.sample(), 4'294'967'000u);
}

TEST_F(Acks, SampleAndCountsResetAfterSend) {
    receive({0});
    s.on_data(500, 1472);
    s.on_data(400, 1472);
    ack(5 * kMs);
    EXPECT_EQ(parsed.delay_sample, 400u);
    EXPECT_EQ(parsed.packet_count, 2u);
    EXPECT_EQ(parsed.bytes_received, 2944u);
    EXPECT_EQ(parsed.ack_delay, 5000u);
    EXPECT_FALSE(s.has_sample());
    EXPECT_EQ(s.packets_owed(), 0u);
}

TEST_F(Acks, DueRules) {
    EXPECT_FALSE(s.build(0, kT0, 0, 1472, payload));  // nothing received: nothing to send
    // Window: grows by an eighth of 256 MiB.
    s.set_last_limit(268'435'456);
    // The threshold is exact: 32 MiB is due and one byte less is not. No packet is owed yet, so
    // with false as the first argument nothing makes an ack due.
    EXPECT_FALSE(s.due(true, 33'554'431, kT0));
    EXPECT_TRUE(s.due(true, 33'554'432, kT0));
    EXPECT_FALSE(s.due(false, 33'554'432, kT0));
    // Owed packets: after 1 ms, or at once with 32 data packets.
    receive({0});
    EXPECT_FALSE(s.due(false, 0, kT0 + kMs - kNs));
    EXPECT_TRUE(s.due(false, 0, kT0 + kMs));
    for (int i = 0; i < 32; ++i) s.on_data(0, 100);
    EXPECT_TRUE(s.due(false, 0, kT0));
}

}  // namespace
}  // namespace ostrand
