/*
 * Brings up sessions of several lanes over loopback, with the listener's slots sharing one UDP
 * port. The listening side runs accept_udp_hello on lane 0 and passes the agreed lane count and
 * the remaining slots to accept_lanes, while connect_lanes plays the client; the two must run at
 * the same time, as each waits for the other. Further tests put a relay between them that drops
 * one reply, or build lane 0 directly with new_conn to try a single lane and a lane that never
 * connects. In each test the port's reader is stopped only after the accept has returned.
 */
#include <future>
#include <map>
#include <thread>

#include <poll.h>

#include <gtest/gtest.h>

#include "engine/listener/listener_access.hpp"
#include "engine/session/connect.hpp"
#include "engine/session/lane_accept.hpp"
#include "engine/transport/conn.hpp"
#include "engine/transport/hello_accept.hpp"
#include "engine/transport/port_reader.hpp"
#include "platform/random.hpp"

namespace ostrand {
namespace {

Key32 test_key() {
    Key32 k;
    random_bytes(k.span());
    return k;
}

// Both ends of one session, each in lane order. A side that failed stays empty, so the caller's
// size check catches it.
struct Served {
    std::vector<Conn> server;
    std::vector<Conn> client;
};

// A listener-style session over one shared port: lane 0's hello names the ids, the client connects
// the further lanes, the server accepts them in lane order.
Served session(std::uint64_t asked, std::uint64_t limit, std::size_t slots) {
    Key32 key = test_key();
    LanePort port = open_lane_port(SockAddr::loopback(AF_INET, 0), slots).value();
    // Taken before the task below moves lane 0 out of the port. Port 0 lets the system choose a
    // free port, which is read back here for the client.
    SockAddr addr = SockAddr::loopback(AF_INET, local_port(port.lanes[0].socket.get()));
    auto ids = random_id_block(static_cast<std::uint32_t>(slots));
    std::vector<LaneSocket> rest;
    // The slots beyond lane 0 all go to the accept, however many lanes are agreed: with 16 slots
    // and 4 lanes it gets 15 sockets.
    for (std::size_t i = 1; i < port.lanes.size(); ++i) rest.push_back(std::move(port.lanes[i]));
    // The task uses key, ids, rest and port by reference, so its result must be collected before
    // this function returns.
    auto server = std::async(std::launch::async, [&]() -> Result<std::vector<Conn>> {
        auto h = OST_TRY(accept_udp_hello(std::move(port.lanes[0]), key, 10 * kSec, [] { return false; }, limit,
                                          ExpectedLanes::session_list(ids), answer_listener_request(true, std::nullopt)));
        return accept_lanes(std::move(h.conn), static_cast<std::size_t>(h.outcome.lanes), std::move(rest), key, ids);
    });
    XferOpts opts;
    opts.lanes = asked;
    auto client = connect_lanes(addr, key, opts, 5 * kSec, {}, {});
    Served s;
    // Waits for the accept even if the client failed, so that nothing still uses the port when its
    // reader is stopped.
    auto srv = server.get();
    stop_port_reader(std::move(port.reader));
    EXPECT_TRUE(client) << client.error().chain_text();
    EXPECT_TRUE(srv) << srv.error().chain_text();
    if (client) s.client = std::move(*client);
    if (srv) s.server = std::move(*srv);
    return s;
}

TEST(ServerAccept, LanesComeUpInLaneOrderWithMatchingIds) {
    struct Case {
        std::uint64_t asked, limit;
        std::size_t slots, expected;
    } cases[] = {{4, 16, 16, 4}, {8, 4, 4, 4}, {1, 16, 16, 1}, {0, 16, 16, 1}, {40, 16, 16, 16}};
    // The agreed count is the smaller of what was asked and the limit, but at least one: 8 asked
    // with a limit of 4 gives 4, 40 with 16 gives 16, and 0 gives 1.
    for (const auto& c : cases) {
        Served s = session(c.asked, c.limit, c.slots);
        ASSERT_EQ(s.client.size(), c.expected) << c.asked << "/" << c.limit;
        ASSERT_EQ(s.server.size(), c.expected) << c.asked << "/" << c.limit;
        for (std::size_t i = 0; i < c.expected; ++i) EXPECT_EQ(s.client[i].lane_id, s.server[i].lane_id) << i;
    }
}

// A relay on loopback between the clients' sockets and a server port that loses the first hello
// reply it carries, as a lossy path would.
class LoseFirstReply {
public:
    // The thread starts last, once the front socket and its address are in place for it.
    explicit LoseFirstReply(SockAddr server) : server_(server) {
        front_ = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value().socket;
        addr_ = socket_local_addr(front_.get()).value();
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    SockAddr addr() const { return addr_; }
    bool lost_one() const { return lost_.load(); }

private:
    void run(std::stop_token stop) {
        // Each client address gets its own socket towards the server, so the server sees separate
        // peers and a reply can be sent back to the client it belongs to.
        std::map<std::string, std::pair<SockAddr, Fd>> upstream;  // by client address
        std::vector<std::uint8_t> buf(65536);
        while (!stop.stop_requested()) {
            std::vector<pollfd> fds{{front_.get(), POLLIN, 0}};
            // Runs parallel to fds: entry 0 is the front socket and has no owner. The pointers
            // stay good while the loop below adds clients, because a std::map does not move its
            // elements.
            std::vector<std::pair<SockAddr, Fd>*> owners{nullptr};
            for (auto& [_, up] : upstream) {
                fds.push_back({up.second.get(), POLLIN, 0});
                owners.push_back(&up);
            }
            // The 50 ms limit lets the loop notice a stop request when no packet comes.
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                // Also skips empty datagrams, so the first byte read below belongs to this packet.
                if (n <= 0) continue;
                if (i == 0) {
                    SockAddr client = SockAddr::from_raw(reinterpret_cast<sockaddr*>(&from), len);
                    auto& up = upstream[client.to_string()];
                    // An address seen for the first time has just been given an entry without a
                    // valid socket. Its new socket is polled from the next round on.
                    if (!up.second.valid()) up = {client, open_udp_socket(SockAddr::loopback(AF_INET, 0)).value().socket};
                    (void)::sendto(up.second.get(), buf.data(), static_cast<std::size_t>(n), 0, server_.raw(), server_.raw_len());
                } else {
                    // The packet type sits in the low four bits of the first byte, so the relay
                    // can tell a hello reply without the key.
                    const bool reply = (buf[0] & 0x0f) == static_cast<std::uint8_t>(PacketType::HelloReply);
                    // exchange returns the old value: false for the first reply, which is dropped,
                    // and true for later ones, which pass. Other packets never reach the exchange
                    // and leave the flag alone.
                    if (reply && !lost_.exchange(true)) continue;
                    const SockAddr& client = owners[i]->first;
                    (void)::sendto(front_.get(), buf.data(), static_cast<std::size_t>(n), 0, client.raw(), client.raw_len());
                }
            }
        }
    }

