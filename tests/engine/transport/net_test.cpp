#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/transport/icmp_forge.hpp"
#include "engine/transport/net.hpp"
#include "engine/transport/net_queue.hpp"
#include "engine/transport/port_reader.hpp"
#include "proto/wire.hpp"

namespace ostrand {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v = 1) { return std::vector<std::uint8_t>(n, v); }

struct LanePair {
    LaneSocket a, b;
    SockAddr b_addr;
    explicit LanePair(int family) {
        a = open_udp_socket(SockAddr::loopback(family, 0)).value();
        b = open_udp_socket(SockAddr::loopback(family, 0)).value();
        b_addr = socket_local_addr(b.socket.get()).value();
    }
    // The lengths of the datagrams received, coalesced trains taken apart.
    std::vector<std::size_t> drain(std::size_t size = 1500) {
        RecvBatch batch = new_recv_batch(b.recv_segments, size);
        std::vector<std::size_t> out;
        while (wait_input(b, 200 * kMs)) {
            auto n = udp_receive(b, batch).value();
            if (n == 0) break;
            for (std::size_t i = 0; i < n; ++i)
                batch.each_datagram(i, [&](std::span<std::uint8_t> d) { out.push_back(d.size()); });
        }
        return out;
    }
};

TEST(RecvBatch, SizesFollowTheMegabyteCap) {
    struct Case { std::size_t size, count, buf; };
    for (auto c : {Case{1472, 32, 1472}, Case{40000, 26, 40000}, Case{2000000, 1, 2000000}}) {
        auto b = new_recv_batch(1, c.size);
        EXPECT_EQ(b.buffers.size(), c.count);
        EXPECT_EQ(b.buffers[0].size(), c.buf);
        EXPECT_EQ(b.filled, 0u);
    }
}

TEST(LaneSocketIo, SegmentedSendsSplitIntoEqualDatagrams) {
    for (int family : {AF_INET, AF_INET6}) {
        LanePair p(family);
        EXPECT_EQ(p.a.gso_segments, 64u);
        ASSERT_TRUE(udp_send(p.a, p.b_addr, bytes(4000), true, 1000));
        EXPECT_EQ(p.drain(), (std::vector<std::size_t>{1000, 1000, 1000, 1000}));
        ASSERT_TRUE(udp_send(p.a, p.b_addr, bytes(2600), true, 1000));
        EXPECT_EQ(p.drain(), (std::vector<std::size_t>{1000, 1000, 600}));
        // Not longer than one segment: a single datagram.
        ASSERT_TRUE(udp_send(p.a, p.b_addr, bytes(900), true, 1000));
        EXPECT_EQ(p.drain(), (std::vector<std::size_t>{900}));
        ASSERT_TRUE(udp_send_wait(p.a, p.b_addr, bytes(2500), 1000));
        EXPECT_EQ(p.drain(), (std::vector<std::size_t>{1000, 1000, 500}));
        EXPECT_FALSE(p.a.gso_failed);
    }
}

// Unsegmented runs go to the stack in batches of separate datagrams: every one arrives, in order,
// with its own bytes, across the batches' borders.
TEST(LaneSocketIo, UnsegmentedRunsArriveWholeAndInOrder) {
    LanePair p(AF_INET);
    const std::size_t seg = 100, count = 2 * kSendBatchMax + 5;
    std::vector<std::uint8_t> data(seg * count - 37);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i / seg);
    ASSERT_TRUE(udp_send_wait(p.a, p.b_addr, data, seg));
    RecvBatch batch = new_recv_batch(p.b.recv_segments, 1500);
    std::vector<std::uint8_t> got;
    std::vector<std::size_t> lens;
    while (wait_input(p.b, 200 * kMs)) {
        const std::size_t n = udp_receive(p.b, batch).value();
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i)
            batch.each_datagram(i, [&](std::span<std::uint8_t> d) {
                lens.push_back(d.size());
                got.insert(got.end(), d.begin(), d.end());
            });
    }
    std::vector<std::size_t> want(count, seg);
    want.back() = seg - 37;
    EXPECT_EQ(lens, want);
    EXPECT_EQ(got, data);
}

