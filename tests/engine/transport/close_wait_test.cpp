#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/transport/close_wait.hpp"
#include "platform/random.hpp"

namespace ostrand {
namespace {

struct Lanes {
    Key32 master;
    std::optional<Conn> a, b;
    Lanes() {
        random_bytes(master.span());
        LaneSocket x = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
        LaneSocket y = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
        auto xa = socket_local_addr(x.socket.get()).value();
        auto ya = socket_local_addr(y.socket.get()).value();
        a.emplace(new_conn(std::move(x), ya, 5, true, master, 1472));
        b.emplace(new_conn(std::move(y), xa, 5, false, master, 1472));
    }
};

// Counts what reaches the peer's socket without answering.
std::size_t count_datagrams(Conn& c) {
    RecvBatch b = new_recv_batch(1, 2000);
    std::size_t n = 0;
    while (auto got = udp_receive(c.socket, b)) {
        if (*got == 0) break;
        n += *got;
    }
    return n;
}

TEST(CloseWait, SilentPeerBoundsTheWaitAndTheResends) {
    Lanes l;
    auto t0 = MonoClock::now();
    send_error_and_wait(*l.a, "disk full");
    auto took = MonoClock::now() - t0;
    EXPECT_GE(took, kCloseWait);
    EXPECT_LT(took, kCloseWait + kSec);  // bounded: passes are at most 20 ms apart
    EXPECT_TRUE(l.a->closing);
    EXPECT_LE(l.a->resend_interval, kCloseResend);
    std::size_t sends = count_datagrams(*l.b);
    EXPECT_GE(sends, 1u);
    EXPECT_LE(sends, 4u);
}

TEST(CloseWait, AcknowledgedErrorEndsTheWaitEarlyAndQueuedMessagesGoFirst) {
    Lanes l;
    queue_msg(*l.a, Msg{msg::Pace{7}});
    std::atomic<bool> stop{false};
    std::vector<Msg> seen;
    std::thread peer([&] {
        RecvBatch b = new_recv_batch(1, 2000);
        std::vector<std::uint64_t> sent;
        while (!stop) {
            if (wait_input(l.b->socket, 20 * kMs)) {
                auto n = udp_receive(l.b->socket, b).value();
                for (std::size_t i = 0; i < n; ++i) {
                    std::span<std::uint8_t> d(b.buffers[i].data(), b.meta[i].len);
                    auto h = parse_packet_header(d);
                    auto len = open_with_epoch_key(l.b->recv_keys, h->number, d);
                    ASSERT_TRUE(len);
                    auto r = decode_control_packet(*l.b, d.subspan(kHeaderLen, *len));
                    if (r.msg) seen.push_back(*r.msg);
                }
            }
            (void)flush_control(*l.b, MonoClock::now(), sent);
        }
    });
    // Two round trips to a thread that a loaded machine may not run for a while: a long bound, which
    // the acknowledgement cuts short.
    send_error_and_wait(*l.a, "cannot write /home/me/secret/file.bin: disk full", 20 * kSec);
    stop = true;
    peer.join();
    // It returned because the error was acknowledged, not because the time ran out.
    EXPECT_FALSE(l.a->in_flight);
    EXPECT_TRUE(l.a->control_queue.empty());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], Msg(msg::Pace{7}));
    ASSERT_TRUE(std::holds_alternative<msg::Error>(seen[1]));
    // The text crossed tidied: no folder names.
    EXPECT_EQ(std::get<msg::Error>(seen[1]).msg.find("/home/me"), std::string::npos);
}

TEST(CloseWait, PeerMessagesAreNeitherTakenNorAcknowledged) {
    Lanes l;
    queue_msg(*l.b, Msg{msg::Error{"their failure"}});
    std::vector<std::uint64_t> sent;
    ASSERT_TRUE(flush_control(*l.b, MonoClock::now(), sent));
    // Junk for another lane and a short datagram are skipped too.
    std::vector<std::uint8_t> junk(40, 0x35);
    ASSERT_TRUE(udp_send(l.b->socket, l.b->peer, junk, false, 0));
    ASSERT_TRUE(udp_send(l.b->socket, l.b->peer, std::vector<std::uint8_t>(3), false, 0));
    send_error_and_wait(*l.a, "mine");
    EXPECT_EQ(l.a->peer_control_seq, 0u);
    EXPECT_FALSE(l.a->ack_owed);
    EXPECT_EQ(l.a->rejected_packets, 0u);
}

}  // namespace
}  // namespace ostrand
