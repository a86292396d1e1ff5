#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "engine/transport/busy_answer.hpp"
#include "engine/transport/hello.hpp"
#include "engine/transport/hello_accept.hpp"
#include "engine/transport/hello_client.hpp"
#include "engine/transport/port_reader.hpp"
#include "engine/transport/seen_nonces.hpp"
#include "platform/build_version.hpp"
#include "platform/random.hpp"

namespace ostrand {
namespace {

Key32 key_of(std::uint8_t v) {
    Key32 k;
    for (auto& b : k.span()) b = v;
    return k;
}

// A one-lane client's first hello under `key` and a fresh `nonce`, sealed with its time now.
std::vector<std::uint8_t> first_hello(const Key32& key, std::array<std::uint8_t, kNonceLen>& nonce,
                                      std::uint64_t number = 0) {
    random_bytes(nonce);
    std::vector<std::uint8_t> d(kHelloFallbackSize);
    ClientHelloFields f;
    f.lanes = 1;
    f.time = SeenNonces::now_unix_s();
    PacketKey k = derive_hello_keys(key, nonce);
    EXPECT_TRUE(build_hello_datagram(d, make_header(number, 77, PacketType::Hello, 0), nonce, client_hello_json(f), k));
    return d;
}

TEST(HelloSchedule, SizesPerAttempt) {
    auto v4 = *SockAddr::parse("10.0.0.1:1");
    auto v6 = *SockAddr::parse("[fd00::1]:1");
    struct Case { std::uint64_t mtu; SockAddr peer; std::vector<std::size_t> sizes; };
    for (const auto& c : {Case{1280, v4, {1252, 1252, 1252}},
                          Case{1281, v4, {1253, 1253, 1253, 1252, 1252, 1252, 1253}},
                          Case{0, v6, {1452, 1452, 1452, 1252, 1252, 1252, 1452}},
                          Case{0, v4, {1472, 1472, 1472, 1252, 1252, 1252}},
                          Case{0, v4.as_v6_mapped(), {1472}}, Case{20, v4, {0, 0}}}) {
        HelloSchedule s(c.mtu, c.peer);
        for (std::size_t k = 0; k < c.sizes.size(); ++k) EXPECT_EQ(s.attempt(k), std::vector<std::size_t>{c.sizes[k]}) << c.mtu << " " << k;
    }
    HelloSchedule s(0, v4);
    s.lower_ceiling(1472);
    for (std::uint64_t k = 0; k < 6; ++k) EXPECT_EQ(s.attempt(k), std::vector<std::size_t>{1252});
}

struct Endpoints {
    LaneSocket client, server;
    SockAddr server_addr, client_addr;
    explicit Endpoints(int family = AF_INET) {
        client = open_udp_socket(SockAddr::any(family, 0)).value();
        server = open_udp_socket(SockAddr::loopback(family, 0)).value();
        server_addr = socket_local_addr(server.socket.get()).value();
        client_addr = SockAddr::loopback(family, socket_local_port(client.socket.get()));
    }
};

HelloAnswerer no_answer() { return [](const HelloBody&) { return HelloAnswer{}; }; }
StopTest never() { return [] { return false; }; }

// Both ends exchange one control message each way. A client whose window ran out before the
// reply came (a loaded machine) has sent its hello again, and a first lane's proof and its
// confirmation come first: such packets are passed over.
void exchange(Conn& a, Conn& b) {
    auto deliver = [](Conn& from, Conn& to, Msg m) {
        queue_msg(from, m);
        std::vector<std::uint64_t> sent;
        ASSERT_TRUE(flush_control(from, MonoClock::now(), sent));
        RecvBatch batch = new_recv_batch(1, 2000);
        std::optional<std::size_t> found;
        const std::uint64_t give_up = now_ns() + 20'000'000'000;
        while (!found && now_ns() < give_up) {
            if (!wait_input(to.socket, kSec)) continue;
            const std::size_t got = udp_receive(to.socket, batch).value();
            for (std::size_t i = 0; i < got && !found; ++i) {
                const std::span<const std::uint8_t> d(batch.buffers[i].data(), batch.meta[i].len);
                auto h = parse_packet_header(d);
                if (h && h->type != static_cast<std::uint8_t>(PacketType::Hello) &&
                    !is_session_proof(to.recv_keys, to.lane_id, d))
                    found = i;
            }
        }
        ASSERT_TRUE(found);
        std::span<std::uint8_t> d(batch.buffers[*found].data(), batch.meta[*found].len);
        auto h = parse_packet_header(d).value();
        EXPECT_EQ(h.lane, to.lane_id);
        auto len = open_with_epoch_key(to.recv_keys, h.number, d);
        ASSERT_TRUE(len);
        auto r = decode_control_packet(to, d.subspan(kHeaderLen, *len));
        ASSERT_TRUE(r.msg);
        EXPECT_EQ(*r.msg, m);
    };
    deliver(a, b, Msg{msg::Pace{11}});
    deliver(b, a, Msg{msg::Pace{22}});
}

TEST(Hello, FirstHelloToASessionListGrantsIdsAndOpensTheLane) {
    set_client_name("ostrand-cli/9.9.9 (linux; x86_64)");
    for (int family : {AF_INET, AF_INET6}) {
        Endpoints e(family);
        Key32 key = key_of(7);
        auto srv = std::async(std::launch::async, [&] {
            return accept_udp_hello(std::move(e.server), key, 5 * kSec, never(), 16,
                                    ExpectedLanes::session_list({400, 401, 402, 403}),
                                    [](const HelloBody& b) {
                                        EXPECT_EQ(b.want, std::vector<std::string>{"isos/a.iso"});
                                        return HelloAnswer{std::nullopt, true, false};
                                    });
        });
        HelloRequest req{{"isos/a.iso"}, 1000, std::nullopt};
        auto cl = udp_hello(std::move(e.client), e.server_addr, key, 0, 5 * kSec, 8, true, 123456, req);
        auto sv = srv.get();
        ASSERT_TRUE(cl) << cl.error().chain_text();
        ASSERT_TRUE(sv) << sv.error().chain_text();
        std::size_t full = family == AF_INET ? 1472 : 1452;
        EXPECT_EQ(cl->conn.datagram_size, full);
        EXPECT_EQ(sv->conn.datagram_size, full);
        EXPECT_EQ(cl->conn.lane_id, 400u);
        EXPECT_EQ(sv->conn.lane_id, 400u);
        EXPECT_EQ(cl->outcome.ids, (std::vector<std::uint32_t>{400, 401, 402, 403}));
        EXPECT_EQ(cl->outcome.lanes, 4u);
        EXPECT_TRUE(cl->outcome.pull);
        EXPECT_EQ(sv->outcome.lanes, 4u);
        EXPECT_EQ(sv->outcome.max, 1000u);
        EXPECT_EQ(sv->outcome.want, std::vector<std::string>{"isos/a.iso"});
        EXPECT_EQ(sv->outcome.client, std::optional<std::string>("ostrand-cli/9.9.9 (linux; x86_64)"));
        EXPECT_EQ(cl->conn.peer_features, hello_features());
        EXPECT_EQ(sv->conn.peer_features, hello_features());
        exchange(cl->conn, sv->conn);
    }
}

TEST(Hello, LaneCountsFollowTheAskAndTheLimit) {
    struct Case { std::uint64_t asked, limit; std::size_t ids; std::uint64_t want; };
    for (auto c : {Case{0, 16, 4, 1}, Case{8, 16, 4, 4}, Case{3, 2, 4, 2}, Case{8, 16, 1, 1}}) {
        Endpoints e;
        Key32 key = key_of(1);
        std::vector<std::uint32_t> ids;
        for (std::uint32_t i = 0; i < c.ids; ++i) ids.push_back(80 + i);
        auto srv = std::async(std::launch::async, [&] {
            return accept_udp_hello(std::move(e.server), key, 5 * kSec, never(), c.limit,
                                    ExpectedLanes::session_list(ids), no_answer());
        });
        auto cl = udp_hello(std::move(e.client), e.server_addr, key, 0, 5 * kSec, c.asked, true, 1, {});
        auto sv = srv.get();
        ASSERT_TRUE(cl && sv);
        EXPECT_EQ(sv->outcome.lanes, c.want) << c.asked;
        EXPECT_EQ(cl->outcome.lanes, c.want) << c.asked;
    }
}

// A refusal reaches its client cut and cleaned, and ends nothing on the listener's side: the wait
// goes on for the proofs of other clients' hellos.
TEST(Hello, RefusalTextIsCutAndCleanedAndEndsNoWait) {
    Endpoints e;
    Key32 key = key_of(2);
    std::string reason = "bad\x1b[31m" + std::string(200, 'r');
    std::optional<std::string> asked_to;
    auto srv = std::async(std::launch::async, [&] {
        return accept_udp_hello(std::move(e.server), key, 2 * kSec, never(), 4, ExpectedLanes::session_list({8}),
                                [&](const HelloBody& b) {
                                    asked_to = b.to;
                                    return HelloAnswer{reason, false, false};
                                });
    });
    auto cl = udp_hello(std::move(e.client), e.server_addr, key, 0, 5 * kSec, 1, true, 9, {{}, 0, "up/here"});
    auto sv = srv.get();
    ASSERT_TRUE(cl) << cl.error().chain_text();
    ASSERT_FALSE(sv);
    EXPECT_EQ(sv.error().chain_text(), "no HELLO from the client in 2 s");
    EXPECT_EQ(asked_to, std::optional<std::string>("up/here"));
    EXPECT_EQ(*cl->outcome.error, "bad?[31m" + std::string(172, 'r'));
    EXPECT_FALSE(cl->outcome.put);
}

// A first hello commits the server to nothing: each copy of it gets the same reply while its proof
// is awaited, the session opens on the proof sealed under the reply's keys and is confirmed, and
// once answered the hello is never answered again, by that wait or a later one.
TEST(Hello, AFirstHelloOpensItsSessionOnlyOnItsProofAndIsNeverAnsweredAgain) {
    const Key32 key = key_of(12);
    SeenNonces seen;
    Endpoints e;
    std::array<std::uint8_t, kNonceLen> nonce{};
    random_bytes(nonce);
    PacketKey hello_key = derive_hello_keys(key, nonce);
    ClientHelloFields f;
    f.size = 1300;
    f.lanes = 4;
    f.time = SeenNonces::now_unix_s();
    std::vector<std::uint8_t> hello(f.size);
    ASSERT_TRUE(build_hello_datagram(hello, make_header(0, 5, PacketType::Hello, 0), nonce, client_hello_json(f), hello_key));
    auto receive = [&](LaneSocket& s, Duration wait) -> std::optional<std::vector<std::uint8_t>> {
        RecvBatch b = new_recv_batch(1, 2000);
        if (!wait_input(s, wait) || udp_receive(s, b).value() == 0) return std::nullopt;
        return std::vector<std::uint8_t>(b.buffers[0].begin(), b.buffers[0].begin() + b.meta[0].len);
    };

    auto srv = std::async(std::launch::async, [&] {
        return accept_udp_hello(std::move(e.server), key, 5 * kSec, never(), 4,
                                ExpectedLanes::session_list({8, 9, 10, 11}), no_answer(), &seen);
    });
    std::vector<std::vector<std::uint8_t>> replies;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(udp_send(e.client, e.server_addr, hello, false, 0));
        auto r = receive(e.client, 2 * kSec);
        ASSERT_TRUE(r);
        replies.push_back(*r);
    }
    EXPECT_EQ(replies[0], replies[1]);
    EXPECT_EQ(replies[0].size(), hello.size());
    EXPECT_EQ(srv.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    Key32 master = derive_session_master(key, nonce, hello_nonce(replies[0]));
    Conn client = new_conn(std::move(e.client), e.server_addr, 8, false, master, hello.size());
    ASSERT_TRUE(send_session_proof(client));
    auto sv = srv.get();
    ASSERT_TRUE(sv) << sv.error().chain_text();
    EXPECT_EQ(sv->outcome.ids, (std::vector<std::uint32_t>{8, 9, 10, 11}));
    auto confirmation = receive(client.socket, 2 * kSec);
    ASSERT_TRUE(confirmation);
    EXPECT_TRUE(is_session_proof(client.recv_keys, 8, *confirmation));

    LaneSocket later = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    const SockAddr later_addr = socket_local_addr(later.socket.get()).value();
    auto again = std::async(std::launch::async, [&] {
        return accept_udp_hello(std::move(later), key, kSec, never(), 4, ExpectedLanes::session_list({8}),
                                no_answer(), &seen);
    });
    ASSERT_TRUE(udp_send(client.socket, later_addr, hello, false, 0));
    EXPECT_FALSE(receive(client.socket, 1'500 * kMs));
    EXPECT_FALSE(again.get());
}

TEST(Hello, FailuresOfTheClient) {
    {
        Endpoints e;  // nobody answers; a deadline of 0 still gives one window
        auto t0 = MonoClock::now();
        auto r = udp_hello(std::move(e.client), e.server_addr, key_of(3), 0, Duration{}, 1, false, 5, {});
        ASSERT_FALSE(r);
        EXPECT_GE(MonoClock::now() - t0, kHelloWindow);
        EXPECT_EQ(r.error().chain_text(),
                  fmt::format("no answer from {} over UDP. Check that UDP port {} is open on the server and that "
                              "nothing blocks UDP on the path",
                              e.server_addr.to_string(), e.server_addr.port()));
    }
    {
        Endpoints e;
        HelloRequest req{{std::string(1300, 'p')}, 0, std::nullopt};
        auto r = udp_hello(std::move(e.client), e.server_addr, key_of(3), 0, 5 * kSec, 1, true, 5, req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain_text(), "the paths are too long to ask the listener for");
    }
}

// A listener started with another key tells a client's first hello so, idle or busy with a session,
// and the client ends there with that word.
TEST(Hello, AListenerWithAnotherKeySaysSoIdleOrBusyAndTheClientEndsThere) {
    const Key32 listener_key = key_of(30);
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "idle");
        LanePort port = bind_udp_port(0, 1).value();
        const auto server_addr = SockAddr::loopback(AF_INET6, local_port(port.lanes[0].socket.get()));
        std::atomic<bool> stop{false};
        std::future<Result<HelloResult>> idle;
        if (busy) {
            turn_away_others(port.reader, std::make_unique<BusyAnswer>(listener_key, std::array<std::uint8_t, kNonceLen>{}));
        } else {
            idle = std::async(std::launch::async, [&] {
                return accept_udp_hello(std::move(port.lanes[0]), listener_key, std::nullopt, [&] { return stop.load(); },
                                        1, ExpectedLanes::session_list({8}), no_answer());
            });
        }
        LaneSocket cs = open_udp_socket(SockAddr::any(AF_INET6, 0)).value();
        auto c = udp_hello(std::move(cs), server_addr, key_of(31), 0, 10 * kSec, 1, true, 78, {});
        stop.store(true);
        if (idle.valid()) EXPECT_FALSE(idle.get());
        stop_port_reader(std::move(port.reader));
        ASSERT_FALSE(c);
        EXPECT_TRUE(is_another_key(c.error()));
        EXPECT_EQ(c.error().chain_text(), another_key(server_addr).chain_text());
    }
}

// Sends raw client hellos and reads what comes back.
struct RawClient {
    LaneSocket s = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    std::array<std::uint8_t, kNonceLen> nonce{};
    Key32 key;
    std::uint64_t pn = 0;
    RawClient(const Key32& k) : key(k) { random_bytes(nonce); }
    std::vector<std::uint8_t> hello(std::size_t size, std::uint32_t lane, std::uint8_t flags) {
        PacketKey hk = derive_hello_keys(key, nonce);
        std::vector<std::uint8_t> d(size);
        ClientHelloFields f;
        f.size = static_cast<std::uint32_t>(size);
        EXPECT_TRUE(build_hello_datagram(d, make_header(pn++, lane, PacketType::Hello, flags), nonce, client_hello_json(f), hk));
        return d;
    }
    std::vector<std::vector<std::uint8_t>> replies(Duration wait = 300 * kMs) {
        std::vector<std::vector<std::uint8_t>> out;
        RecvBatch b = new_recv_batch(1, 9000);
        const MonoTime end = MonoClock::now() + wait;
        while (MonoClock::now() < end) {
            if (!wait_input(s, end - MonoClock::now())) continue;
            auto n = udp_receive(s, b).value();
            for (std::size_t i = 0; i < n; ++i) out.emplace_back(b.buffers[i].begin(), b.buffers[i].begin() + b.meta[i].len);
        }
        return out;
    }
};

TEST(Hello, OnlyRepeatsOfTheAcceptedSizeGetTheCachedReplyAndWrongHellosAreCounted) {
    Key32 key = key_of(4);
    LaneSocket server = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    auto to = socket_local_addr(server.socket.get()).value();
    RawClient c(key);
    // Passed over by a single-lane wait: a first hello and a hello for another lane; a short one is not counted.
    for (auto d : {c.hello(1300, 42, 0), c.hello(1300, 43, 1), c.hello(1231, 42, 1)})
        ASSERT_TRUE(udp_send(c.s, to, d, false, 0));
    auto accepted = c.hello(1300, 42, 1);
    ASSERT_TRUE(udp_send(c.s, to, accepted, false, 0));
    auto srv = std::async(std::launch::async, [&] {
        return accept_udp_hello(std::move(server), key, 5 * kSec, never(), 1, ExpectedLanes::single_lane(42),
                                no_answer());
    });
    auto first = c.replies();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].size(), 1300u);
    // The lane opens on its proof (this client proves its lanes), which is confirmed.
    Conn lane = new_conn(open_udp_socket(SockAddr::loopback(AF_INET, 0)).value(), to, 42, false,
                         derive_session_master(key, c.nonce, hello_nonce(first[0])), 1300);
    std::swap(lane.socket, c.s);
    ASSERT_TRUE(send_session_proof(lane));
    auto r = srv.get();
    ASSERT_TRUE(r) << r.error().chain_text();
    Conn& conn = r->conn;
    EXPECT_EQ(conn.rejected_packets, 2u);
    EXPECT_EQ(r->outcome.ids.size(), 0u);
    std::swap(lane.socket, c.s);
    auto confirmed = c.replies();
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_TRUE(is_session_proof(lane.recv_keys, 42, confirmed[0]));

