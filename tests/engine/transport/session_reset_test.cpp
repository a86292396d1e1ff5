// The reset a listener started again sends for a session it does not hold: which datagrams draw
// one, that only the lane's own client takes it, that no observer can make one from what it saw,
// and that resets amplify nothing.

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "engine/transport/conn.hpp"
#include "engine/transport/session_reset.hpp"
#include "platform/retry_class.hpp"
#include "proto/crypto.hpp"
#include "proto/wire.hpp"

namespace ostrand {
namespace {

constexpr MonoTime kResetT0 = MonoTime(1'000 * kSec);

Key32 reset_key(std::uint8_t v) {
    Key32 k;
    for (auto& b : k.span()) b = v;
    return k;
}

// A sealed packet of a session's lane, as its client sends it.
std::vector<std::uint8_t> lane_packet(std::uint32_t lane, PacketType type, std::size_t payload, std::uint64_t pn = 5) {
    Key32 master = reset_key(0x5a);
    EpochKeys keys(master, Direction::ClientToServer);
    return seal_lane_packet(keys, lane, pn, type, std::vector<std::uint8_t>(payload, 0x11));
}

// What draws a reset, and what it is: a lane's datagram of a block the run never granted does, of
// any size it can undercut; hellos, replies, a granted block's datagrams and tiny ones do not.
TEST(SessionReset, OnlyALanesDatagramOfASessionNeverGrantedDrawsAResetSmallerThanItself) {
    const Key32 key = reset_key(1);
    StaleSessions stale(key, 16);
    stale.know(160);  // block 10: lanes 160..175
    const struct Case {
        const char* name;
        std::vector<std::uint8_t> d;
        bool reset;
    } cases[] = {
        {"data of a lane never granted", lane_packet(4001, PacketType::Data, 1200), true},
        {"an acknowledgement of a lane never granted", lane_packet(4001, PacketType::Ack, 12), true},
        {"a bare control packet of a lane never granted", lane_packet(4001, PacketType::Control, 3), true},
        {"data of a granted session's further lane", lane_packet(175, PacketType::Data, 1200), false},
        {"a proof on a granted session's lane", lane_packet(160, PacketType::Control, 3), false},
        {"a hello", lane_packet(4001, PacketType::Hello, 1200), false},
        {"a hello reply", lane_packet(4001, PacketType::HelloReply, 1200), false},
        {"a datagram too short to undercut", std::vector<std::uint8_t>(33, 0x31), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = stale.answer(c.d, kResetT0);
        ASSERT_EQ(r.has_value(), c.reset);
        if (!r) continue;
        EXPECT_LT(r->size(), c.d.size()) << "never as large as what drew it";
        const auto h = parse_packet_header(c.d);
        EXPECT_TRUE(is_session_reset(session_reset_token(key, h->lane), h->lane, *r));
    }
}

// Only the lane's own client takes a reset: not another lane, not a client of another key, not a
// listener's lane; and no packet an observer saw, nor one it made, passes for one.
TEST(SessionReset, OnlyTheLanesClientTakesItAndNoObserverCanMakeOne) {
    const Key32 key = reset_key(2);
    StaleSessions stale(key, 4);
    const auto data = lane_packet(77, PacketType::Data, 1200);
    const auto reset = stale.answer(data, kResetT0).value();
    const ResetToken token = session_reset_token(key, 77);
    EXPECT_TRUE(is_session_reset(token, 77, reset));
    EXPECT_FALSE(is_session_reset(token, 78, reset)) << "another lane";
    EXPECT_FALSE(is_session_reset(session_reset_token(reset_key(3), 77), 77, reset)) << "another key";
    EXPECT_NE(session_reset_token(key, 78), token);
    EXPECT_FALSE(is_session_reset(token, 77, data)) << "the lane's own packets";
    EXPECT_FALSE(is_session_reset(token, 77, lane_packet(77, PacketType::Ack, 20))) << "a packet of its size";
    auto forged = reset;
    forged.back() ^= 1;
    EXPECT_FALSE(is_session_reset(token, 77, forged)) << "one bit of the token changed";

    Conn client = new_conn(open_udp_socket(SockAddr::loopback(AF_INET, 0)).value(), SockAddr::loopback(AF_INET, 9), 77,
                           false, reset_key(9), 1200);
    EXPECT_FALSE(is_lane_reset(client, reset)) << "a client that knows no token: an older one";
    client.reset_token = token;
    EXPECT_TRUE(is_lane_reset(client, reset));
    client.is_server = true;
    EXPECT_FALSE(is_lane_reset(client, reset)) << "a listener's lane takes no reset";
    EXPECT_EQ(retry_class(session_gone(client.peer)), Retry::Again);
}

// Resets keep to their budget a second on the caller's clock, and two listeners told to reset each
// other's resets stop within a few turns, each smaller than the last.
TEST(SessionReset, ResetsKeepToTheirBudgetAndAChainOfThemDiesOut) {
    StaleSessions stale(reset_key(4), 16);
    const auto data = lane_packet(9001, PacketType::Data, 1200);
    std::size_t sent = 0;
    for (int i = 0; i < 1000; ++i) sent += stale.answer(data, kResetT0 + static_cast<std::uint64_t>(i) * kNs).has_value();
    EXPECT_EQ(sent, 64u);
    EXPECT_TRUE(stale.answer(data, kResetT0 + kSec).has_value()) << "the next second";

    StaleSessions other(reset_key(5), 16);
    std::vector<std::uint8_t> d = lane_packet(9001, PacketType::Data, 1200);
    int turns = 0;
    for (MonoTime t = kResetT0 + 5 * kSec;; t += kSec) {
        auto r = (turns % 2 == 0 ? stale : other).answer(d, t);
        if (!r) break;
        ASSERT_LT(r->size(), d.size());
        d = std::move(*r);
        ++turns;
    }
    EXPECT_LE(turns, 40);
}

}  // namespace
}  // namespace ostrand