TEST(LaneSocketIo, LongTrainsAreCutToWhatTheStackTakes) {
    LanePair p(AF_INET);
    ASSERT_TRUE(udp_send(p.a, p.b_addr, bytes(16 * 9000), true, 9000));
    EXPECT_EQ(p.drain(9000), std::vector<std::size_t>(16, 9000));
    EXPECT_FALSE(p.a.gso_failed);
}

// A namespace of its own whose loopback carries 1280 bytes: a train of segments larger than the
// path is refused by the stack in both forms, which turns segmentation off for the socket.
TEST(LaneSocketIo, RefusedSegmentationFallsBackForGood) {
    std::optional<LanePair> p;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) return;
        Fd ctl(socket(AF_INET, SOCK_DGRAM, 0));
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        ifr.ifr_mtu = 1280;
        if (ioctl(ctl.get(), SIOCSIFMTU, &ifr) != 0) return;
        ifr.ifr_flags = IFF_UP | IFF_RUNNING;
        if (ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) != 0) return;
        p.emplace(AF_INET);
    });
    t.join();
    if (!p) GTEST_SKIP() << "no network namespaces here";
    ASSERT_EQ(p->a.gso_segments, 64u);
    auto r = udp_send(p->a, p->b_addr, bytes(4200), true, 1400);
    EXPECT_TRUE(p->a.gso_failed);
    EXPECT_EQ(p->a.gso_segments, 1u);
    ASSERT_FALSE(r);  // one datagram per call meets the path's limit itself
    EXPECT_EQ(r.error().os_errno(), EMSGSIZE);
    // Later trains go one datagram per call straight away.
    ASSERT_TRUE(udp_send(p->a, p->b_addr, bytes(2500), true, 1000));
    EXPECT_EQ(p->drain(), (std::vector<std::size_t>{1000, 1000, 500}));
}

int pending_socket_error(int fd) {
    int e = -1;
    socklen_t l = sizeof e;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &l) == 0 ? e : -1;
}

// The system hands the ICMP reports about a datagram sent (which anyone on the path can forge) to
// connected sockets only, and no socket of the transport is connected: a report of any kind about
// the datagrams between a lane of a shared port and its peer, sent to either of them, leaves both
// sending and receiving as before, with no error waiting on either socket.
TEST(LaneSocketIo, IcmpReportsAboutALanesDatagramsNeverReachItsSockets) {
    struct Kind {
        std::uint8_t type, code;
        const char* what;
    };
    const std::vector<Kind> v4{{3, 2, "protocol unreachable"},  {3, 3, "port unreachable"},
                               {3, 4, "fragmentation needed"},  {3, 6, "network unknown"},
                               {3, 7, "host unknown"},          {3, 8, "host isolated"},
                               {3, 9, "network prohibited"},    {3, 10, "host prohibited"},
                               {3, 13, "administratively prohibited"}, {12, 0, "parameter problem"}};
    const std::vector<Kind> v6{{1, 1, "administratively prohibited"}, {1, 4, "port unreachable"},
                               {1, 6, "reject route"},                 {1, 7, "unknown code"},
                               {2, 0, "packet too big"},               {4, 0, "parameter problem"}};
    struct Case {
        SockAddr port, peer;
        const std::vector<Kind>* kinds;
    };
    bool ran = testing_support::in_fresh_netns([&] {
        // The listener's dual-stack port with an IPv4 peer, and either family alone.
        for (const Case& c : {Case{SockAddr::any(AF_INET6, 0), SockAddr::loopback(AF_INET, 0), &v4},
                              Case{SockAddr::loopback(AF_INET, 0), SockAddr::loopback(AF_INET, 0), &v4},
                              Case{SockAddr::loopback(AF_INET6, 0), SockAddr::loopback(AF_INET6, 0), &v6}}) {
            SCOPED_TRACE(c.port.to_string());
            LanePort port = open_lane_port(c.port, 1).value();
            LaneSocket& lane = port.lanes[0];
            LaneSocket peer = open_udp_socket(c.peer).value();
            const SockAddr peer_addr = socket_local_addr(peer.socket.get()).value();
            // The lane's own address as the peer's datagrams name it.
            const SockAddr lane_addr =
                SockAddr::loopback(peer_addr.family(), socket_local_port(lane.socket.get()));
            RecvBatch batch = new_recv_batch(lane.recv_segments, 1500);
            RecvBatch peer_batch = new_recv_batch(peer.recv_segments, 1500);
            for (const Kind& k : *c.kinds) {
                SCOPED_TRACE(k.what);
                ASSERT_TRUE(testing_support::forge_icmp_report(lane_addr, peer_addr, k.type, k.code, 1300));
                ASSERT_TRUE(testing_support::forge_icmp_report(peer_addr, lane_addr, k.type, k.code, 1300));
                ASSERT_TRUE(udp_send(peer, lane_addr, bytes(40, 7), false, 0));
                ASSERT_TRUE(wait_input(lane, 2 * kSec));
                auto got = udp_receive(lane, batch);
                ASSERT_TRUE(got) << got.error().chain_text();
                EXPECT_EQ(*got, 1u);
                auto sent = udp_send(lane, peer_addr, bytes(30, 8), false, 0);
                ASSERT_TRUE(sent) << sent.error().chain_text();
                ASSERT_TRUE(wait_input(peer, 2 * kSec));
                ASSERT_EQ(udp_receive(peer, peer_batch).value_or(0), 1u);
                EXPECT_EQ(peer_batch.meta[0].len, 30u);
                EXPECT_EQ(pending_socket_error(lane.socket.get()), 0);
                EXPECT_EQ(pending_socket_error(peer.socket.get()), 0);
            }
            stop_port_reader(std::move(port.reader));
        }
    });
    if (!ran) GTEST_SKIP() << "no network namespaces here";
}