    // Same size again: the cached reply, byte for byte, and, the lane being proven, a confirmation
    // (its client asks again so only while its confirmation has not come).
    auto again = c.hello(1300, 42, 1);
    ASSERT_TRUE(resend_hello_reply(conn, again));
    auto second = c.replies();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0], first[0]);
    EXPECT_TRUE(is_session_proof(lane.recv_keys, 42, second[1]));
    // Another size goes unanswered, smaller or larger: a reply of that size could reach the
    // client first and leave the two sides with different datagram sizes.
    ASSERT_TRUE(resend_hello_reply(conn, c.hello(1400, 42, 1)));
    ASSERT_TRUE(resend_hello_reply(conn, c.hello(1252, 42, 1)));
    EXPECT_TRUE(c.replies(100 * kMs).empty());
    EXPECT_EQ(conn.datagram_size, 1300u);
    // Nor another nonce, another lane, or a short hello.
    RawClient other(key);
    ASSERT_TRUE(resend_hello_reply(conn, other.hello(1300, 42, 1)));
    ASSERT_TRUE(resend_hello_reply(conn, c.hello(1300, 43, 1)));
    ASSERT_TRUE(resend_hello_reply(conn, c.hello(1231, 42, 1)));
    EXPECT_TRUE(c.replies(100 * kMs).empty());
    // The reply opens under the session's reply key and names the lane.
    EXPECT_EQ(parse_packet_header(first[0])->lane, 42u);
}