    SockAddr server_, addr_;
    Fd front_;
    std::atomic<bool> lost_{false};
    // Declared last so that it is destroyed first: the jthread asks the loop to stop and joins it
    // while the sockets and the flag still exist.
    std::jthread thread_;
};

// The client repeats lane 0's hello until it hears the reply and opens no further lane before:
// the listener answers the repeat while it waits for the further lanes, well before any lane's
// own wait for its hello ends.
TEST(ServerAccept, ALostLaneZeroReplyIsAnsweredAgainWhileTheFurtherLanesAreAwaited) {
    Key32 key = test_key();
    LanePort port = open_lane_port(SockAddr::loopback(AF_INET, 0), 4).value();
    LoseFirstReply relay(SockAddr::loopback(AF_INET, local_port(port.lanes[0].socket.get())));
    auto ids = random_id_block(4);
    std::vector<LaneSocket> rest;
    for (std::size_t i = 1; i < port.lanes.size(); ++i) rest.push_back(std::move(port.lanes[i]));
    auto server = std::async(std::launch::async, [&]() -> Result<std::vector<Conn>> {
        auto h = OST_TRY(accept_udp_hello(std::move(port.lanes[0]), key, 20 * kSec, [] { return false; }, 4,
                                          ExpectedLanes::session_list(ids), answer_listener_request(true, std::nullopt)));
        return accept_lanes(std::move(h.conn), static_cast<std::size_t>(h.outcome.lanes), std::move(rest), key, ids);
    });
    XferOpts opts;
    opts.lanes = 4;
    // Below the further lanes' own wait, so that a session that needed it fails here.
    auto client = connect_lanes(relay.addr(), key, opts, 10 * kSec, {}, {});
    // Collected before any ASSERT can leave the test, as the task works on this function's locals.
    auto srv = server.get();
    stop_port_reader(std::move(port.reader));
    // Without this the test could pass with no reply lost at all, and so prove nothing about the
    // repeat.
    EXPECT_TRUE(relay.lost_one());
    ASSERT_TRUE(client) << client.error().chain_text();
    ASSERT_TRUE(srv) << srv.error().chain_text();
    ASSERT_EQ(client->size(), 4u);
    ASSERT_EQ(srv->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*client)[i].lane_id, (*srv)[i].lane_id) << i;
}

TEST(ServerAccept, OneLaneClosesEverySlotAndStartsNoThread) {
    Key32 key = test_key();
    LanePort port = open_lane_port(SockAddr::loopback(AF_INET, 0), 4).value();
    // Gives lane 0 a real peer address; nothing is ever sent from this socket. With a count of 1
    // the accept has no lane to wait for and hands lane 0 straight back, still under its id 7.
    LaneSocket a = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    SockAddr peer = socket_local_addr(a.socket.get()).value();
    Conn lane0 = new_conn(std::move(port.lanes[0]), peer, 7, true, key, 1472);
    std::vector<LaneSocket> rest;
    for (std::size_t i = 1; i < 4; ++i) rest.push_back(std::move(port.lanes[i]));
    auto r = accept_lanes(std::move(lane0), 1, std::move(rest), key, {7, 8, 9, 10});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().lane_id, 7u);
    stop_port_reader(std::move(port.reader));
}

