// The client's hello core driven alone on the test's own clock against the listener's accept core,
// through what an observer on the path without the key can do: copy the client's hello, a further
// lane's hello or every datagram ahead of it from an address of its own, hand on to the client what
// comes to that address, replay to the client what the listener said before, send a listener's word
// that its key is another in the listener's name, or change a hello's key id; and through clocks
// 200 s off, a listener of another key, one that never answers, one that never confirms, a client
// whose NAT gives it a new port at its proof, and ten clients at once. A datagram takes 2 ms; an
// observer's copy arrives 1 ms ahead of the client's own.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/transport/accept_core.hpp"
#include "engine/transport/accept_tail.hpp"
#include "engine/transport/connect_core.hpp"
#include "engine/transport/hello_accept.hpp"
#include "platform/retry_class.hpp"
#include "proto/hello.hpp"

namespace ostrand {
namespace {

constexpr Duration kConnectMs = kMs;
constexpr MonoTime kConnectT0 = MonoTime(1'000 * kSec);
constexpr std::uint64_t kConnectUnix = 1'800'000'000;
constexpr Duration kConnectDeadline = 3'000 * kConnectMs;

Key32 connect_key(std::uint8_t v) {
    Key32 k;
    for (auto& b : k.span()) b = v;
    return k;
}

SockAddr connect_at(std::uint16_t port) { return SockAddr::loopback(AF_INET, port); }
const SockAddr kConnectListener = connect_at(47710);
const SockAddr kConnectObserver = connect_at(3000);

LaneSocket connect_spare_socket() { return open_udp_socket(SockAddr::loopback(AF_INET, 0)).value(); }

std::vector<std::uint8_t> connect_bare_control(Conn& c) {
    std::vector<std::uint8_t> payload;
    write_control_payload(payload, 0, 0, {});
    return seal_lane_packet(c.send_keys, c.lane_id, c.next_pn++, PacketType::Control, payload);
}

struct Flight {
    SockAddr from, to;
    std::vector<std::uint8_t> bytes;
};

// What an observer does with what it sees: `up` a datagram of a client's on its way to the
// listener, `down` one that came to the observer's own address. Each returns what it sends.
struct ConnectObserver {
    std::function<std::vector<Flight>(const Flight&)> up = [](const Flight&) { return std::vector<Flight>{}; };
    std::function<std::vector<Flight>(const Flight&)> down = [](const Flight&) { return std::vector<Flight>{}; };
};

// A path that loses the first `n` of the listener's datagrams of `type`, and none after.
std::function<bool(const Flight&)> loses_first(std::size_t n, PacketType type) {
    return [n, type](const Flight& d) mutable {
        auto h = parse_packet_header(d.bytes);
        if (!h || h->type != static_cast<std::uint8_t>(type) || n == 0) return false;
        --n;
        return true;
    };
}

bool connect_is_hello(const Flight& d, bool lane) {
    auto h = parse_packet_header(d.bytes);
    return h && h->type == static_cast<std::uint8_t>(PacketType::Hello) && ((h->flags & 1) != 0) == lane;
}

// The listener's accept core with the lane it opens, and the clients' cores, on one wire.
class ConnectWorld {
public:
    struct Client {
        SockAddr at;
        std::unique_ptr<ConnectCore> core;
        std::optional<MonoTime> ended;       // when it opened or was refused
    };

    ConnectWorld(const Key32& listener_key, std::optional<std::uint32_t> single,
                 std::uint64_t listener_unix = kConnectUnix)
        : accept_(AcceptCore::Config{
              listener_key,
              4,
              single ? ExpectedLanes::single_lane(*single) : ExpectedLanes::session_list({8, 9, 10, 11}),
              {},
              single ? nullptr : &seen_,
              {}}),
          unix_(listener_unix) {}

    Client& add_client(ConnectConfig cfg, std::uint16_t port) {
        cfg.server = kConnectListener;
        if (cfg.deadline == Duration{}) cfg.deadline = kConnectDeadline;
        if (cfg.unix_s == 0) cfg.unix_s = kConnectUnix;
        clients_.push_back(Client{connect_at(port), std::make_unique<ConnectCore>(cfg, now_), std::nullopt});
        take_client_sends(clients_.back());
        return clients_.back();
    }

    void run(std::uint64_t ms) {
        for (const MonoTime end = now_ + ms * kConnectMs; now_ < end; now_ += kConnectMs) {
            while (!wire_.empty() && wire_.begin()->first <= now_) {
                Flight d = std::move(wire_.begin()->second);
                wire_.erase(wire_.begin());
                deliver(d);
            }
            for (Client& c : clients_) {
                if (!c.ended && now_ >= c.core->wake_at()) c.core->on_time(now_);
                take_client_sends(c);
            }
        }
    }

    ConnectObserver observer;
    // True for a datagram of the listener's that the path loses.
    std::function<bool(const Flight&)> lost = [](const Flight&) { return false; };
    // Once the lane is open, its tail answers what comes to it as a session's lane does.
    bool lane_answers = false;
    bool listener_mute = false;               // the listener sends nothing
    bool confirmations_lost = false;          // its confirmations never arrive
    std::optional<SockAddr> rebind_at_proof;  // the first client's proof, and all after, come from there
    std::vector<Flight> said_to_clients;      // what the listener sent, for replays
    std::optional<HelloResult> lane;
    std::vector<Client> clients_;
    MonoTime now_ = kConnectT0;

private:
    void put(Flight d, std::uint64_t delay_ms) { wire_.emplace(now_ + delay_ms * kConnectMs, std::move(d)); }

    void take_client_sends(Client& c) {
        for (ConnectSend& s : c.core->take_sends()) {
            SockAddr from = c.at;
            if (rebind_at_proof && !connect_is_hello(Flight{c.at, s.to, s.bytes}, false) && &c == &clients_.front()) {
                from = *rebind_at_proof;
                c.at = from;
            }
            Flight d{from, s.to, std::move(s.bytes)};
            for (Flight& copy : observer.up(d)) put(std::move(copy), 1);
            put(std::move(d), 2);
        }
        const auto phase = c.core->phase();
        if (!c.ended && (phase == ConnectCore::Phase::Open || phase == ConnectCore::Phase::Refused)) c.ended = now_;
    }

    void deliver(const Flight& d) {
        if (d.to == kConnectListener) return to_listener(d);
        if (d.to == kConnectObserver) {
            for (Flight& out : observer.down(d)) put(std::move(out), 1);
            return;
        }
        for (Client& c : clients_)
            if (c.at == d.to && !c.ended) c.core->on_datagram(d.bytes, d.from, now_);
    }

    void to_listener(const Flight& d) {
        if (lane) return lane_loop(d);
        accept_.on_datagram(d.bytes, d.from, AcceptTime{now_, unix_});
        std::vector<Flight> out;
        for (Outgoing& o : accept_.take_sends()) out.push_back(Flight{kConnectListener, o.to, std::move(o.bytes)});
        if (accept_.open()) {
            lane.emplace(accept_.take_lane(connect_spare_socket()));
            // The confirmations are the lane's packets: everything else is a hello reply.
            for (Outgoing& o : accept_.take_sends()) {
                const bool confirmation =
                    parse_packet_header(o.bytes)->type == static_cast<std::uint8_t>(PacketType::Control);
                if (!confirmations_lost || !confirmation) out.push_back(Flight{kConnectListener, o.to, std::move(o.bytes)});
            }
        }
        if (listener_mute) return;
        for (Flight& o : out) {
            said_to_clients.push_back(o);
            if (!lost(o)) put(std::move(o), 2);
        }
    }

    void lane_loop(const Flight& d) {
        if (!lane_answers) return;
        if (!tail_) tail_.emplace(lane->conn, now_);
        (void)tail_->on_datagram(lane->conn, d.bytes, d.from, now_);
        for (Outgoing& o : tail_->take_sends()) {
            Flight out{kConnectListener, o.to, std::move(o.bytes)};
            if (!lost(out)) put(std::move(out), 2);
        }
    }

    std::optional<AcceptTail> tail_;
    SeenNonces seen_;
    AcceptCore accept_;
    std::uint64_t unix_;
    std::multimap<MonoTime, Flight> wire_;
};

ConnectConfig connect_first_hello(const Key32& key, std::uint64_t lanes = 4) {
    ConnectConfig c;
    c.shared = key;
    c.lanes = lanes;
    c.first = true;
    c.lane_id = 0x1234;
    return c;
}

ConnectConfig connect_lane_hello(const Key32& key, std::uint32_t lane) {
    ConnectConfig c;
    c.shared = key;
    c.lane_id = lane;
    return c;
}

// A copy of each datagram of the client's, sent ahead from the observer's address (`only` picks).
ConnectObserver connect_copier(std::function<bool(const Flight&)> only = [](const Flight&) { return true; }) {
    ConnectObserver o;
    o.up = [only](const Flight& d) {
        if (!only(d)) return std::vector<Flight>{};
        return std::vector<Flight>{Flight{kConnectObserver, d.to, d.bytes}};
    };
    return o;
}

// The client opens its lane with the listener's keys, the listener's lane answers the client's own
// address, and the observer is never taken for the client, whatever it copied ahead or handed on.
TEST(ConnectCore, WhateverAnObserverCopiesAheadTheLaneOpensForItsClient) {
    const Key32 key = connect_key(1);
    const SockAddr client = connect_at(1000);
    const struct CopyCase {
        const char* name;
        bool further_lane;
        std::function<ConnectObserver(ConnectWorld&)> observer;
    } cases[] = {
        {"nothing on the path", false, [](ConnectWorld&) { return ConnectObserver{}; }},
        {"the first hello copied ahead", false,
         [](ConnectWorld&) { return connect_copier([](const Flight& d) { return connect_is_hello(d, false); }); }},
        {"the first hello and the proof copied ahead", false, [](ConnectWorld&) { return connect_copier(); }},
        {"a further lane's hello copied ahead", true,
         [](ConnectWorld&) { return connect_copier([](const Flight& d) { return connect_is_hello(d, true); }); }},
        {"every datagram of a further lane copied ahead", true, [](ConnectWorld&) { return connect_copier(); }},
        {"the first hello copied ahead from twenty addresses", false,
         [](ConnectWorld&) {
             ConnectObserver o;
             o.up = [](const Flight& d) {
                 std::vector<Flight> out;
                 if (!connect_is_hello(d, false)) return out;
                 for (std::uint16_t i = 0; i < 20; ++i) out.push_back(Flight{connect_at(3100 + i), d.to, d.bytes});
                 return out;
             };
             return o;
         }},
        {"every datagram copied ahead, and what comes back to the observer handed on", false,
         [client](ConnectWorld&) {
             ConnectObserver o = connect_copier();
             // Handing the listener's answers to its copies on: a reply under keys of the observer's
             // own, which the client may open, but a proof under them opens the lane at the
             // observer's address only if the observer carries it, and here it copies the client's.
             o.down = [client](const Flight& d) {
                 auto h = parse_packet_header(d.bytes);
                 if (h && h->type == static_cast<std::uint8_t>(PacketType::HelloReply)) return std::vector<Flight>{};
                 return std::vector<Flight>{Flight{kConnectListener, client, d.bytes}};
             };
             return o;
         }},
        {"earlier answers of the listener replayed to the client", false,
         [client](ConnectWorld& w) {
             ConnectObserver o;
             o.up = [&w, client](const Flight&) {
                 std::vector<Flight> out;
                 for (const Flight& said : w.said_to_clients)
                     out.push_back(Flight{kConnectListener, client, said.bytes});
                 return out;
             };
             return o;
         }},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectWorld w(key, c.further_lane ? std::optional<std::uint32_t>(42) : std::nullopt);
        w.observer = c.observer(w);
        auto& cl = w.add_client(c.further_lane ? connect_lane_hello(key, 42) : connect_first_hello(key), 1000);
        w.run(2'000);
        ASSERT_EQ(cl.core->phase(), ConnectCore::Phase::Open);
        ASSERT_TRUE(w.lane);
        EXPECT_EQ(w.lane->conn.peer, client);
        HelloResult mine = cl.core->take_lane(connect_spare_socket());
        // Both ends hold the same keys: a packet of the listener's lane opens at the client.
        auto packet = connect_bare_control(w.lane->conn);
        EXPECT_TRUE(opens_under(mine.conn.recv_keys, mine.conn.lane_id, packet));
        EXPECT_EQ(mine.conn.lane_id, c.further_lane ? 42u : 8u);
        EXPECT_GT(mine.conn.next_pn, 0u) << "the lane's numbers go on from its proofs";
        if (!c.further_lane) EXPECT_EQ(mine.outcome.ids, (std::vector<std::uint32_t>{8, 9, 10, 11}));
    }
}

// How a try ends when no lane opens, and how soon: a listener of another key is final within a
// second; a clock 200 s off either way is told within a second; a listener that never answers, or
// answers and never confirms, ends the try at its deadline; and no observer's doing reads as
// another key.
TEST(ConnectCore, EachRefusalEndsTheTryWithItsKindAndSoon) {
    const Key32 key = connect_key(2);
    const struct RefusalCase {
        const char* name;
        Key32 listener_key;
        std::uint64_t listener_unix;
        std::function<void(ConnectWorld&)> path;
        ConnectCore::Phase phase;
        std::optional<ConnectRefusal> kind;
        std::uint64_t within_ms;
        const char* says;  // in the error, or in the reply's refusal
    } cases[] = {
        {"a listener of another key", connect_key(3), kConnectUnix, [](ConnectWorld&) {}, ConnectCore::Phase::Refused,
         ConnectRefusal::OtherKey, 1'000, "was started with another key file"},
        {"this clock 200 s behind", key, kConnectUnix + 200, [](ConnectWorld&) {}, ConnectCore::Phase::Open,
         std::nullopt, 1'000, "behind"},
        {"this clock 200 s ahead", key, kConnectUnix - 200, [](ConnectWorld&) {}, ConnectCore::Phase::Open,
         std::nullopt, 1'000, "ahead"},
        {"a listener that never answers", key, kConnectUnix, [](ConnectWorld& w) { w.listener_mute = true; },
         ConnectCore::Phase::Refused, ConnectRefusal::NoAnswer, 3'400, "no answer from"},
        {"a listener whose confirmations are lost", key, kConnectUnix,
         [](ConnectWorld& w) { w.confirmations_lost = true; }, ConnectCore::Phase::Refused, ConnectRefusal::Unconfirmed,
         3'400, "did not confirm"},
        {"a word of another key sent in the listener's name", key, kConnectUnix,
         [](ConnectWorld& w) {
             w.observer.up = [](const Flight& d) {
                 if (!connect_is_hello(d, false)) return std::vector<Flight>{};
                 auto h = parse_packet_header(d.bytes);
                 return std::vector<Flight>{
                     Flight{kConnectListener, d.from, other_key_refusal(h->lane, hello_nonce(d.bytes))}};
             };
         },
         ConnectCore::Phase::Open, std::nullopt, 1'000, nullptr},
        {"a hello sent ahead with its key id changed", key, kConnectUnix,
         [](ConnectWorld& w) {
             w.observer.up = [](const Flight& d) {
                 if (!connect_is_hello(d, false)) return std::vector<Flight>{};
                 Flight changed = d;
                 changed.bytes[7] ^= 0xFF;  // the header's lane field, which a first hello's key id fills
                 return std::vector<Flight>{changed};
             };
         },
         ConnectCore::Phase::Open, std::nullopt, 1'000, nullptr},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectWorld w(c.listener_key, std::nullopt, c.listener_unix);
        c.path(w);
        auto& cl = w.add_client(connect_first_hello(key), 1000);
        w.run(5'000);
        ASSERT_EQ(cl.core->phase(), c.phase);
        EXPECT_EQ(cl.core->refusal(), c.kind);
        ASSERT_TRUE(cl.ended);
        EXPECT_LE(*cl.ended - kConnectT0, c.within_ms * kConnectMs);
        if (!c.says) continue;
        if (c.phase == ConnectCore::Phase::Refused) {
            EXPECT_NE(cl.core->error().message().find(c.says), std::string::npos) << cl.core->error().message();
            // Unanswered or answered and unconfirmed, a try is tried again, over TCP too.
            if (c.kind != ConnectRefusal::OtherKey) EXPECT_FALSE(is_final(retry_class(cl.core->error())));
        } else {
            HelloResult r = cl.core->take_lane(connect_spare_socket());
            ASSERT_TRUE(r.outcome.error);
            EXPECT_NE(r.outcome.error->find(c.says), std::string::npos) << *r.outcome.error;
            EXPECT_FALSE(w.lane) << "a refusal opens no session";
        }
    }
}

// A clock 200 s off either way is told within a second whatever the first hello asks: files to
// send, a name to save under, or nothing (a copy into the listener's folder).
TEST(ConnectCore, AClockOffIsToldWithinASecondOnEveryRequestForm) {
    const Key32 key = connect_key(6);
    const struct Form {
        const char* name;
        std::vector<std::string> want;
        std::optional<std::string> to;
    } forms[] = {{"into the listener's folder", {}, std::nullopt},
                 {"a named target", {}, std::string("sub/name.bin")},
                 {"files from the listener", {"big.bin"}, std::nullopt}};
    for (const Form& f : forms) {
        for (const std::int64_t off : {-200, 200}) {
            SCOPED_TRACE(std::string(f.name) + (off < 0 ? ", behind" : ", ahead"));
            ConnectWorld w(key, std::nullopt,
                           static_cast<std::uint64_t>(static_cast<std::int64_t>(kConnectUnix) - off));
            ConnectConfig cfg = connect_first_hello(key);
            cfg.request.want = f.want;
            cfg.request.to = f.to;
            auto& cl = w.add_client(cfg, 1000);
            w.run(1'000);
            ASSERT_EQ(cl.core->phase(), ConnectCore::Phase::Open);
            HelloResult r = cl.core->take_lane(connect_spare_socket());
            ASSERT_TRUE(r.outcome.error);
            EXPECT_NE(r.outcome.error->find(off < 0 ? "200 s behind" : "200 s ahead"), std::string::npos)
                << *r.outcome.error;
            EXPECT_FALSE(w.lane);
        }
    }
}

// Ten clients at once: one session, and each of the nine others hears at once that the listener is
// busy, never that it answered and did not confirm. A client whose NAT gives it a new port at its
// proof still gets its session, confirmed where its proof came from.
TEST(ConnectCore, TenClientsAtOnceGetOneSessionAndNineBusyWordsAndANewPortAtTheProofIsHeard) {
    const Key32 key = connect_key(4);
    {
        ConnectWorld w(key, std::nullopt);
        for (std::uint16_t i = 0; i < 10; ++i)
            w.add_client(connect_first_hello(key), static_cast<std::uint16_t>(1000 + i));
        w.run(3'000);
        std::size_t open = 0, busy = 0;
        for (auto& c : w.clients_) {
            ASSERT_TRUE(c.ended);
            if (c.core->phase() == ConnectCore::Phase::Open) ++open;
            if (c.core->refusal() == ConnectRefusal::Busy) {
                ++busy;
                EXPECT_LE(*c.ended - kConnectT0, 1'000 * kConnectMs);
                EXPECT_NE(c.core->error().message().find("busy with another copy"), std::string::npos);
            }
        }
        EXPECT_EQ(open, 1u);
        EXPECT_EQ(busy, 9u);
    }
    ConnectWorld w(key, std::nullopt);
    w.rebind_at_proof = connect_at(1500);
    auto& cl = w.add_client(connect_first_hello(key), 1000);
    w.run(2'000);
    EXPECT_EQ(cl.core->phase(), ConnectCore::Phase::Open);
}

// A further lane's hellos go at lane 0's size, which its path carried both ways, however many of
// the listener's replies are lost: the listener answers a hello's repeats only at the size it took
// first, so a lane that fell back to a smaller size went unanswered for a round of sizes, while the
// listener held its session to a limit on its client's silence (seen on a path losing a fifth).
TEST(ConnectCore, AFurtherLaneWhoseRepliesAreLostIsAnsweredAtItsNextHello) {
    const Key32 key = connect_key(7);
    const struct LossCase {
        const char* name;
        std::uint64_t lane0_mtu;  // 0: none given
        std::size_t replies_lost;
    } cases[] = {
        {"the first reply lost", 0, 1},
        {"three replies lost", 0, 3},
        {"five replies lost", 0, 5},
        {"three replies lost, lane 0 at 1400 bytes", 1428, 3},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectWorld w(key, 42);
        w.lost = loses_first(c.replies_lost, PacketType::HelloReply);
        ConnectConfig cfg = connect_lane_hello(key, 42);
        cfg.mtu = c.lane0_mtu;
        cfg.size_known = true;
        const std::size_t size = c.lane0_mtu == 0 ? 1472 : c.lane0_mtu - 28;
        std::vector<std::size_t> sizes;
        w.observer.up = [&sizes](const Flight& d) {
            if (connect_is_hello(d, true)) sizes.push_back(d.bytes.size());
            return std::vector<Flight>{};
        };
        auto& cl = w.add_client(cfg, 1000);
        w.run(3'000);
        ASSERT_EQ(cl.core->phase(), ConnectCore::Phase::Open);
        ASSERT_TRUE(w.lane);
        EXPECT_EQ(w.lane->conn.datagram_size, size);
        // Hello k leaves at k windows; its reply and proof take a few ms.
        EXPECT_LE(*cl.ended - kConnectT0, c.replies_lost * kHelloWindow + 10 * kConnectMs);
        EXPECT_EQ(sizes, std::vector<std::size_t>(c.replies_lost + 1, size));
    }
}

// A further lane whose confirmation is lost is its listener's already, and the session's lanes answer
// only a repeat of the hello they took: the lane asks again with its hello beside its proof, and opens
// at the first answer that comes, while its client's lead lane stays silent until then.
TEST(ConnectCore, AFurtherLaneWhoseConfirmationIsLostOpensAtItsNextHello) {
    const Key32 key = connect_key(8);
    for (const std::size_t confirmations_lost : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(confirmations_lost) + " confirmations lost");
        ConnectWorld w(key, 42);
        w.lane_answers = true;
        w.lost = loses_first(confirmations_lost, PacketType::Control);
        ConnectConfig cfg = connect_lane_hello(key, 42);
        cfg.size_known = true;
        auto& cl = w.add_client(cfg, 1000);
        w.run(3'000);
        ASSERT_EQ(cl.core->phase(), ConnectCore::Phase::Open);
        ASSERT_TRUE(w.lane);
        EXPECT_LE(*cl.ended - kConnectT0, confirmations_lost * kHelloWindow + 10 * kConnectMs);
        HelloResult mine = cl.core->take_lane(connect_spare_socket());
        EXPECT_TRUE(opens_under(mine.conn.recv_keys, 42, connect_bare_control(w.lane->conn)));
    }
}

// The sizes of the hellos: a path that refuses the full size gets 1252 bytes at once and from then
// on; a stop ends the try, busy when a busy listener said so.
TEST(ConnectCore, AHelloTooBigForThePathShrinksAtOnceAndAStopEndsTheTry) {
    ConnectConfig cfg = connect_first_hello(connect_key(5));
    cfg.server = kConnectListener;
    cfg.deadline = kConnectDeadline;
    cfg.unix_s = kConnectUnix;
    ConnectCore core(cfg, kConnectT0);
    auto sends = core.take_sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].bytes.size(), 1472u);
    core.too_big(kConnectT0);
    sends = core.take_sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].bytes.size(), kHelloFallbackSize);
    for (MonoTime t = kConnectT0; t < kConnectT0 + 2'000 * kConnectMs; t += 10 * kConnectMs) {
        core.on_time(t);
        for (const ConnectSend& s : core.take_sends()) EXPECT_EQ(s.bytes.size(), kHelloFallbackSize);
    }
    core.stop();
    EXPECT_EQ(core.refusal(), ConnectRefusal::Stopped);
}

}  // namespace
}  // namespace ostrand