// A listener of `key` on loopback, at `to`, that waits until `stop` for a session's lane 8 and
// answers no hello; `srv` gives what it took.
struct UnansweringListener {
    SockAddr to;
    std::future<Result<HelloResult>> srv;
};
UnansweringListener start_unanswering_listener(const Key32& key, const std::atomic<bool>& stop) {
    LaneSocket server = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    const auto to = socket_local_addr(server.socket.get()).value();
    return {to, std::async(std::launch::async, [server = std::move(server), key, &stop]() mutable {
                return accept_udp_hello(std::move(server), key, std::nullopt, [&] { return stop.load(); }, 1,
                                        ExpectedLanes::session_list({8}), no_answer());
            })};
}

// Of the first hellos that do not open under a listener's key, only one whose key id is not this
// key's for its nonce is told that the listener holds another key, under the key id it showed: a
// hello of this key damaged on the way is told nothing, nor a further lane's hello, and a client
// whose key id was changed on the way does not read the word as its own.
TEST(Hello, OnlyAHelloThatNamesAnotherKeyIsToldSo) {
    const Key32 key = key_of(32);
    std::atomic<bool> stop{false};
    auto [to, srv] = start_unanswering_listener(key, stop);
    struct Case {
        const char* what;
        Key32 sealed_under;
        std::uint8_t flags;
        int damage;            // -1: none; else the byte flipped after sealing
        bool id_changed;       // the key id flipped after sealing
        bool told;
    } cases[] = {
        {"another key", key_of(33), 0, -1, false, true},
        {"this key, damaged in its body", key, 0, 200, false, false},
        {"this key, its key id changed", key, 0, -1, true, true},
        {"another key, a further lane", key_of(33), 1, -1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(c.sealed_under);
        const std::uint32_t id = derive_key_id(c.sealed_under, client.nonce);
        auto d = client.hello(1300, id, c.flags);
        if (c.damage >= 0) d[static_cast<std::size_t>(c.damage)] ^= 1;
        if (c.id_changed) d[7] ^= 1;
        ASSERT_TRUE(udp_send(client.s, to, d, false, 0));
        const auto got = client.replies();
        if (!c.told) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], other_key_refusal(id ^ (c.id_changed ? 1u : 0u), client.nonce));
        EXPECT_EQ(is_other_key_refusal(got[0], id, client.nonce), !c.id_changed);
    }
    stop.store(true);
    EXPECT_FALSE(srv.get());
}

