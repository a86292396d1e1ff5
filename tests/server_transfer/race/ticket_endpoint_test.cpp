// The route probe of a ticket's direct route against a UDP answerer of the test's own: the one
// sealed answer that counts, and every wrong one passed over until the 1.5 s run out; the ticket
// key and the sealed ask and answer against known answers.

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/poll.hpp"
#include "platform/tcp.hpp"
#include "proto/hex.hpp"
#include "server_transfer/race/ticket_endpoint.hpp"

namespace ostrand {
namespace {

using Datagram64 = std::array<std::uint8_t, kRouteProbeLen>;
// Turns the right answer into what the answerer sends (possibly a wrong one).
using Spoil = std::function<std::vector<std::uint8_t>(Datagram64 answer)>;

// Answers every ask on 127.0.0.1 with `spoil` of the true answer.
class Answerer {
public:
    Answerer(const Key32& key, std::uint32_t lane, Spoil spoil) {
        sock_ = std::move(*udp_socket_open(*SockAddr::parse("127.0.0.1:0")));
        port_ = socket_local_port(sock_.get());
        thread_ = std::thread([this, key, lane, spoil] {
            std::vector<std::uint8_t> buf(2048);
            while (!stop_) {
                if (!poll_readable(sock_.get(), 20'000'000)) continue;
                RecvSlot slot;
                slot.buf = buf.data();
                slot.cap = buf.size();
                if (udp_recv_batch(sock_.get(), std::span(&slot, 1)) != 1) continue;
                ++asks_;
                auto answer = answer_probe(key, lane, std::span(buf.data(), slot.len));
                if (!answer) continue;
                auto out = spoil(*answer);
                (void)udp_sendto(sock_.get(), slot.from, out);
            }
        });
    }
    ~Answerer() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    int asks() const { return asks_; }

private:
    Fd sock_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> asks_{0};
    std::thread thread_;
};

Ticket probe_ticket(std::uint16_t port) {
    Ticket t;
    t.version = 1;
    t.host = "127.0.0.1:1";  // the port in the host is never used for the data route
    t.data_port = port;
    t.lane_ids = {40, 41};
    t.token = "token-of-the-probe";
    t.direction = "download";
    return t;
}

TEST(RouteProbe, TheSealedAnswerWinsAndWrongOnesArePassedOver) {
    const Ticket t = probe_ticket(0);
    const Key32 key = ticket_key(t.token);
    struct Case {
        const char* name;
        Spoil spoil;
        RouteKind want;
    } cases[] = {
        {"true answer", [](Datagram64 a) { return std::vector<std::uint8_t>(a.begin(), a.end()); }, RouteKind::Udp},
        {"flags of an ask", [](Datagram64 a) { a[1] = kRouteProbeAskFlags; return std::vector<std::uint8_t>(a.begin(), a.end()); },
         RouteKind::None},
        {"another nonce", [](Datagram64 a) { a[20] ^= 1; return std::vector<std::uint8_t>(a.begin(), a.end()); }, RouteKind::None},
        {"63 bytes", [](Datagram64 a) { return std::vector<std::uint8_t>(a.begin(), a.end() - 1); }, RouteKind::None},
        {"65 bytes", [](Datagram64 a) { std::vector<std::uint8_t> v(a.begin(), a.end()); v.push_back(0); return v; },
         RouteKind::None},
        {"bad tag", [](Datagram64 a) { a[63] ^= 0x80; return std::vector<std::uint8_t>(a.begin(), a.end()); }, RouteKind::None},
        {"another lane", [](Datagram64 a) { a[7] ^= 1; return std::vector<std::uint8_t>(a.begin(), a.end()); }, RouteKind::None},
        {"packet number", [](Datagram64 a) { a[15] = 1; return std::vector<std::uint8_t>(a.begin(), a.end()); }, RouteKind::None},
    };
    for (const auto& c : cases) {
        Answerer answerer(key, t.lane_ids.front(), c.spoil);
        Ticket probed = t;
        probed.data_port = answerer.port();
        auto start = std::chrono::steady_clock::now();
        RouteKind got = probe_routes(probed);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(got, c.want) << c.name;
        if (c.want == RouteKind::None) {
            // Asked again and again (every 250 ms on a machine that keeps up) for the whole 1.5 s,
            // and then given up: the bounds leave room for a loaded machine's late wake-ups.
            EXPECT_GE(answerer.asks(), 3) << c.name;
            EXPECT_GE(s, 1.4) << c.name;
            EXPECT_LT(s, 10) << c.name;
        }
    }
}

TEST(RouteProbe, TcpDecidesWhenUdpDoesNotAnswer) {
    auto listener = tcp_listen(*SockAddr::parse("127.0.0.1:0"));
    ASSERT_TRUE(listener);
    Ticket t = probe_ticket(socket_local_port(listener->get()));  // nothing answers UDP there
    t.tcp_port = socket_local_port(listener->get());
    EXPECT_EQ(probe_routes(t), RouteKind::Tcp);
    t.tcp_port.reset();
    EXPECT_EQ(probe_routes(t), RouteKind::None);
    // Without lanes no ask is sent: TCP alone decides, at once.
    t.lane_ids.clear();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_routes(t), RouteKind::None);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_FALSE(probe_tcp(std::nullopt));
}

TEST(RouteProbe, UdpIsPreferredWhenTcpAcceptsToo) {
    auto listener = tcp_listen(*SockAddr::parse("127.0.0.1:0"));
    ASSERT_TRUE(listener);
    Ticket t = probe_ticket(0);
    Answerer answerer(ticket_key(t.token), t.lane_ids.front(), [](Datagram64 a) { return std::vector<std::uint8_t>(a.begin(), a.end()); });
    t.data_port = answerer.port();
    t.tcp_port = socket_local_port(listener->get());
    EXPECT_EQ(probe_routes(t), RouteKind::Udp);
}

TEST(TicketDirectEndpoint, TheTicketsPortsOnTheResolvedAddress) {
    Ticket t = probe_ticket(5000);
    t.tcp_port = 6000;
    struct Case {
        const char* host;
        const char* udp;
        const char* tcp;
    } cases[] = {
        {"127.0.0.1:1", "127.0.0.1:5000", "127.0.0.1:6000"},  // the port written in the host is ignored
        {"127.0.0.1", "127.0.0.1:5000", "127.0.0.1:6000"},
        {"[::1]:443", "[::1]:5000", "[::1]:6000"},
        {"[::1]", "[::1]:5000", "[::1]:6000"},
    };
    for (const auto& c : cases) {
        auto ep = ticket_direct_endpoint(t, c.host);
        ASSERT_TRUE(ep) << c.host << ": " << ep.error().chain_text();
        EXPECT_EQ(ep->udp, *SockAddr::parse(c.udp)) << c.host;
        ASSERT_TRUE(ep->tcp) << c.host;
        EXPECT_EQ(*ep->tcp, *SockAddr::parse(c.tcp)) << c.host;
        EXPECT_EQ(ep->conn_ids, (std::vector<std::uint32_t>{40, 41}));
        EXPECT_EQ(std::memcmp(ep->key.data(), ticket_key(t.token).data(), 32), 0);
    }
    t.tcp_port.reset();
    auto no_tcp = ticket_direct_endpoint(t, "127.0.0.1");
    ASSERT_TRUE(no_tcp);
    EXPECT_FALSE(no_tcp->tcp);
    // The key comes from the token alone: another token, another key.
    t.token = "another-token";
    EXPECT_NE(std::memcmp(ticket_direct_endpoint(t, "127.0.0.1")->key.data(), no_tcp->key.data(), 32), 0);
}

// Known answers, computed outside this code from the key schedule as the server has it (token
// "ost-ticket-token-0123456789abcdef", lane 7, nonce 10 11 .. 1f):
//   ticket key = HKDF-Extract(salt "ostrand ticket key v1", the token):
//     openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt mode:EXTRACT_ONLY -kdfopt key:TOKEN
//       -kdfopt "salt:ostrand ticket key v1" HKDF
//     and the same from: openssl mac -digest SHA256 -macopt "key:ostrand ticket key v1" HMAC
//   probe PRK = HKDF-Extract(salt "ostrand probe 1", the ticket key): the same command with
//     hexkey:TICKETKEY -kdfopt "salt:ostrand probe 1"
//     = 172c6b2044ce2b1f94df8fa126e1e4c87bb2aa99f1051bbcd7cf623b94abd60c
//   key and iv = HKDF-Expand(PRK, label || nonce || " key", 32) and (label || nonce || " iv", 12),
//     labels "probe ask" and "probe answer": openssl kdf -keylen 32 (12) -kdfopt digest:SHA256
//     -kdfopt mode:EXPAND_ONLY -kdfopt hexkey:PRK -kdfopt hexinfo:... HKDF
//     ask key 4daefcfeb325a0916b952e6215bb253248f673ebf9bbe9d61f66a24f5ac28990, iv 91c48a16c22640e292e74626;
//     answer key e5a00f3800d1a73c9e7e305edb3819cf51781959a12d14838b54e72d36e37006, iv 4000d3bceeb83ce638775247
//   each datagram = its 32-byte header || AESGCM(key).encrypt(iv, 16 zero bytes, header) with
//     python3's cryptography package.
TEST(RouteProbe, KnownAnswers) {
    const Key32 key = ticket_key("ost-ticket-token-0123456789abcdef");
    EXPECT_EQ(hex_encode(key.span()), "9f075847c7687015d1d72682f63a48ca469535410e9ce7e6ca904483af409cd1");
    std::array<std::uint8_t, 16> nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0x10 + i);
    const std::string ask_hex =
        "36010000000000070000000000000000101112131415161718191a1b1c1d1e1f"
        "3437b1b5497d386efb5062e15297b0ea117c0042e6704be2ea6849ec56172752";
    const std::string answer_hex =
        "36030000000000070000000000000000101112131415161718191a1b1c1d1e1f"
        "d13a2eb2e52aa16ed52db39293751c624dee0e48da1c7551d20ccaaf2ba836ad";
    auto ask = build_probe_ask(key, 7, nonce);
    EXPECT_EQ(hex_encode(ask), ask_hex);
    auto answer = answer_probe(key, 7, *hex_decode(ask_hex));
    ASSERT_TRUE(answer);
    EXPECT_EQ(hex_encode(*answer), answer_hex);
    EXPECT_TRUE(probe_answer_ok(key, 7, nonce, *hex_decode(answer_hex)));
}

TEST(RouteProbe, AnAskIsAnsweredOnlyUnderItsKeyAndLane) {
    const Key32 key = ticket_key("a"), other = ticket_key("b");
    std::array<std::uint8_t, 16> nonce{};
    nonce[3] = 9;
    auto ask = build_probe_ask(key, 5, nonce);
    EXPECT_TRUE(looks_like_probe(ask));
    EXPECT_FALSE(answer_probe(other, 5, ask));
    EXPECT_FALSE(answer_probe(key, 6, ask));
    auto answer = answer_probe(key, 5, ask);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(probe_answer_ok(key, 5, nonce, *answer));
    EXPECT_FALSE(probe_answer_ok(other, 5, nonce, *answer));
    EXPECT_EQ(std::memcmp(ticket_key("a").data(), key.data(), 32), 0);
    EXPECT_NE(std::memcmp(other.data(), key.data(), 32), 0);
}

}  // namespace
}  // namespace ostrand