// Whether the link `name` of this thread's network namespace carries traffic (its carrier is up).
bool link_is_up(const char* name) {
    Fd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    return ::ioctl(ctl.get(), SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING) != 0;
}

// What the system learnt of a path's MTU toward `to` (a socket connected there asks it).
int path_mtu(const SockAddr& to) {
    Fd probe(::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::connect(probe.get(), to.raw(), to.raw_len()) != 0) return -1;
    int mtu = -1;
    socklen_t l = sizeof mtu;
    const bool v4 = to.family() == AF_INET;
    return ::getsockopt(probe.get(), v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU : IPV6_MTU, &mtu, &l) == 0 ? mtu : -1;
}

// A forged "fragmentation needed" (IPv4) or "packet too big" (IPv6) sets the system's path MTU
// toward a host to its least (552 and 1280 bytes), for every program. A lane's socket keeps sending
// full-size datagrams there all the same: it never takes the system's path MTU.
// A send that finds no path (no route, a route marked unreachable, an interface that is down)
// loses that packet alone, for the lane's resends to carry on once the path returns: a link that
// is down for a few seconds must not end the copy.
TEST(LaneSocketIo, ASendThatFindsNoPathLosesThatPacketAlone) {
    bool ran = testing_support::in_fresh_netns([&] {
        ASSERT_EQ(std::system("ip route add unreachable 10.98.0.0/16 && ip link add ostnd type veth peer name ostne && "
                              "ip addr add 10.97.0.1/24 dev ostnd && ip link set ostnd up && ip link set ostne up && "
                              "ip route add 10.96.0.0/16 dev ostnd && ip link set ostnd down"),
                  0);
        LaneSocket v4 = open_udp_socket(SockAddr::any(AF_INET, 0)).value();
        LaneSocket v6 = open_udp_socket(SockAddr::any(AF_INET6, 0)).value();
        struct Case {
            const char* what;
            LaneSocket* socket;
            const char* to;
        } cases[] = {
            {"no route", &v4, "10.99.0.1:9"},
            {"an unreachable route", &v4, "10.98.0.1:9"},
            {"a route through an interface that is down", &v4, "10.96.0.1:9"},
            {"no IPv6 route", &v6, "[fd99::1]:9"},
        };
        for (const auto& c : cases) {
            const SockAddr to = SockAddr::parse(c.to).value();
            auto one = udp_send(*c.socket, to, bytes(100), false, 0);
            EXPECT_TRUE(one) << c.what << ": " << one.error().chain_text();
            auto train = udp_send(*c.socket, to, bytes(1000), true, 100);
            EXPECT_TRUE(train) << c.what << ": " << train.error().chain_text();
        }
    });
    if (!ran) GTEST_SKIP() << "no network namespaces here";
}