// Anyone can send hellos that name another key from any address: the word goes out a few times a
// second at most, each far smaller than the hello it answers.
TEST(Hello, WordsOfAnotherKeyAreFewASecondAndSmallerThanTheirHellos) {
    const Key32 key = key_of(35);
    std::atomic<bool> stop{false};
    auto [to, srv] = start_unanswering_listener(key, stop);
    RawClient flood(key_of(36));
    constexpr std::size_t kSent = 200;
    for (std::size_t i = 0; i < kSent; ++i) {
        random_bytes(flood.nonce);
        ASSERT_TRUE(udp_send(flood.s, to, flood.hello(1300, derive_key_id(flood.key, flood.nonce), 0), false, 0));
    }
    const auto got = flood.replies(500 * kMs);
    stop.store(true);
    EXPECT_FALSE(srv.get());
    // Sent within a second, the flood meets at most two of the listener's seconds.
    EXPECT_GE(got.size(), 1u);
    EXPECT_LE(got.size(), 40u);
    for (const auto& d : got) EXPECT_LT(d.size(), 1300u / 10);
}

// A first hello names the key id of its key and nonce as its lane, a further lane's hello its lane.
TEST(Hello, AFirstHelloNamesItsKeyIdAsItsLane) {
    const Key32 key = key_of(34);
    for (bool first : {true, false}) {
        SCOPED_TRACE(first ? "first" : "further");
        Endpoints e;
        auto c = std::async(std::launch::async, [&] {
            return udp_hello(std::move(e.client), e.server_addr, key, 0, Duration{}, 1, first, 5, {});
        });
        RecvBatch b = new_recv_batch(1, 2000);
        ASSERT_TRUE(wait_input(e.server, 2 * kSec));
        ASSERT_EQ(udp_receive(e.server, b).value(), 1u);
        const auto d = std::span<const std::uint8_t>(b.buffers[0]).first(b.meta[0].len);
        const auto h = parse_packet_header(d).value();
        EXPECT_EQ(h.lane, first ? derive_key_id(key, hello_nonce(d)) : 5u);
        EXPECT_FALSE(c.get());
    }
}