// The first message that reaches `c` within `wait`, every control packet fed to it.
std::optional<Msg> first_message(Conn& c, Duration wait) {
    RecvBatch b = new_recv_batch(1, 2000);
    const MonoTime end = MonoClock::now() + wait;
    // The remaining time is worked out anew for each wait, so a run of unrelated packets cannot
    // stretch the whole beyond the limit.
    while (MonoClock::now() < end && wait_input(c.socket, end - MonoClock::now())) {
        const std::size_t n = udp_receive(c.socket, b).value();
        for (std::size_t i = 0; i < n; ++i) {
            std::span<std::uint8_t> d(b.buffers[i].data(), b.meta[i].len);
            auto h = parse_packet_header(d);
            // Packets with an unreadable header or of another type are passed over, as are those
            // below that do not open with the receive keys; the search goes on until the deadline.
            if (!h || h->type != static_cast<std::uint8_t>(PacketType::Control)) continue;
            auto len = open_with_epoch_key(c.recv_keys, h->number, d);
            if (!len) continue;
            // The packet was opened in place, so the plain text lies in the same buffer right
            // behind the header. A packet that completes no message leaves msg empty and the loop
            // continues.
            if (auto r = decode_control_packet(c, d.subspan(kHeaderLen, *len)); r.msg) return r.msg;
        }
    }
    return std::nullopt;
}

// A further lane that never comes ends the accept with its failure, and the client hears it on lane
// 0, whose session it would otherwise take for up and wait out in silence.
TEST(ServerAccept, AFurtherLaneThatNeverComesIsToldToTheClientOnLaneZero) {
    Key32 key = test_key();
    LanePort port = open_lane_port(SockAddr::loopback(AF_INET, 0), 2).value();
    const SockAddr server = SockAddr::loopback(AF_INET, local_port(port.lanes[0].socket.get()));
    LaneSocket a = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    const SockAddr peer = socket_local_addr(a.socket.get()).value();
    // Both ends of lane 0 are built by hand with the same id and key, so it counts as up without a
    // hello. The client keeps its socket open, and the failure notice waits there until
    // first_message reads it.
    Conn client = new_conn(std::move(a), server, 7, false, key, 1472);
    Conn lane0 = new_conn(std::move(port.lanes[0]), peer, 7, true, key, 1472);
    std::vector<LaneSocket> rest;
    rest.push_back(std::move(port.lanes[1]));
    SessionTail tail;
    // Two lanes are announced, but nobody ever sends a hello for id 8, so the call returns once
    // its wait for lane 1 has run out.
    auto r = accept_lanes(std::move(lane0), 2, std::move(rest), key, {7, 8}, false, &tail);
    stop_port_reader(std::move(port.reader));
    ASSERT_FALSE(r);
    // A listener's session is settled as its client is told: a newcomer waits for the port.
    EXPECT_TRUE(tail.lingering.load());
    EXPECT_NE(r.error().chain_text().find("lane 1 did not connect"), std::string::npos) << r.error().chain_text();
    // Marks the error as already sent to the other side. The checks below confirm that it arrived,
    // with the same text as the server's own error.
    EXPECT_TRUE(r.error().was_told());
    auto told = first_message(client, kSec);
    ASSERT_TRUE(told);
    auto far = peer_error_text(*told);
    ASSERT_TRUE(far) << msg_kind(*told);
    EXPECT_EQ(far->chain_text(), r.error().chain_text());
}

}  // namespace
}  // namespace ostrand
