#include <map>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "engine/transport/port_reader.hpp"
#include "engine/transport/session_reset.hpp"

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

// `count` datagrams of `size` bytes back to back, each with the header of `lanes[i]` (the last
// lane again for the rest): what one segmented send makes a train of.
std::vector<std::uint8_t> train(std::size_t count, std::size_t size, const std::vector<std::uint32_t>& lanes) {
    std::vector<std::uint8_t> d;
    for (std::size_t i = 0; i < count; ++i) {
        auto h = header(3, 1, lanes[std::min(i, lanes.size() - 1)], size);
        d.insert(d.end(), h.begin(), h.end());
    }
    return d;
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
        while (out.size() < expect && wait_input(port.lanes[lane], 2 * kSec)) {
            auto n = udp_receive(port.lanes[lane], b).value();
            for (std::size_t i = 0; i < n; ++i) out.push_back(b.meta[i].len);
        }
        return out;
    }
    // Sends `count` trains of 44 datagrams to `lane`, each waiting in a buffer of 64 KiB, each once
    // the reader has placed the one before, so that no system buffer on the way decides what is lost.
    // Every `hello_every` trains a small datagram goes to lane 0 as well.
    void place(std::uint32_t lane, std::size_t count, std::size_t hello_every = 0) {
        const LaneQueueShare& share = *port.lanes[lane].queue->share;
        const auto t = train(44, 1472, {lane});
        auto placed = [&] { return share.held.load() / 65536 + share.drops.load() / 44; };
        const std::size_t before = placed();
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(udp_send(client, to, t, true, 1472));
            if (hello_every != 0 && i % hello_every == 0) send(header(3, 1, 0, 41));
            for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                 placed() < before + i + 1 && std::chrono::steady_clock::now() < end;)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            ASSERT_EQ(placed(), before + i + 1);
        }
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
    ASSERT_TRUE(wait_input(client, 2 * kSec));
    RecvBatch b = new_recv_batch(1, 1500);
    ASSERT_EQ(udp_receive(client, b).value(), 1u);
    EXPECT_EQ(b.meta[0].from.port(), to.port());
    stop_port_reader(std::move(port.reader));
    EXPECT_TRUE(port.reader.empty());
}

