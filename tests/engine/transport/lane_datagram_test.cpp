#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/transport/lane_datagram.hpp"
#include "platform/random.hpp"

namespace ostrand {
namespace {

constexpr std::uint32_t kLane = 41;

Conn lane_conn(const Key32& master, bool server) {
    LaneSocket s = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    return new_conn(std::move(s), SockAddr::loopback(AF_INET, 9), kLane, server, master, 1472);
}

// What taking one datagram gave: its type, number and payload, or the error.
std::string outcome(const WireResult<OpenedPacket>& r) {
    if (!r) return std::string(r.error());
    return std::to_string(r->header.type) + "/" + std::to_string(r->header.number) + "/" +
           std::string(r->payload.begin(), r->payload.end());
}

struct Batch {
    std::vector<std::vector<std::uint8_t>> grams;
    Conn& sealer;

    void add(std::uint64_t pn, PacketType type = PacketType::Data, std::uint32_t lane = kLane) {
        std::vector<std::uint8_t> d(kHeaderLen);
        write_packet_header(make_header(pn, lane, type), d);
        const std::string body = "block " + std::to_string(pn);
        d.insert(d.end(), body.begin(), body.end());
        d.resize(d.size() + kTagLen);
        sealer.send_keys.seal(pn, d);
        grams.push_back(std::move(d));
    }
};

// Opened ahead over a crew or one by one in turn, every datagram of a batch is decided alike and
// leaves the lane's keys alike: the current epoch's packets between a packet that moves to the
// next epoch, tampered and foreign datagrams, a hello, a short one and one of a stale epoch.
TEST(LaneOpener, OpeningAheadDecidesEveryDatagramAsOpeningInTurn) {
    Key32 master;
    random_bytes(master.span());
    Conn client = lane_conn(master, false);
    Conn in_turn = lane_conn(master, true);
    Conn ahead = lane_conn(master, true);
    const std::uint64_t e1 = std::uint64_t{1} << kEpochShift;
    Batch b{{}, client};
    // Both receivers have opened epoch 1, so epoch 0 is still in the window and cached.
    b.add(5);
    b.add(e1 + 1);
    for (Conn* c : {&in_turn, &ahead}) {
        auto copies = b.grams;  // opened in place
        for (auto& d : copies) ASSERT_TRUE(open_lane_datagram(*c, d));
    }
    b.grams.clear();
    for (std::uint64_t pn = e1 + 10; pn < e1 + 30; ++pn) b.add(pn);
    b.add(e1 + 30);
    b.grams.back()[kHeaderLen + 2] ^= 0x40;  // tampered payload
    b.add(e1 + 31);
    b.grams.back().back() ^= 0x01;           // tampered tag
    b.add(e1 + 32, PacketType::Data, kLane + 1);
    b.add(e1 + 33, PacketType::Hello);
    b.add(6);                                // the epoch before, in turn
    b.add(2 * e1 + 1);                       // the next epoch: moves the window on
    b.add(7);                                // epoch 0 has left the window now
    for (std::uint64_t pn = e1 + 40; pn < e1 + 60; ++pn) b.add(pn, pn % 3 ? PacketType::Data : PacketType::Ack);
    b.grams.push_back(std::vector<std::uint8_t>(kHeaderLen - 1, 0x35));

    std::vector<std::string> want;
    auto copies = b.grams;
    for (auto& d : copies) want.push_back(outcome(open_lane_datagram(in_turn, d)));

    LaneOpener opener(CrewPlan{.helpers = 2, .min_packet_rate = 0});
    std::vector<std::span<std::uint8_t>> grams;
    for (auto& d : b.grams) grams.emplace_back(d);
    opener.open_ahead(ahead, grams);
    for (std::size_t k = 0; k < grams.size(); ++k)
        EXPECT_EQ(outcome(opener.take(ahead, k, grams[k])), want[k]) << "datagram " << k;
    EXPECT_EQ(ahead.recv_keys.highest_opened(), in_turn.recv_keys.highest_opened());
    EXPECT_EQ(ahead.recv_keys.cached_epochs(), in_turn.recv_keys.cached_epochs());
    EXPECT_EQ(ahead.recv_keys.derivations(), in_turn.recv_keys.derivations());
    // The case is worth its name only if it holds each kind of answer.
    auto count = [&](std::string_view what) {
        return std::ranges::count_if(want, [&](const std::string& w) { return w.find(what) != std::string::npos; });
    };
    EXPECT_GE(count("block"), 40);
    EXPECT_EQ(count("tamper check"), 2);
    EXPECT_EQ(count("out of range"), 1);
}

// Batch after batch on helpers kept awake, each datagram opens to its own payload under its own
// number, and a tampered one fails, whichever thread opened it.
TEST(LaneOpener, EveryHelperOpensUnderTheDatagramsOwnNumber) {
    Key32 master;
    random_bytes(master.span());
    Conn client = lane_conn(master, false);
    Conn server = lane_conn(master, true);
    Batch b{{}, client};
    b.add(1);
    ASSERT_TRUE(open_lane_datagram(server, b.grams[0]));
    LaneOpener opener(CrewPlan{.helpers = kCrewMaxHelpers, .min_packet_rate = 0});
    std::uint64_t pn = 2;
    for (int round = 0; round < 50; ++round) {
        b.grams.clear();
        std::vector<std::string> want;
        for (int i = 0; i < 96; ++i, ++pn) {
            b.add(pn);
            if (pn % 7 == 0) b.grams.back()[kHeaderLen] ^= 0x01;
            const std::string n = std::to_string(pn);
            want.push_back(pn % 7 == 0 ? "packet failed the tamper check" : "3/" + n + "/block " + n);
        }
        std::vector<std::span<std::uint8_t>> grams(b.grams.begin(), b.grams.end());
        opener.open_ahead(server, grams);
        for (std::size_t k = 0; k < grams.size(); ++k)
            ASSERT_EQ(outcome(opener.take(server, k, grams[k])), want[k]) << "round " << round << ", datagram " << k;
    }
}

// Taken in turn after the crew opened it beside the lane's next batch, each batch is decided as
// opening both in turn would: the second batch is picked before the first is taken, so packets of
// the first that move the window two epochs on leave the second's picks out of range, and a
// tampered datagram fails in either batch.
TEST(LaneOpener, ABatchOpenedBesideTheNextIsDecidedAsInTurn) {
    Key32 master;
    random_bytes(master.span());
    Conn client = lane_conn(master, false);
    Conn in_turn = lane_conn(master, true);
    Conn ahead = lane_conn(master, true);
    const std::uint64_t e1 = std::uint64_t{1} << kEpochShift;
    Batch first{{}, client};
    first.add(e1 + 1);
    for (Conn* c : {&in_turn, &ahead}) {
        auto copy = first.grams;
        ASSERT_TRUE(open_lane_datagram(*c, copy[0]));
    }
    struct Case {
        const char* name;
        bool two_epochs_on;  // the first batch ends with packets of epochs 2 and 3
    };
    for (const Case& t : {Case{"same epoch", false}, Case{"window moved on", true}}) {
        SCOPED_TRACE(t.name);
        Batch a{{}, client}, b{{}, client};
        const std::uint64_t base = e1 + (t.two_epochs_on ? 1000 : 100);
        for (std::uint64_t pn = base; pn < base + 40; ++pn) a.add(pn);
        a.grams[5][kHeaderLen + 1] ^= 0x10;  // tampered
        if (t.two_epochs_on) {
            a.add(2 * e1 + 1);
            a.add(3 * e1 + 1);
        }
        for (std::uint64_t pn = base + 40; pn < base + 80; ++pn) b.add(pn);
        b.grams[7].back() ^= 0x01;  // tampered tag
        std::vector<std::string> want;
        for (Batch* x : {&a, &b}) {
            auto copies = x->grams;
            for (auto& d : copies) want.push_back(outcome(open_lane_datagram(in_turn, d)));
        }
        LaneOpener opener(CrewPlan{.helpers = 2, .min_packet_rate = 0});
        std::vector<std::span<std::uint8_t>> ga(a.grams.begin(), a.grams.end()), gb(b.grams.begin(), b.grams.end());
        EXPECT_TRUE(opener.start(0, ahead, ga));
        EXPECT_TRUE(opener.start(1, ahead, gb));  // finishes the first batch
        std::vector<std::string> got;
        for (std::size_t k = 0; k < ga.size(); ++k) got.push_back(outcome(opener.take(0, ahead, k, ga[k])));
        opener.finish();
        for (std::size_t k = 0; k < gb.size(); ++k) got.push_back(outcome(opener.take(1, ahead, k, gb[k])));
        EXPECT_EQ(got, want);
        EXPECT_EQ(ahead.recv_keys.highest_opened(), in_turn.recv_keys.highest_opened());
        EXPECT_EQ(ahead.recv_keys.cached_epochs(), in_turn.recv_keys.cached_epochs());
        EXPECT_EQ(ahead.recv_keys.derivations(), in_turn.recv_keys.derivations());
        const auto out_of_range = std::ranges::count(want, std::string("packet number out of range"));
        EXPECT_EQ(out_of_range, t.two_epochs_on ? 40 : 0);
        EXPECT_EQ(std::ranges::count(want, std::string("packet failed the tamper check")), t.two_epochs_on ? 1 : 2);
    }
}

// A batch too small for the crew, or a lane slower than the rate that wakes it, is left to be
// opened in turn; and a lane that ends with a batch still with its crew leaves nothing running.
TEST(LaneOpener, SmallOrSlowBatchesOpenInTurnAndALaneMayEndMidBatch) {
    Key32 master;
    random_bytes(master.span());
    Conn client = lane_conn(master, false);
    Conn server = lane_conn(master, true);
    Batch b{{}, client};
    b.add(1);
    ASSERT_TRUE(open_lane_datagram(server, b.grams[0]));
    b.grams.clear();
    for (std::uint64_t pn = 2; pn < 2 + kCrewMinBatch - 1; ++pn) b.add(pn);
    std::vector<std::span<std::uint8_t>> small(b.grams.begin(), b.grams.end());
    LaneOpener any_rate(CrewPlan{.helpers = 2, .min_packet_rate = 0});
    EXPECT_FALSE(any_rate.start(0, server, small));
    LaneOpener slow(CrewPlan{.helpers = 2, .min_packet_rate = std::uint64_t{1} << 40});
    for (std::uint64_t pn = 2 + kCrewMinBatch; pn < 2 + 3 * kCrewMinBatch; ++pn) b.add(pn);
    std::vector<std::span<std::uint8_t>> large(b.grams.begin(), b.grams.end());
    EXPECT_FALSE(slow.start(0, server, large));
    for (std::size_t k = 0; k < large.size(); ++k)
        EXPECT_EQ(outcome(slow.take(0, server, k, large[k])).substr(0, 2), "3/") << "datagram " << k;
    {
        Batch more{{}, client};
        for (std::uint64_t pn = 1000; pn < 1000 + 4 * kCrewMinBatch; ++pn) more.add(pn);
        std::vector<std::span<std::uint8_t>> grams(more.grams.begin(), more.grams.end());
        LaneOpener ending(CrewPlan{.helpers = kCrewMaxHelpers, .min_packet_rate = 0});
        EXPECT_TRUE(ending.start(1, server, grams));
    }  // ends with the batch still with the crew: it is finished before its buffers go
}

}  // namespace
}  // namespace ostrand