TEST(Hello, ServerWaitEndsOnDeadlineOrStop) {
    LaneSocket s = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    auto r = accept_udp_hello(std::move(s), key_of(5), kSec, never(), 1, ExpectedLanes::single_lane(1), no_answer());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "no HELLO from the client in 1 s");
    LaneSocket s2 = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    auto r2 = accept_udp_hello(std::move(s2), key_of(5), std::nullopt, [] { return true; }, 1,
                               ExpectedLanes::session_list({1}), no_answer());
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().chain_text(), "stopped while waiting for the client");
}

// The client's first packets that come in one batch with its proof are the lane's, in their order,
// from where they came: none is lost to a retransmit. The lane reads a queue the test fills, as a
// listener's port reader fills one, so the proof and what follows reach it in one receive.
TEST(Hello, PacketsInTheProofsBatchAreTheLanes) {
    const Key32 key = key_of(14);
    Endpoints e;
    auto [tx, rx] = bounded_queue<Datagram>(16);
    auto [pool_tx, pool_rx] = bounded_queue<std::vector<std::uint8_t>>(16);
    e.server.queue = std::make_unique<LaneQueue>();
    e.server.queue->queue_rx = std::move(rx);
    e.server.queue->pool_tx = std::move(pool_tx);
    std::array<std::uint8_t, kNonceLen> nonce{};
    const auto hello = first_hello(key, nonce);
    auto srv = std::async(std::launch::async, [&] {
        return accept_udp_hello(std::move(e.server), key, 5 * kSec, never(), 1, ExpectedLanes::session_list({8}),
                                no_answer());
    });
    ASSERT_EQ(tx.try_push(Datagram::of(hello, e.client_addr)), BoundedQueue<Datagram>::Push::Ok);
    RecvBatch b = new_recv_batch(1, 2000);
    ASSERT_TRUE(wait_input(e.client, 5 * kSec));
    ASSERT_EQ(udp_receive(e.client, b).value(), 1u);
    const std::vector<std::uint8_t> reply(b.buffers[0].begin(), b.buffers[0].begin() + b.meta[0].len);
    Conn client = new_conn(std::move(e.client), e.server_addr, 8, false,
                           derive_session_master(key, nonce, hello_nonce(reply)), hello.size());
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::uint32_t seq : {0u, 1u, 2u}) {
        std::vector<std::uint8_t> payload;
        write_control_payload(payload, seq, 0, {});  // the proof, then the client's first words
        sent.push_back(seal_lane_packet(client.send_keys, 8, client.next_pn++, PacketType::Control, payload));
    }
    std::vector<Datagram> batch;
    for (const auto& d : sent) batch.push_back(Datagram::of(d, e.client_addr));
    ASSERT_EQ(tx.try_push_many(batch), sent.size());
    auto sv = srv.get();
    ASSERT_TRUE(sv) << sv.error().chain_text();
    LaneSocket& lane = sv->conn.socket;
    ASSERT_EQ(udp_receive(lane, b).value(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(std::vector<std::uint8_t>(b.buffers[i].begin(), b.buffers[i].begin() + b.meta[i].len), sent[i + 1]);
        EXPECT_EQ(b.meta[i].from, e.client_addr);
    }
    EXPECT_TRUE(lane.pending.empty());
}

// Lane 0 awaits its session's further lanes asleep, on its own socket or a port reader's queue: no
// datagram comes and its tail names no instant, so only the lanes' end wakes it, and it looks at
// whether they came once before it sleeps and once when woken, never in between.
TEST(Hello, LaneZeroSleepsUntilTheLanesEndWakeIt) {
    for (const bool queue : {false, true}) {
        SCOPED_TRACE(queue ? "a port reader's queue" : "its own socket");
        LaneSocket s = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
        auto [tx, rx] = bounded_queue<Datagram>(4);
        if (queue) {
            s.queue = std::make_unique<LaneQueue>();
            s.queue->queue_rx = std::move(rx);
        }
        Conn lane0 = new_conn(std::move(s), SockAddr::loopback(AF_INET, 9), 8, true, key_of(15), 1300);
        AcceptTail tail(lane0, MonoClock::now());
        ASSERT_EQ(tail.wake_at(), kNever);
        const InputWake wake(lane0.socket);
        std::atomic<int> looks{0};
        std::atomic<bool> came{false};
        std::thread lanes([&] {
            while (looks.load() == 0) std::this_thread::yield();
            // However long the lanes take, lane 0 does not look again meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            came.store(true);
            wake.wake();
        });
        const auto done = [&] {
            looks.fetch_add(1);
            return came.load();
        };
        EXPECT_EQ(answer_hello_repeats(lane0, tail, done, &wake), LaneZeroWait::Done);
        lanes.join();
        EXPECT_LE(looks.load(), 3);
    }
}