TEST(LaneSocketIo, AForgedPathMtuLimitsNoSend) {
    bool ran = testing_support::in_fresh_netns([&] {
        // A link whose far end answers nothing: what goes there leaves through the interface.
        ASSERT_EQ(std::system("ip link add ostpa type veth peer name ostpb && ip link set ostpa up && "
                              "ip link set ostpb up && ip addr add 10.201.0.1/24 dev ostpa && "
                              "ip -6 addr add fd79::1/64 dev ostpa nodad"),
                  0);
        // The carrier comes up a moment later, and that change drops what the system learnt of
        // the link's paths: the reports are forged once it is up, and again until one has taken.
        for (int i = 0; i < 1000 && !(link_is_up("ostpa") && link_is_up("ostpb")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(link_is_up("ostpa") && link_is_up("ostpb"));
        struct Case {
            const char *local, *far;
            std::uint8_t type, code;
            std::size_t full;
            int least;
        };
        for (const Case& c : {Case{"10.201.0.1:0", "10.201.0.2:9", 3, 4, 1472, 552},
                              Case{"[fd79::1]:0", "[fd79::2]:9", 2, 0, 1452, 1280}}) {
            SCOPED_TRACE(c.far);
            LaneSocket lane = open_udp_socket(*SockAddr::parse(c.local)).value();
            const SockAddr from = socket_local_addr(lane.socket.get()).value(), to = *SockAddr::parse(c.far);
            ASSERT_TRUE(udp_send(lane, to, bytes(c.full), false, 0));
            // The report took: the system's own path MTU toward the host is now its least.
            for (int i = 0; i < 100 && path_mtu(to) != c.least; ++i) {
                ASSERT_TRUE(testing_support::forge_icmp_report(from, to, c.type, c.code,
                                                               static_cast<std::uint32_t>(c.least)));
                for (int j = 0; j < 10 && path_mtu(to) != c.least; ++j)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_EQ(path_mtu(to), c.least);
            auto r = udp_send(lane, to, bytes(c.full), false, 0);
            EXPECT_TRUE(r) << r.error().chain_text();
            // A segmented train of full-size datagrams too.
            r = udp_send(lane, to, bytes(3 * c.full), true, c.full);
            EXPECT_TRUE(r) << r.error().chain_text();
            EXPECT_FALSE(lane.gso_failed);
        }
    });
    if (!ran) GTEST_SKIP() << "no network namespaces here";
}

TEST(LaneSocketIo, TooLargeSingleDatagramFailsWithTheSystemError) {
    LanePair p(AF_INET);
    auto r = udp_send(p.a, p.b_addr, bytes(70000), false, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_errno(), EMSGSIZE);
    EXPECT_EQ(r.error().chain_text().rfind("UDP send to " + p.b_addr.to_string() + " failed", 0), 0u);
}

TEST(LaneSocketIo, OversizeDatagramIsDroppedAloneAndCounted) {
    LanePair p(AF_INET6);
    for (std::size_t n : {300u, 5000u, 400u, 6000u, 500u}) ASSERT_TRUE(udp_send(p.a, p.b_addr, bytes(n), false, 0));
    EXPECT_EQ(p.drain(1500), (std::vector<std::size_t>{300, 400, 500}));
    EXPECT_EQ(p.b.oversize_drops, 2u);
}

TEST(LaneSocketIo, ReceiveNeverBlocksAndLeavesTheRestForLater) {
    LanePair p(AF_INET);
    RecvBatch b = new_recv_batch(1, 2000000);  // one buffer
    EXPECT_EQ(udp_receive(p.b, b).value(), 0u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(udp_send(p.a, p.b_addr, bytes(10), false, 0));
    ASSERT_TRUE(wait_input(p.b, kSec));
    EXPECT_EQ(udp_receive(p.b, b).value(), 1u);
    EXPECT_EQ(p.drain().size(), 2u);
}

TEST(LaneSocketIo, PendingDatagramComesFirstAndIsCut) {
    LanePair p(AF_INET);
    p.b.pending.push_back(Datagram::of(bytes(3000, 9), *SockAddr::parse("10.0.0.1:5")));
    RecvBatch b = new_recv_batch(1, 1500);
    EXPECT_TRUE(wait_input(p.b, Duration{}));
    ASSERT_EQ(udp_receive(p.b, b).value(), 1u);
    EXPECT_EQ(b.meta[0].len, 1500u);
    EXPECT_EQ(b.meta[0].from.to_string(), "10.0.0.1:5");
    EXPECT_TRUE(p.b.pending.empty());
}

// A packet of `type` with `n` bytes in all (header and tag included), as a lane sends it.
std::vector<std::uint8_t> packet(PacketType type, std::size_t n, std::uint8_t version = kProtocolVersion) {
    std::vector<std::uint8_t> d(n, 0x5a);
    if (n >= kHeaderLen) write_packet_header(make_header(7, 1, type), d);
    if (!d.empty()) d[0] = static_cast<std::uint8_t>((version << 4) | (d[0] & 0x0F));
    return d;
}

TEST(InputLook, OnlyAReceiveThatBroughtDataStartsALook) {
    using P = PacketType;
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> got;
        std::size_t filled;
        bool look;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, 0, false},
        {"one small acknowledgement", {packet(P::Ack, 74)}, 1, false},
        {"an acknowledgement as large as the path", {packet(P::Ack, 1472)}, 1, false},
        {"acknowledgements, control and a path check",
         {packet(P::Ack, 74), packet(P::Control, 900), packet(P::PathCheck, 60)},
         3,
         false},
        {"a hello", {packet(P::Hello, 1200)}, 1, false},
        {"one full data packet", {packet(P::Data, 1472)}, 1, true},
        {"a small file's data packet", {packet(P::Data, 60)}, 1, true},
        {"a coalesced train of data", {packet(P::Data, 64000)}, 1, true},
        {"data after acknowledgements", {packet(P::Ack, 74), packet(P::Ack, 74), packet(P::Data, 1472)}, 3, true},
        {"data beyond what was filled", {packet(P::Ack, 74), packet(P::Data, 1472)}, 1, false},
        {"data of another version", {packet(P::Data, 1472, kProtocolVersion + 1)}, 1, false},
        {"a data type byte shorter than a header", {packet(P::Data, kHeaderLen - 1)}, 1, false},
    };
    for (const Case& c : cases) {
        RecvBatch b = new_recv_batch(1, 65536);
        for (std::size_t i = 0; i < c.got.size(); ++i) {
            std::copy(c.got[i].begin(), c.got[i].end(), b.buffers[i].begin());
            b.meta[i].len = c.got[i].size();
            b.meta[i].stride = c.got[i].size() > 1472 ? 1472 : c.got[i].size();
        }
        EXPECT_EQ(brings_data(b, c.filled), c.look) << c.what;
    }
}

// The lane's own socket starts its look from what udp_receive brought.
TEST(InputLook, ALaneSocketLooksAfterDataAlone) {
    LanePair p(AF_INET);
    RecvBatch b = new_recv_batch(p.b.recv_segments, 1500);
    ASSERT_TRUE(udp_send(p.a, p.b_addr, packet(PacketType::Ack, 74), false, 0));
    ASSERT_TRUE(wait_input(p.b, 5 * kSec));
    ASSERT_EQ(udp_receive(p.b, b).value(), 1u);
    EXPECT_EQ(p.b.last_data, MonoTime{});
    ASSERT_TRUE(udp_send(p.a, p.b_addr, packet(PacketType::Data, 1400), false, 0));
    ASSERT_TRUE(wait_input(p.b, 5 * kSec));
    ASSERT_EQ(udp_receive(p.b, b).value(), 1u);
    EXPECT_NE(p.b.last_data, MonoTime{});
}

TEST(LaneSocketIo, IPv4PeerReachedFromDualStackSocket) {
    LaneSocket a = open_udp_socket(SockAddr::any(AF_INET6, 0)).value();
    LanePair p(AF_INET);
    ASSERT_TRUE(udp_send(a, p.b_addr, bytes(77), false, 0));
    EXPECT_EQ(p.drain(), std::vector<std::size_t>{77});
}

TEST(LaneSocketIo, BindFailureNamesTheAddress) {
    LaneSocket a = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    auto taken = socket_local_addr(a.socket.get()).value();
    auto r = open_udp_socket(taken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text().rfind("cannot bind UDP " + taken.to_string(), 0), 0u);
}

TEST(ConnectTcp, ConnectsWithReceiveTimeoutOrNamesTheAddress) {
    Fd l(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto any = SockAddr::loopback(AF_INET6, 0);
    ASSERT_EQ(::bind(l.get(), any.raw(), any.raw_len()), 0);
    ASSERT_EQ(::listen(l.get(), 1), 0);
    auto addr = socket_local_addr(l.get()).value();
    auto c = connect_tcp(addr);
    ASSERT_TRUE(c) << c.error().chain_text();
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(::getsockopt(c->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 30);
    l.reset();
    auto refused = connect_tcp(addr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text().rfind("cannot connect TCP " + addr.to_string() + ": ", 0), 0u);
    EXPECT_EQ(refused.error().os_errno(), ECONNREFUSED);
}

LaneSocket queue_lane(QueueTx<Datagram>& tx, QueueRx<std::vector<std::uint8_t>>& pool) {
    LaneSocket s;
    auto [qtx, qrx] = bounded_queue<Datagram>(4);
    auto [ptx, prx] = bounded_queue<std::vector<std::uint8_t>>(4);
    s.queue = std::make_unique<LaneQueue>();
    s.queue->queue_rx = std::move(qrx);
    s.queue->pool_tx = std::move(ptx);
    tx = std::move(qtx);
    pool = std::move(prx);
    return s;
}

TEST(LaneQueueIo, StashThenQueueFillInArrivalOrderAndBuffersReturn) {
    QueueTx<Datagram> tx;
    QueueRx<std::vector<std::uint8_t>> pool;
    LaneSocket s = queue_lane(tx, pool);
    for (std::size_t n : {1u, 2u, 3u, 4u}) ASSERT_EQ(tx.try_push(Datagram::of(bytes(n), {})), BoundedQueue<Datagram>::Push::Ok);
    EXPECT_EQ(tx.try_push(Datagram::of(bytes(5), {})), BoundedQueue<Datagram>::Push::Full);
    EXPECT_TRUE(wait_lane_queue(s, Duration{}));  // takes the first into the stash
    RecvBatch b = new_recv_batch(1, 100);
    ASSERT_EQ(udp_receive(s, b).value(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(b.meta[i].len, i + 1);
    EXPECT_EQ(pool.size(), 4u);
    EXPECT_EQ(pool.try_pop()->size(), 100u);
}

TEST(LaneQueueIo, WaitEndsOnTimeoutAndWhenTheReaderIsGone) {
    QueueTx<Datagram> tx;
    QueueRx<std::vector<std::uint8_t>> pool;
    LaneSocket s = queue_lane(tx, pool);
    auto t0 = now_ns();
    EXPECT_FALSE(wait_lane_queue(s, 20 * kMs));
    EXPECT_GE(now_ns() - t0, 20'000'000u);
    std::thread t([&] { tx.reset(); });
    EXPECT_FALSE(wait_lane_queue(s, 60 * kSec));  // returns once the sender is gone
    t.join();
}

}  // namespace
}  // namespace ostrand