// A lane that reads late still learns when its datagrams came, whether a port's reader handed them
// over (copied or whole) or it read its own socket: its delay samples must not count its own sleep.
TEST_F(PortFixture, DatagramsReadLateCarryTheirArrivalTime) {
    open(2);
    if (!udp_receive_options(client.socket.get()).arrival_stamps) GTEST_SKIP() << "no arrival stamps here";
    const SockAddr client_addr = socket_local_addr(client.socket.get()).value();
    struct Case {
        const char* what;
        LaneSocket& sender;
        LaneSocket& reader;
        std::vector<std::uint8_t> bytes;
        std::size_t segment;  // 0: one datagram
    };
    for (const Case& c : {Case{"copied by the port's reader", client, port.lanes[1], header(3, 1, 1, 100), 0},
                          Case{"handed over whole", client, port.lanes[1], train(12, 1472, {1}), 1472},
                          Case{"its own socket", port.lanes[1], client, header(3, 1, 1, 100), 0}}) {
        SCOPED_TRACE(c.what);
        if (c.segment != 0 && !port.lanes[0].recv_coalescing) continue;
        const MonoTime before = MonoClock::now();
        ASSERT_TRUE(udp_send(c.sender, &c.reader == &client ? client_addr : to, c.bytes, c.segment != 0, c.segment));
        ASSERT_TRUE(wait_input(c.reader, 2 * kSec));
        ::usleep(50'000);
        const MonoTime read_at = MonoClock::now();
        RecvBatch b = new_recv_batch(c.segment != 0 ? 12 : 1, 1500);
        ASSERT_GE(udp_receive(c.reader, b).value(), 1u);
        ASSERT_NE(b.meta[0].arrival, MonoTime{});
        EXPECT_GE(b.meta[0].arrival + kMs, before);
        EXPECT_LE(b.meta[0].arrival + 40 * kMs, read_at);
    }
}

// A coalesced train is one peer's flow, and so one lane's: it reaches the lane whole, in the buffer
// it was received into, with its datagrams' size. One whose datagrams name other lanes too, and one
// too short to be worth a buffer of its own, reach their lanes datagram by datagram.
TEST_F(PortFixture, TrainsReachTheirLaneWholeUnlessTheirDatagramsNameOtherLanes) {
    open(4);
    if (!port.lanes[0].recv_coalescing) GTEST_SKIP() << "no receive coalescing here";
    struct Case {
        std::size_t count;
        std::vector<std::uint32_t> lanes;
        std::vector<std::vector<std::pair<std::size_t, std::size_t>>> want;  // per lane: (length, stride)
    };
    const std::pair<std::size_t, std::size_t> one{1472, 1472};
    for (const Case& c : {Case{12, {3}, {{}, {}, {}, {{12 * 1472, 1472}}}},
                          Case{12, {3, 3, 3, 3, 3, 1, 3}, {{}, {one}, {}, std::vector(11, one)}},
                          Case{3, {2}, {{}, {}, std::vector(3, one), {}}}}) {
        SCOPED_TRACE(c.count);
        ASSERT_TRUE(udp_send(client, to, train(c.count, 1472, c.lanes), true, 1472));
        for (std::size_t lane = 0; lane < 4; ++lane) {
            std::vector<std::pair<std::size_t, std::size_t>> got;
            RecvBatch b = new_recv_batch(1, 1500);
            while (got.size() < c.want[lane].size() && wait_input(port.lanes[lane], 2 * kSec))
                for (std::size_t i = 0, n = udp_receive(port.lanes[lane], b).value(); i < n; ++i)
                    got.emplace_back(b.meta[i].len, b.meta[i].stride);
            EXPECT_EQ(got, c.want[lane]) << "lane " << lane;
        }
    }
    EXPECT_EQ(port.reader.drops->load(), 0u);
}

// A lane that stops reading has at most its share of the port's receive buffer's worth of bytes
// waiting, so that lanes nobody reads hold no more together than the port's socket would; what comes
// beyond that is lost at its queue only, counted there and in the port's count, while the other lane
// keeps receiving.
TEST_F(PortFixture, StalledLaneLosesAtItsOwnQueueOnly) {
    open(2);
    if (!port.lanes[0].recv_coalescing) GTEST_SKIP() << "no receive coalescing here";
    auto drops = port.reader.drops;
    const LaneQueueShare& share = *port.lanes[1].queue->share;
    const std::size_t fit = share.budget / 65536, sent = fit + 40;
    ASSERT_NO_FATAL_FAILURE(place(1, sent, 64));
    const auto granted = static_cast<std::size_t>(port.lanes[1].sock_rcv_buf);
    if (granted >= (std::size_t{2} << 20)) EXPECT_LE(share.held.load(), granted / 2);
    const std::uint64_t lost = (sent - fit) * 44;
    EXPECT_EQ(drops->load(), lost);
    EXPECT_EQ(lens(0, (sent + 63) / 64).size(), (sent + 63) / 64);
    EXPECT_EQ(lens(1, fit), std::vector<std::size_t>(fit, 44 * 1472));
    EXPECT_EQ(port.lanes[1].socket_drops, lost);
    EXPECT_EQ(port.lanes[0].socket_drops, 0u);
}

// A lane that falls behind while the others keep up may hold more than its even share of the port's
// receive buffer, up to half of it, and a second one what is left; neither takes what every other
// lane may always hold, so a third still has its reserve, and together they never hold more than the
// port's socket would.
TEST_F(PortFixture, LanesBehindBorrowWhatTheOthersLeaveButNotTheirReserves) {
    open(4);
    if (!port.lanes[0].recv_coalescing) GTEST_SKIP() << "no receive coalescing here";
    const auto granted = static_cast<std::size_t>(port.lanes[0].sock_rcv_buf);
    if (granted < (std::size_t{16} << 20)) GTEST_SKIP() << "the port's receive buffer is too small to share";
    auto held = [&](std::size_t lane) { return port.lanes[lane].queue->share->held.load() / 65536; };
    auto drops = [&](std::size_t lane) { return port.lanes[lane].queue->share->drops.load() / 44; };
    const std::size_t reserve_bytes = port.lanes[0].queue->share->reserve;
    const std::size_t reserve = reserve_bytes / 65536, budget = port.lanes[0].queue->share->budget / 65536;
    EXPECT_GT(budget, granted / 4 / 65536);
    ASSERT_NO_FATAL_FAILURE(place(1, budget + 10, 64));
    EXPECT_EQ(held(1), budget);
    EXPECT_EQ(drops(1), 10u);
    // What lanes 0 and 3 may always hold stays theirs.
    const std::size_t left = (granted - held(1) * 65536 - 2 * reserve_bytes) / 65536;
    ASSERT_NO_FATAL_FAILURE(place(2, left + 10));
    EXPECT_EQ(held(2), left);
    EXPECT_EQ(drops(2), 10u);
    ASSERT_NO_FATAL_FAILURE(place(3, reserve));
    EXPECT_EQ(held(3), reserve);
    EXPECT_EQ(drops(3), 0u);
    EXPECT_LE((held(1) + held(2) + held(3)) * 65536, granted);
    EXPECT_EQ(lens(0, (budget + 10 + 63) / 64).size(), (budget + 10 + 63) / 64);
    EXPECT_EQ(port.lanes[0].socket_drops, 0u);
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
    EXPECT_FALSE(wait_lane_queue(port.lanes[0], 5 * kSec));
}

// While no session holds the port, a lane's datagram of a session the run never granted (a last
// run's client) draws the reset of its lane, smaller than itself, where it came from; one of a
// granted session, a hello, and anything once a session holds the port draw nothing.
TEST_F(PortFixture, DatagramsOfASessionNeverGrantedDrawTheirLanesResetUntilASessionHoldsThePort) {
    open(4);
    Key32 key;
    for (auto& b : key.span()) b = 7;
    auto stale = std::make_shared<StaleSessions>(key, 4);
    stale->know(40);  // lanes 40..43
    port.reader.busy->reset_stale(stale);
    RecvBatch b = new_recv_batch(1, 1500);
    // What comes back to the client within `wait_ns`: sizes and whether each is lane `lane`'s reset.
    auto back = [&](std::uint32_t lane, Duration wait) {
        std::vector<std::pair<std::size_t, bool>> out;
        while (wait_input(client, wait)) {
            auto n = udp_receive(client, b).value();
            for (std::size_t i = 0; i < n; ++i)
                out.emplace_back(b.meta[i].len, is_session_reset(session_reset_token(key, lane), lane, b.datagram(i)));
        }
        return out;
    };
    send(header(3, 1, 41, 1200));  // a granted session's further lane
    send(header(1, 0, 9000, 1200));  // a first hello
    send(header(3, 1, 9001, 1200));
    const auto got = back(9001, 2 * kSec);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LT(got[0].first, 1200u);
    EXPECT_TRUE(got[0].second);

    // Every batch the reader takes from here on sees the session.
    turn_away_others(port.reader, std::make_unique<BusyAnswer>(key, std::array<std::uint8_t, kNonceLen>{}));
    send(header(3, 1, 9002, 1200));
    (void)lens(2, 1);
    EXPECT_TRUE(back(9002, 200 * kMs).empty());
}

TEST(HelloThinning, KeepsTheJudgesBudgetOfEveryFlood) {
    struct Case { std::uint64_t per_s; std::uint32_t keep; };
    for (auto c : {Case{0, 1}, Case{20'000, 1}, Case{47'999, 1}, Case{48'000, 2}, Case{96'000, 4}, Case{150'000, 4},
                   Case{500'000, 16}, Case{100'000'000, 64}})
        EXPECT_EQ(hello_thinning_for(c.per_s), c.keep) << c.per_s;
}

// What the kernel lets through to a thinned socket, by kind (the kind's index in byte 20), up to
// the `rounds` sends of each kind; a data datagram marks each chunk's end, as one sender's
// datagrams arrive in order.
std::map<std::uint8_t, std::size_t> arrivals(LaneSocket& tx, const SockAddr& to, LaneSocket& rx,
                                             const std::vector<std::vector<std::uint8_t>>& kinds, std::size_t rounds) {
    std::map<std::uint8_t, std::size_t> got;
    std::vector<std::uint8_t> mark = header(3, 1, 9);
    mark[20] = 0xee;
    std::vector<std::uint8_t> buf(64);
    for (std::size_t done = 0; done < rounds; done += 25) {
        for (std::size_t r = 0; r < 25; ++r)
            for (const auto& d : kinds) EXPECT_TRUE(udp_send(tx, to, d, false, 0));
        EXPECT_TRUE(udp_send(tx, to, mark, false, 0));
        for (;;) {
            pollfd p{rx.socket.get(), POLLIN, 0};
            if (::poll(&p, 1, 10'000) != 1) {
                ADD_FAILURE() << "the chunk's mark never came";
                return got;
            }
            ssize_t n = ::recv(rx.socket.get(), buf.data(), buf.size(), 0);
            if (n <= 20) {
                ++got[0xff];  // the short ones
                continue;
            }
            if (buf[20] == 0xee) break;
            ++got[buf[20]];
        }
    }
    return got;
}

// Under a flood the kernel drops about the share of first hellos asked of it and nothing else: not
// a further lane's hello, not data, not a datagram too short to be a hello; lifted, it drops none.
TEST(HelloThinning, TheKernelDropsOnlyFirstHellosAndNoneOnceLifted) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        LaneSocket rx = open_udp_socket(SockAddr::loopback(family, 0)).value();
        LaneSocket tx = open_udp_socket(SockAddr::loopback(family, 0)).value();
        const SockAddr to = SockAddr::loopback(family, local_port(rx.socket.get()));
        std::vector<std::vector<std::uint8_t>> kinds = {header(1, 0, 9), header(1, 1, 9), header(3, 1, 9)};
        for (std::size_t k = 0; k < kinds.size(); ++k) kinds[k][20] = static_cast<std::uint8_t>(k);
        kinds.push_back(header(1, 0, 9, 15));
        ASSERT_TRUE(thin_first_hellos(rx.socket.get(), 4));
        auto thinned = arrivals(tx, to, rx, kinds, 400);
        // One in four of 400 is 100 on average; 40 and 200 are each over six deviations away.
        EXPECT_GT(thinned[0], 40u);
        EXPECT_LT(thinned[0], 200u);
        EXPECT_EQ(thinned[1], 400u);
        EXPECT_EQ(thinned[2], 400u);
        EXPECT_EQ(thinned[0xff], 400u);
        ASSERT_TRUE(thin_first_hellos(rx.socket.get(), 1));
        EXPECT_EQ(arrivals(tx, to, rx, {kinds[0]}, 100)[0], 100u);
    }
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