TEST(Hello, SharedPortCarriesEveryLaneOfASession) {
    Key32 key = key_of(6);
    const std::size_t n = 4;
    LanePort port = bind_udp_port(0, n).value();
    auto server_addr = SockAddr::loopback(AF_INET6, local_port(port.lanes[0].socket.get()));
    auto ids = id_block_from(1000, n);
    std::vector<std::future<Result<Conn>>> servers;
    auto lane0 = std::async(std::launch::async, [&] {
        return accept_udp_hello(std::move(port.lanes[0]), key, 5 * kSec, never(), 16,
                                ExpectedLanes::session_list(ids), no_answer());
    });
    for (std::size_t i = 1; i < n; ++i)
        servers.push_back(std::async(std::launch::async, [&, i] { return accept_further_lane(std::move(port.lanes[i]), key, ids[i]); }));
    LaneSocket cs = open_udp_socket(SockAddr::any(AF_INET6, 0)).value();
    auto c0 = udp_hello(std::move(cs), server_addr, key, 0, 5 * kSec, n, true, 77, {});
    ASSERT_TRUE(c0) << c0.error().chain_text();
    auto s0 = lane0.get();
    ASSERT_TRUE(s0);
    ASSERT_EQ(c0->outcome.ids, ids);
    exchange(c0->conn, s0->conn);
    std::vector<std::future<Result<Conn>>> clients;
    for (std::size_t i = 1; i < n; ++i)
        clients.push_back(std::async(std::launch::async, [&, i] {
            return connect_further_lane(server_addr, key, c0->conn.datagram_size + 28, ids[i]);
        }));
    for (std::size_t i = 1; i < n; ++i) {
        auto c = clients[i - 1].get();
        auto s = servers[i - 1].get();
        ASSERT_TRUE(c && s);
        EXPECT_EQ(c->lane_id, ids[i]);
        EXPECT_EQ(s->lane_id, ids[i]);
        exchange(*c, *s);
    }
    stop_port_reader(std::move(port.reader));
}

