#include <gtest/gtest.h>

#include "engine/transport/port_reader.hpp"

namespace ostrand {
namespace {

std::vector<std::uint8_t> header(unsigned type, unsigned flags, std::uint32_t lane, std::size_t len = 40) {
    std::vector<std::uint8_t> d(len, 0);
    if (len >= 8) {
        d[0] = static_cast<std::uint8_t>(0x30 | type);
        d[1] = static_cast<std::uint8_t>(flags);
        d[4] = static_cast<std::uint8_t>(lane >> 24);
        d[5] = static_cast<std::uint8_t>(lane >> 16);
        d[6] = static_cast<std::uint8_t>(lane >> 8);
        d[7] = static_cast<std::uint8_t>(lane);
    }
    return d;
}

TEST(PortRouting, FirstHellosGoToLaneZeroOthersByLaneId) {
    struct Case { unsigned type, flags; std::uint32_t lane; std::size_t n, len; std::optional<std::size_t> want; };
    for (auto c : {Case{1, 0, 4003, 4, 40, 0}, Case{1, 1, 4003, 4, 40, 3}, Case{5, 1, 4003, 4, 40, 3},
                   Case{3, 1, 7, 0, 40, 0}, Case{3, 1, 8, 4, 16, 0}, Case{3, 1, 8, 4, 15, std::nullopt}}) {
        EXPECT_EQ(route_datagram(header(c.type, c.flags, c.lane, c.len), c.n), c.want) << c.lane << " " << c.len;
    }
}

struct PortFixture : ::testing::Test {
    LanePort port;
    LaneSocket client;
    SockAddr to;
    void open(std::size_t lanes, int family = AF_INET) {
        port = open_lane_port(SockAddr::loopback(family, 0), lanes).value();
        to = SockAddr::loopback(family, local_port(port.lanes[0].socket.get()));
        client = open_udp_socket(SockAddr::loopback(family, 0)).value();
    }
    void send(const std::vector<std::uint8_t>& d) { ASSERT_TRUE(udp_send(client, to, d, false, 0)); }
    std::vector<std::size_t> lens(std::size_t lane, std::size_t expect) {
        RecvBatch b = new_recv_batch(1, 1500);
        std::vector<std::size_t> out;
        while (out.size() < expect && wait_input(port.lanes[lane], 2'000'000'000)) {
            auto n = udp_receive(port.lanes[lane], b).value();
            for (std::size_t i = 0; i < n; ++i) out.push_back(b.meta[i].len);
        }
        return out;
    }
    void TearDown() override { stop_port_reader(std::move(port.reader)); }
};

TEST_F(PortFixture, DatagramsReachTheirLanesAndLanesSendFromThePort) {
    open(4, AF_INET6);
    send(header(3, 1, 4003, 100));
    send(header(1, 0, 4003, 1300));
    send(header(5, 1, 4001, 60));
    send(header(3, 1, 0, 15));  // too short: dropped
    EXPECT_EQ(lens(3, 1), std::vector<std::size_t>{100});
    EXPECT_EQ(lens(0, 1), std::vector<std::size_t>{1300});
    EXPECT_EQ(lens(1, 1), std::vector<std::size_t>{60});
    // A lane answers from the shared port.
    auto from = socket_local_addr(client.socket.get()).value();
    ASSERT_TRUE(udp_send(port.lanes[2], from, header(4, 1, 2, 50), false, 0));
    ASSERT_TRUE(wait_input(client, 2'000'000'000));
    RecvBatch b = new_recv_batch(1, 1500);
    ASSERT_EQ(udp_receive(client, b).value(), 1u);
    EXPECT_EQ(b.meta[0].from.port(), to.port());
    stop_port_reader(std::move(port.reader));
    EXPECT_TRUE(port.reader.empty());
}

TEST_F(PortFixture, StalledLaneLosesAtItsOwnQueueOnly) {
    open(2);
    auto drops = port.reader.drops;
    for (int i = 0; i < 1100; ++i) {
        send(header(3, 1, 1, 40));
        if (i % 64 == 0) send(header(3, 1, 0, 41));
    }
    EXPECT_EQ(lens(0, 18).size(), 18u);
    // Wait until the reader has seen everything (its count settles at the overflow).
    for (int k = 0; k < 200 && drops->load() < 76; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(drops->load(), 76u);
    EXPECT_EQ(lens(1, 1024).size(), 1024u);
}

TEST_F(PortFixture, OversizeAndShortDatagramsAreCountedWithoutLosingOthers) {
    open(1);
    auto drops = port.reader.drops;
    send(header(3, 1, 0, 10));
    send(header(3, 1, 0, 20000));
    send(header(3, 1, 0, 33));
    EXPECT_EQ(lens(0, 1), std::vector<std::size_t>{33});
    for (int k = 0; k < 200 && drops->load() < 2; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(drops->load(), 2u);
}

TEST_F(PortFixture, LanesSeeTheReaderGone) {
    open(1);
    stop_port_reader(std::move(port.reader));
    EXPECT_FALSE(wait_lane_queue(port.lanes[0], 5'000'000'000));
}

TEST(PortBind, AnyAddressPortIsDualStack) {
    LanePort p = bind_udp_port(0, 2).value();
    auto port = local_port(p.lanes[0].socket.get());
    EXPECT_NE(port, 0);
    EXPECT_EQ(local_port(p.lanes[1].socket.get()), port);
    auto busy = bind_udp_port(port, 1);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().chain_text().rfind(fmt::format("cannot open UDP port {}: cannot bind UDP 0.0.0.0:{}", port, port), 0), 0u)
        << busy.error().chain_text();
    stop_port_reader(std::move(p.reader));
}

}  // namespace
}  // namespace ostrand