// While a session holds the port, a stranger that sends first hellos it cannot seal, far more
// than a few a second, spends nothing a keyed client needs: the client still hears that the
// listener is busy rather than nothing at all.
TEST(Hello, AStrangersFloodLeavesAKeyedClientItsBusyAnswer) {
    Key32 key = key_of(9);
    LanePort port = bind_udp_port(0, 1).value();
    turn_away_others(port.reader, std::make_unique<BusyAnswer>(key, std::array<std::uint8_t, kNonceLen>{}));
    auto server_addr = SockAddr::loopback(AF_INET6, local_port(port.lanes[0].socket.get()));
    // Hellos as a client with another key makes them, each under a nonce of its own.
    std::vector<std::vector<std::uint8_t>> strange;
    for (std::uint64_t i = 0; i < 16; ++i) {
        std::array<std::uint8_t, kNonceLen> nonce{};
        strange.push_back(first_hello(key_of(10), nonce, i));
    }
    std::atomic<bool> done{false};
    std::atomic<std::size_t> sent{0};
    std::thread stranger([&] {
        LaneSocket s = open_udp_socket(SockAddr::any(AF_INET6, 0)).value();
        for (std::size_t i = 0; !done.load(); ++i) {
            (void)udp_send(s, server_addr, strange[i % strange.size()], false, 0);
            sent.store(i + 1);
            if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The flood is on before the client's first hello.
    while (sent.load() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    LaneSocket cs = open_udp_socket(SockAddr::any(AF_INET6, 0)).value();
    auto c = udp_hello(std::move(cs), server_addr, key, 0, 10 * kSec, 1, true, 78, {});
    done.store(true);
    stranger.join();
    stop_port_reader(std::move(port.reader));
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().chain_text().find("is busy with another copy"), std::string::npos) << c.error().chain_text();
}

// A client told "busy" asks again with a fresh nonce, so a repeat of a nonce answered busy means the
// answer was lost (or could not leave): it is answered busy again, a few times and never with a
// session, rather than left unanswered until the client gives up.
TEST(Hello, ABusyAnswerThatWasLostIsGivenAgainAFewTimesAndNeverASession) {
    Key32 key = key_of(9);
    auto seen = std::make_shared<SeenNonces>();
    BusyAnswer busy(key, std::array<std::uint8_t, kNonceLen>{}, seen);
    LaneSocket port = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    LaneSocket client = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    const SockAddr client_addr = SockAddr::loopback(AF_INET, socket_local_port(client.socket.get()));
    std::array<std::uint8_t, kNonceLen> nonce{};
    const std::vector<std::uint8_t> hello = first_hello(key, nonce);
    RecvBatch batch = new_recv_batch(1, 1500);
    auto answers = [&] {
        std::size_t busy_answers = 0;
        while (wait_input(client, 200 * kMs)) {
            const std::size_t n = udp_receive(client, batch).value();
            for (std::size_t i = 0; i < n; ++i)
                batch.each_datagram(i, [&](std::span<std::uint8_t> d) {
                    Key32 m = derive_session_master(key, nonce, hello_nonce(d));
                    PacketKey rk = derive_reply_key(m);
                    ASSERT_TRUE(open_hello_datagram(rk, d));
                    EXPECT_EQ(read_hello_body(d).error, kListenerBusy);
                    ++busy_answers;
                });
        }
        return busy_answers;
    };
    ASSERT_TRUE(busy.take(hello, client_addr, port));
    EXPECT_EQ(answers(), 1u);
    EXPECT_TRUE(seen->contains(nonce));
    // Its repeats: answered busy again up to the cap, then dropped.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(busy.take(hello, client_addr, port));
    EXPECT_EQ(answers(), 8u);
    // A nonce answered with a session (or refused) is never answered again, busy or not.
    std::array<std::uint8_t, kNonceLen> other{};
    random_bytes(other);
    seen->add(other);
    EXPECT_FALSE(seen->repeat_busy(other));
}

// A client that lost the race for the session was answered with a reply and then told "busy" once;
// should that word be lost, it repeats its hello (its reply was lost too) or its proof, and each
// repeat is told again, a few times, while a packet on its lane that does not open is told nothing.
TEST(Hello, ALoserOfTheRaceWhoseBusyWordWasLostIsToldAgainWhenItsHelloOrProofRepeats) {
    Key32 key = key_of(9);
    LaneSocket port = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    const SockAddr port_addr = SockAddr::loopback(AF_INET, socket_local_port(port.socket.get()));
    LaneSocket client = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    const SockAddr client_addr = SockAddr::loopback(AF_INET, socket_local_port(client.socket.get()));
    std::array<std::uint8_t, kNonceLen> nonce{};
    const std::vector<std::uint8_t> hello = first_hello(key, nonce);
    std::array<std::uint8_t, kNonceLen> snonce{};
    random_bytes(snonce);
    const Key32 master = derive_session_master(key, nonce, snonce);
    constexpr std::uint32_t kLane = 4242;
    // As the listener records the race it settled: the hello was answered, then told busy.
    auto seen = std::make_shared<SeenNonces>();
    ASSERT_TRUE(seen->add(nonce));
    (void)seen->add_busy(nonce);
    BusyAnswer busy(key, std::array<std::uint8_t, kNonceLen>{}, seen, nullptr,
                    {LostRace{kLane, master, nonce, hello.size()}});

    // The loser's proof, as its lane sends it; and a packet on its lane sealed under other keys.
    auto sent_by = [&](const Key32& keys) {
        LaneSocket s = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
        Conn c = new_conn(std::move(s), port_addr, kLane, false, keys, hello.size());
        EXPECT_TRUE(send_session_proof(c));
        RecvBatch b = new_recv_batch(1, 1500);
        EXPECT_TRUE(wait_input(port, 2 * kSec));
        EXPECT_EQ(udp_receive(port, b).value(), 1u);
        return std::vector<std::uint8_t>(b.buffers[0].begin(), b.buffers[0].begin() + b.meta[0].len);
    };
    const std::vector<std::uint8_t> proof = sent_by(master);
    const std::vector<std::uint8_t> forged = sent_by(key_of(3));
    ASSERT_EQ(proof.size(), kControlOverhead);

    RecvBatch batch = new_recv_batch(1, 1500);
    auto busy_answers = [&] {
        std::size_t told = 0;
        while (wait_input(client, 200 * kMs)) {
            const std::size_t n = udp_receive(client, batch).value();
            for (std::size_t i = 0; i < n; ++i)
                batch.each_datagram(i, [&](std::span<std::uint8_t> d) {
                    PacketKey rk = derive_reply_key(derive_session_master(key, nonce, hello_nonce(d)));
                    ASSERT_TRUE(open_hello_datagram(rk, d));
                    EXPECT_EQ(read_hello_body(d).error, kListenerBusy);
                    ++told;
                });
        }
        return told;
    };
    const struct Case {
        const char* name;
        const std::vector<std::uint8_t>& sent;
        std::size_t told;
    } cases[] = {
        {"its hello, repeated", hello, 8},
        {"its proof, repeated", proof, 8},
        {"a packet on its lane that does not open", forged, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 12; ++i) {
            ASSERT_TRUE(busy.take(c.sent, client_addr, port));
            // Within the answers' budget for a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        EXPECT_EQ(busy_answers(), c.told);
    }
}

// A busy answer under key_of(9) that tells a session's tail of those who ask, the listener's port it
// answers on and a client on loopback.
struct TailedBusy {
    Key32 key = key_of(9);
    std::shared_ptr<SeenNonces> seen = std::make_shared<SeenNonces>();
    std::shared_ptr<SessionTail> tail = std::make_shared<SessionTail>();
    BusyAnswer busy{key, std::array<std::uint8_t, kNonceLen>{}, seen, tail};
    LaneSocket port = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    LaneSocket client = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    const SockAddr client_addr = SockAddr::loopback(AF_INET, socket_local_port(client.socket.get()));
};

// A keyed client that asks while the session only lingers is not told "busy": the linger is told to
// end, and the hello is neither answered nor recorded, so the next session answers its repeat. A
// hello that does not open under the key tells the linger nothing (its sender hears only that the
// listener holds another key).
TEST(Hello, AHelloWhileTheSessionLingersEndsTheLingerAndIsLeftForTheNextSession) {
    TailedBusy at;
    auto& [key, seen, tail, busy, port, client, client_addr] = at;
    std::array<std::uint8_t, kNonceLen> nonce{}, stranger_nonce{};
    const auto keyed = first_hello(key, nonce);
    const auto stranger = first_hello(key_of(10), stranger_nonce);
    LaneSocket other = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    const SockAddr other_addr = SockAddr::loopback(AF_INET, socket_local_port(other.socket.get()));
    tail->lingering.store(true);
    ASSERT_TRUE(busy.take(stranger, other_addr, port));
    EXPECT_FALSE(tail->newcomer.load());
    EXPECT_TRUE(wait_input(other, 2 * kSec)) << "the stranger is told another key";
    ASSERT_TRUE(busy.take(keyed, client_addr, port));
    EXPECT_TRUE(tail->newcomer.load());
    EXPECT_FALSE(seen->contains(nonce));
    EXPECT_FALSE(wait_input(client, 200 * kMs)) << "no answer to a hello while the session lingers";
}

// A keyed client that asks while the session's client says nothing (killed, say) is not told
// "busy": its hello is left unanswered and unrecorded for the next session, and the session, once its
// client said nothing for kClientGoneSilence, makes way. One that asks while the client is heard is
// told "busy", and a session whose client is heard, or that no newcomer asked for lately, goes on.
TEST(Hello, AHelloWhileTheSessionsClientIsSilentIsLeftForTheNextSessionWhichMakesWay) {
    TailedBusy at;
    auto& [key, seen, tail, busy, port, client, client_addr] = at;
    std::array<std::uint8_t, kNonceLen> heard_nonce{}, silent_nonce{};
    const auto asks_while_heard = first_hello(key, heard_nonce);
    const auto asks_while_silent = first_hello(key, silent_nonce);

    tail->client_heard(MonoClock::now());
    ASSERT_TRUE(busy.take(asks_while_heard, client_addr, port));
    EXPECT_TRUE(wait_input(client, 2 * kSec)) << "told busy";
    EXPECT_TRUE(seen->contains(heard_nonce));
    EXPECT_EQ(tail->asked.load(), MonoTime{});

    // The clock counts from the process's start: heard at its first instant, silent since.
    while (MonoClock::now() <= MonoTime(kNewcomerSilence + kNs)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tail->client_heard(MonoTime(kNs));
    RecvBatch drain = new_recv_batch(1, 2000);
    (void)udp_receive(client, drain);
    ASSERT_TRUE(busy.take(asks_while_silent, client_addr, port));
    EXPECT_FALSE(wait_input(client, 200 * kMs)) << "no answer while the session's client is silent";
    EXPECT_FALSE(seen->contains(silent_nonce));
    const MonoTime asked = tail->asked.load();
    ASSERT_NE(asked, MonoTime{});

    const struct Case {
        const char* name;
        MonoTime last_heard, now;
        bool makes_way;
    } cases[] = {
        {"silent long enough", asked - kNs, asked - kNs + kClientGoneSilence, true},
        {"heard just now", asked + kClientGoneSilence / 2, asked + kClientGoneSilence, false},
        {"not silent long enough", asked - kNs, asked + kClientGoneSilence - 2 * kNs, false},
        {"the newcomer asked too long ago", asked, asked + 3 * kClientGoneSilence, false},
    };
    for (const Case& c : cases) EXPECT_EQ(tail->makes_way(c.last_heard, c.now), c.makes_way) << c.name;
}

// One lane's hello on loopback of `family`: the server waits on `server` (lane limit 1, no answer),
// the client asks with its `mtu` (0: none), both within 10 s. The server's result, then the client's.
std::pair<Result<HelloResult>, Result<HelloResult>> meet(LaneSocket server, int family, const Key32& key,
                                                         const ExpectedLanes& expected, std::uint64_t mtu, bool first,
                                                         std::uint32_t lane) {
    auto addr = SockAddr::loopback(family, socket_local_port(server.socket.get()));
    auto srv = std::async(std::launch::async, [&] {
        return accept_udp_hello(std::move(server), key, 10 * kSec, never(), 1, expected, no_answer());
    });
    LaneSocket cs = open_udp_socket(SockAddr::any(family, 0)).value();
    auto cl = udp_hello(std::move(cs), addr, key, mtu, 10 * kSec, 1, first, lane, {});
    return {srv.get(), std::move(cl)};
}

// --mtu allows up to 9216: its hello of 9188 bytes is taken whole by a lane's own socket and by a
// shared port, so the lane opens at that size rather than falling back to 1252.
TEST(Hello, LargestMtuHelloIsAnsweredAtItsSize) {
    Key32 key = key_of(9);
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared port" : "own socket");
        std::optional<LanePort> port;
        LaneSocket server;
        if (shared) {
            port.emplace(bind_udp_port(0, 1).value());
            server = std::move(port->lanes[0]);
        } else {
            server = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
        }
        auto [sv, cl] = meet(std::move(server), AF_INET, key, ExpectedLanes::single_lane(4), 9216, false, 4);
        ASSERT_TRUE(cl) << cl.error().chain_text();
        ASSERT_TRUE(sv) << sv.error().chain_text();
        EXPECT_EQ(cl->conn.datagram_size, 9188u);
        EXPECT_EQ(sv->conn.datagram_size, 9188u);
        if (port) stop_port_reader(std::move(port->reader));
    }
}

// The far side's link carries less than the client's: its reply of a full-size hello's size cannot
// leave (here the socket's own MTU stands for the link's). That hello opens nothing and the wait
// goes on, so the client's next, smaller hello opens the lane at a size both ways carry, on a
// lane's own socket and on a shared port, for a far side started over SSH and for a listener.
TEST(Hello, AHelloWhoseReplyCannotLeaveOpensNothingAndASmallerOneOpensTheLane) {
    Key32 key = key_of(10);
    for (bool shared : {false, true})
        for (bool listener : {false, true}) {
            SCOPED_TRACE(std::string(shared ? "shared port" : "own socket") + (listener ? ", listener" : ""));
            std::optional<LanePort> port;
            LaneSocket server;
            if (shared) {
                port.emplace(open_lane_port(SockAddr::loopback(AF_INET6, 0), 1).value());
                server = std::move(port->lanes[0]);
            } else {
                server = open_udp_socket(SockAddr::loopback(AF_INET6, 0)).value();
            }
            int mtu = 1400;
            ASSERT_EQ(::setsockopt(server.socket.get(), IPPROTO_IPV6, IPV6_MTU, &mtu, sizeof mtu), 0);
            auto expected = listener ? ExpectedLanes::session_list({40}) : ExpectedLanes::single_lane(40);
            auto [sv, cl] = meet(std::move(server), AF_INET6, key, expected, 0, listener, 40);
            ASSERT_TRUE(sv) << sv.error().chain_text();
            ASSERT_TRUE(cl) << cl.error().chain_text();
            EXPECT_EQ(sv->conn.datagram_size, 1252u);
            EXPECT_EQ(cl->conn.datagram_size, 1252u);
            exchange(cl->conn, sv->conn);
            if (port) stop_port_reader(std::move(port->reader));
        }
}

// Sockets made in a network namespace of their own whose loopback carries at most 1280 bytes.
TEST(Hello, SmallPathMtuFallsBackTo1252) {
    std::optional<LaneSocket> a, b;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) return;
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        ifr.ifr_mtu = 1280;
        ioctl(fd, SIOCSIFMTU, &ifr);
        ifr.ifr_flags = IFF_UP | IFF_RUNNING;
        ioctl(fd, SIOCSIFFLAGS, &ifr);
        close(fd);
        a = open_udp_socket(SockAddr::any(AF_INET, 0)).value();
        b = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    });
    t.join();
    if (!a) GTEST_SKIP() << "no network namespaces here";
    Key32 key = key_of(8);
    auto addr = socket_local_addr(b->socket.get()).value();
    auto srv = std::async(std::launch::async, [&] {
        return accept_udp_hello(std::move(*b), key, 5 * kSec, never(), 1, ExpectedLanes::single_lane(3), no_answer());
    });
    auto cl = udp_hello(std::move(*a), addr, key, 0, 5 * kSec, 1, false, 3, {});
    auto sv = srv.get();
    ASSERT_TRUE(cl) << cl.error().chain_text();
    ASSERT_TRUE(sv);
    EXPECT_EQ(cl->conn.datagram_size, 1252u);
    EXPECT_EQ(sv->conn.datagram_size, 1252u);
    exchange(cl->conn, sv->conn);
}

}  // namespace
}  // namespace ostrand
