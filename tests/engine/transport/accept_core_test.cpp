// The accept core driven alone, on the test's own clocks, through what an observer on the path
// without the key can do: copy a first hello, a further lane's hello, a proof or every datagram
// ahead of the client from an address of its own, replay hellos, and meet clients whose clocks are
// off, ten clients at once, and a client whose address changes between its hello and its proof;
// then the core made busy, as a listener whose port a proven session holds meets the same.

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/transport/accept_core.hpp"
#include "engine/transport/accept_tail.hpp"
#include "engine/transport/hello.hpp"
#include "platform/random.hpp"
#include "platform/retry_class.hpp"
#include "platform/time_units.hpp"
#include "proto/crypto.hpp"

namespace ostrand {
namespace {

constexpr MonoTime kCoreT0 = MonoTime(1'000 * kSec);  // the monotonic clock at the start
constexpr std::uint64_t kCoreUnix = 1'800'000'000;     // the wall clock at the start, s

Key32 core_key(std::uint8_t v) {
    Key32 k;
    for (auto& b : k.span()) b = v;
    return k;
}

SockAddr port_at(std::uint16_t port) { return SockAddr::loopback(AF_INET, port); }
AcceptTime clock_at(std::uint64_t ms, std::uint64_t unix_s = kCoreUnix) { return {kCoreT0 + ms * kMs, unix_s}; }

// A client of the key: its hellos, what it makes of a reply, and its proofs.
struct CoreClient {
    Key32 key;
    std::array<std::uint8_t, kNonceLen> nonce{};
    std::uint64_t sealed = kCoreUnix;  // its clock
    bool proves_lanes = true;
    std::uint32_t id_field = 77;  // what a first hello's lane field names: its key id, for a client of today

    explicit CoreClient(const Key32& k) : key(k) { random_bytes(nonce); }
    // A first hello (lane 0 of the header, lane flag clear) or a further lane's hello of `lane`.
    std::vector<std::uint8_t> hello(std::optional<std::uint32_t> lane = std::nullopt, std::size_t size = 1300) const {
        std::string feat = proves_lanes ? R"(["pace","until","checkprog","pathcheck","laneproof"])" : R"(["pace"])";
        std::string json = R"({"v":1,"size":)" + std::to_string(size) + R"(,"lanes":4,"feat":)" + feat;
        if (!lane) json += R"(,"t":)" + std::to_string(sealed);
        json += "}";
        std::vector<std::uint8_t> d(size);
        PacketKey k = derive_hello_keys(key, nonce);
        EXPECT_TRUE(build_hello_datagram(d, make_header(0, lane.value_or(id_field), PacketType::Hello, lane ? 1 : 0), nonce,
                                         json, k));
        return d;
    }
    // The session's master of a reply to this client's hello, and what it says; none when it does
    // not open under this hello's keys.
    std::optional<std::pair<Key32, HelloBody>> open_reply(std::vector<std::uint8_t> reply) const {
        Key32 master = derive_session_master(key, nonce, hello_nonce(reply));
        PacketKey rk = derive_reply_key(master);
        if (!open_hello_datagram(rk, reply)) return std::nullopt;
        return std::pair{master, read_hello_body(reply)};
    }
};

// A proof of `master`'s keys on `lane`: a bare control packet, as a lane sends it; with `seq`, the
// client's first word instead.
std::vector<std::uint8_t> core_proof(const Key32& master, std::uint32_t lane, std::uint64_t pn = 0,
                                     std::uint32_t seq = 0) {
    EpochKeys keys(master, Direction::ClientToServer);
    std::vector<std::uint8_t> buf(kHeaderLen);
    write_packet_header(make_header(pn, lane, PacketType::Control, 1), buf);
    write_control_payload(buf, seq, 0, {});
    buf.resize(buf.size() + kTagLen);
    seal_with_epoch_key(keys, pn, buf);
    return buf;
}

// The sends of `core` to `to`.
std::vector<std::vector<std::uint8_t>> sends_to(const std::vector<Outgoing>& sends, const SockAddr& to) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const Outgoing& o : sends)
        if (o.to == to) out.push_back(o.bytes);
    return out;
}

AcceptCore first_lane_core(const Key32& key, SeenNonces* seen, std::vector<std::uint32_t> ids = {8, 9, 10, 11}) {
    return AcceptCore({key, 4, ExpectedLanes::session_list(std::move(ids)), {}, seen, std::nullopt});
}

// A first lane's core, or a further lane's that waits for lane 42 alone.
AcceptCore lane_core(const Key32& key, bool further, SeenNonces* seen) {
    if (further) return AcceptCore({key, 1, ExpectedLanes::single_lane(42), {}, nullptr, std::nullopt});
    return first_lane_core(key, seen);
}

HelloResult take_open_lane(AcceptCore& core) {
    return core.take_lane(open_udp_socket(SockAddr::loopback(AF_INET, 0)).value());
}

// An observer copies the client's first hello ahead of it, then its proof, then both again: each
// address gets a reply of its own, the session opens on the proof alone, at the client's address
// whose reply's keys the proof opens under, wherever the proof came from, and the observer's own
// reply, which it cannot open, proves nothing.
TEST(AcceptCore, CopiesOfTheFirstHelloAndItsProofSentAheadLeaveTheSessionToItsClient) {
    const Key32 key = core_key(1);
    SeenNonces seen;
    AcceptCore core = first_lane_core(key, &seen);
    CoreClient c(key);
    const SockAddr client = port_at(1000), observer = port_at(2000);
    const auto hello = c.hello();
    core.on_datagram(hello, observer, clock_at(0));
    core.on_datagram(hello, client, clock_at(1));
    const auto sends = core.take_sends();
    ASSERT_EQ(sends.size(), 2u);
    const auto mine = sends_to(sends, client), theirs = sends_to(sends, observer);
    ASSERT_EQ(mine.size(), 1u);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_NE(mine[0], theirs[0]) << "each address its own server nonce";
    const auto reply = c.open_reply(mine[0]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->second.ids, (std::vector<std::uint32_t>{8, 9, 10, 11}));
    EXPECT_FALSE(core.open()) << "a hello commits the listener to nothing";

    core.on_datagram(core_proof(core_key(2), 8), observer, clock_at(2));
    EXPECT_FALSE(core.open()) << "a proof under other keys";
    const auto p = core_proof(reply->first, 8);
    core.on_datagram(p, observer, clock_at(3));
    ASSERT_TRUE(core.open());
    EXPECT_EQ(core.wake_at(), kNever) << "the open lane's tail is its own";
    EXPECT_EQ(core.peer(), client);
    EXPECT_EQ(core.proof_from(), observer);
    HelloResult lane = take_open_lane(core);
    EXPECT_EQ(lane.conn.peer, client);
    EXPECT_TRUE(lane.conn.hello_reply->proven);
    EXPECT_TRUE(lane.lost.empty());
    // The confirmation, the core's to send as any other word: to the client, and to where the proof
    // came from; sealed, it opens at the client alone.
    const auto confirmations = core.take_sends();
    ASSERT_EQ(confirmations.size(), 2u);
    EXPECT_EQ(confirmations[0].to, client);
    EXPECT_EQ(confirmations[1].to, observer);
    EpochKeys at_client(reply->first, Direction::ServerToClient);
    for (const Outgoing& o : confirmations) EXPECT_TRUE(is_session_proof(at_client, 8, o.bytes));
}

// A further lane's hello copied ahead by an observer: the lane opens on the client's proof, at the
// address whose reply's keys it opens under. A client that proves no further lane (an older one)
// has the lane at the first address its hello came from, at once.
TEST(AcceptCore, AFurtherLanesHelloCopiedAheadLeavesTheLaneToItsClient) {
    const Key32 key = core_key(3);
    const SockAddr client = port_at(1001), observer = port_at(2001);
    for (bool proves : {true, false}) {
        SCOPED_TRACE(proves ? "a client that proves its lanes" : "an older client");
        AcceptCore core({key, 1, ExpectedLanes::single_lane(42), {}, nullptr, std::nullopt});
        CoreClient c(key);
        c.proves_lanes = proves;
        const auto hello = c.hello(42);
        core.on_datagram(c.hello(43), observer, clock_at(0));  // another lane's: passed over
        core.on_datagram(hello, observer, clock_at(1));
        if (!proves) {
            ASSERT_TRUE(core.open());
            EXPECT_EQ(core.peer(), observer);
            EXPECT_FALSE(core.proof_from());
            EXPECT_EQ(take_open_lane(core).conn.rejected_packets, 1u);
            continue;
        }
        core.on_datagram(hello, client, clock_at(2));
        EXPECT_FALSE(core.open());
        const auto mine = sends_to(core.take_sends(), client);
        ASSERT_EQ(mine.size(), 1u);
        const auto reply = c.open_reply(mine[0]);
        ASSERT_TRUE(reply);
        core.on_datagram(core_proof(reply->first, 42), observer, clock_at(3));
        ASSERT_TRUE(core.open());
        EXPECT_EQ(core.peer(), client);
        EXPECT_EQ(take_open_lane(core).conn.peer, client);
    }
}

// Replays: a hello answered once is never answered again, idle or after its session, by this wait
// or a later one sharing the record; a hello answered busy is told busy again a few times only.
TEST(AcceptCore, AHelloAnsweredOnceIsNeverAnsweredAgainAndABusyOneOnlyAFewTimes) {
    const Key32 key = core_key(4);
    SeenNonces seen;
    CoreClient c(key);
    const SockAddr client = port_at(1002), replayer = port_at(2002);
    {
        AcceptCore core = first_lane_core(key, &seen);
        core.on_datagram(c.hello(), client, clock_at(0));
        const auto reply = c.open_reply(core.take_sends().at(0).bytes);
        core.on_datagram(core_proof(reply->first, 8), client, clock_at(1));
        ASSERT_TRUE(core.open());
        (void)take_open_lane(core);
    }
    AcceptCore later = first_lane_core(key, &seen);
    later.on_datagram(c.hello(), replayer, clock_at(5000));
    EXPECT_TRUE(later.take_sends().empty());
    const auto notes = later.take_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, AcceptRefusal::Replayed);

    CoreClient busy(key);
    (void)seen.add_busy(busy.nonce);
    std::size_t told = 0;
    for (int i = 0; i < 12; ++i) {
        later.on_datagram(busy.hello(), replayer, clock_at(6000 + i));
        for (const Outgoing& o : later.take_sends()) {
            const auto r = busy.open_reply(o.bytes);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->second.error, kListenerBusy);
            ++told;
        }
    }
    EXPECT_EQ(told, 8u);
    EXPECT_FALSE(later.open());
}

// Ten clients at once: each is answered with lane ids of its own; the first proof takes the
// session, and each of the other nine is told at once, where it asked, that the listener is busy.
TEST(AcceptCore, TenClientsAtOnceOneSessionAndNineToldBusy) {
    const Key32 key = core_key(5);
    SeenNonces seen;
    AcceptCore core = first_lane_core(key, &seen);
    std::vector<CoreClient> clients(10, CoreClient(key));
    std::vector<std::pair<Key32, HelloBody>> replies;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        random_bytes(clients[i].nonce);
        core.on_datagram(clients[i].hello(), port_at(static_cast<std::uint16_t>(3000 + i)), clock_at(i));
        const auto sends = core.take_sends();
        ASSERT_EQ(sends.size(), 1u);
        replies.push_back(*clients[i].open_reply(sends[0].bytes));
    }
    EXPECT_EQ(replies[0].second.ids.front(), 8u);
    for (std::size_t i = 1; i < replies.size(); ++i) EXPECT_NE(replies[i].second.ids, replies[0].second.ids) << i;
    const std::size_t winner = 6;
    const auto& won = replies[winner];
    core.on_datagram(core_proof(won.first, won.second.ids.front()), port_at(3000 + winner), clock_at(20));
    ASSERT_TRUE(core.open());
    HelloResult lane = take_open_lane(core);
    EXPECT_EQ(lane.conn.peer, port_at(3000 + winner));
    EXPECT_EQ(lane.lost.size(), 9u);
    const auto words = core.take_sends();
    ASSERT_EQ(words.size(), 10u) << "the winner's confirmation and nine busy words";
    EpochKeys at_winner(won.first, Direction::ServerToClient);
    EXPECT_EQ(words[0].to, port_at(3000 + winner));
    EXPECT_TRUE(is_session_proof(at_winner, won.second.ids.front(), words[0].bytes));
    for (const Outgoing& o : std::span(words).subspan(1)) {
        const std::size_t i = o.to.port() - 3000;
        ASSERT_NE(i, winner);
        const auto r = clients[i].open_reply(o.bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->second.error, kListenerBusy);
        EXPECT_TRUE(seen.contains(clients[i].nonce));
    }
}

// A client whose clock is 200 s off either way is told how far, and opens nothing; within the
// window it is answered.
TEST(AcceptCore, AClockOffBy200sIsToldHowFarAndOneWithinTheWindowIsAnswered) {
    const Key32 key = core_key(6);
    SeenNonces seen;
    const struct Case {
        std::int64_t off_s;
        const char* says;
    } cases[] = {{-200, "200 s behind"}, {200, "200 s ahead"}, {-100, nullptr}, {100, nullptr}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.off_s);
        AcceptCore core = first_lane_core(key, &seen);
        CoreClient c(key);
        c.sealed = static_cast<std::uint64_t>(static_cast<std::int64_t>(kCoreUnix) + k.off_s);
        core.on_datagram(c.hello(), port_at(1003), clock_at(0));
        const auto sends = core.take_sends();
        ASSERT_EQ(sends.size(), 1u);
        const auto r = c.open_reply(sends[0].bytes);
        ASSERT_TRUE(r);
        if (!k.says) {
            EXPECT_FALSE(r->second.error);
            EXPECT_TRUE(seen.contains(c.nonce));
            continue;
        }
        ASSERT_TRUE(r->second.error);
        EXPECT_NE(r->second.error->find(k.says), std::string::npos) << *r->second.error;
        EXPECT_FALSE(seen.contains(c.nonce)) << "a refusal for the time is told again whenever it comes";
        EXPECT_EQ(core.take_notes().at(0).kind, AcceptRefusal::ClockOff);
    }
}

// A reply that cannot leave answers nothing: the nonce is not taken as answered, and the client's
// next hello (a smaller one, say) is answered afresh.
TEST(AcceptCore, AReplyThatCannotLeaveAnswersNothing) {
    const Key32 key = core_key(7);
    SeenNonces seen;
    AcceptCore core = first_lane_core(key, &seen);
    CoreClient c(key);
    core.on_datagram(c.hello(std::nullopt, 1472), port_at(1004), clock_at(0));
    auto sends = core.take_sends();
    ASSERT_EQ(sends.size(), 1u);
    ASSERT_TRUE(sends[0].grants);
    core.unsent(sends[0]);
    EXPECT_FALSE(seen.contains(c.nonce));
    core.on_datagram(c.hello(std::nullopt, 1252), port_at(1004), clock_at(300));
    sends = core.take_sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].bytes.size(), 1252u);
    EXPECT_TRUE(seen.contains(c.nonce));
}

// A client whose address changes between its hello and its proof (a NAT's new port) has the session
// at the address its reply went to, and its confirmation goes where the proof came from too; the
// lane then follows it there by path check.
TEST(AcceptCore, AProofFromANewAddressOfTheClientOpensItsSession) {
    const Key32 key = core_key(8);
    AcceptCore core = first_lane_core(key, nullptr);
    CoreClient c(key);
    core.on_datagram(c.hello(), port_at(1005), clock_at(0));
    const auto reply = c.open_reply(core.take_sends().at(0).bytes);
    core.on_datagram(core_proof(reply->first, 8), port_at(1006), clock_at(10));
    ASSERT_TRUE(core.open());
    EXPECT_EQ(core.peer(), port_at(1005));
    EXPECT_EQ(core.proof_from(), port_at(1006));
}

// A pending hello that waited too long for its proof is given up; a full table of young ones
// leaves a newcomer unanswered until the oldest is a second old.
TEST(AcceptCore, PendingHellosExpireAndANewcomerWaitsForRoom) {
    const Key32 key = core_key(9);
    AcceptCore core = first_lane_core(key, nullptr);
    std::vector<CoreClient> waiting;
    std::vector<std::pair<Key32, HelloBody>> replies;
    for (int i = 0; i < 16; ++i) {
        waiting.emplace_back(key);
        core.on_datagram(waiting.back().hello(), port_at(static_cast<std::uint16_t>(4000 + i)), clock_at(i));
        replies.push_back(*waiting.back().open_reply(core.take_sends().at(0).bytes));
    }
    CoreClient late(key);
    core.on_datagram(late.hello(), port_at(4100), clock_at(500));
    EXPECT_TRUE(core.take_sends().empty());
    EXPECT_EQ(core.take_notes().at(0).kind, AcceptRefusal::Full);
    core.on_datagram(late.hello(), port_at(4100), clock_at(1001));
    EXPECT_EQ(core.take_sends().size(), 1u) << "the oldest made room";
    core.on_datagram(core_proof(replies[0].first, replies[0].second.ids.front()), port_at(4000), clock_at(1002));
    EXPECT_FALSE(core.open()) << "the hello pushed out opens nothing";
    // The core names the instant its oldest hello is given up, and gives it up then, not before.
    EXPECT_EQ(core.wake_at(), clock_at(1).mono + 10 * kSec + kNs);
    core.expire(core.wake_at() - kNs);
    EXPECT_EQ(core.wake_at(), clock_at(1).mono + 10 * kSec + kNs);
    core.expire(core.wake_at());
    EXPECT_EQ(core.wake_at(), clock_at(2).mono + 10 * kSec + kNs);
    core.on_datagram(core_proof(replies[1].first, replies[1].second.ids.front()), port_at(4001), clock_at(10'002));
    EXPECT_FALSE(core.open()) << "the hello given up opens nothing";
    core.expire(kCoreT0 + 20 * kSec);
    EXPECT_EQ(core.wake_at(), kNever) << "none waits";
    core.on_datagram(core_proof(replies[5].first, replies[5].second.ids.front()), port_at(4005), clock_at(20'001));
    EXPECT_FALSE(core.open()) << "an expired hello opens nothing";
}

// A first hello that does not open is told that this listener holds another key only when the key
// id it names is not this key's for its nonce: a hello of this key damaged on the way, and a further
// lane's hello, draw nothing, and a flood of another key's hellos draws no more words than the
// process's budget.
TEST(AcceptCore, OnlyAFirstHelloNamingAnotherKeysIdIsToldSoWithinTheBudget) {
    const Key32 key = core_key(1), other = core_key(2);
    const SockAddr client = port_at(1000);
    {
        AcceptCore core = first_lane_core(key, nullptr);
        CoreClient c(other);
        c.id_field = derive_key_id(other, c.nonce);
        core.on_datagram(c.hello(), client, clock_at(0));
        const auto words = sends_to(core.take_sends(), client);
        ASSERT_EQ(words.size(), 1u);
        EXPECT_TRUE(is_other_key_refusal(words[0], c.id_field, c.nonce));
        EXPECT_LT(words[0].size(), c.hello().size()) << "no amplification";
        EXPECT_EQ(core.take_notes().at(0).kind, AcceptRefusal::OtherKey);
        EXPECT_FALSE(core.open());
    }
    {
        AcceptCore core = first_lane_core(key, nullptr);
        CoreClient c(key);
        c.id_field = derive_key_id(key, c.nonce);
        auto damaged = c.hello();
        damaged[40] ^= 1;
        core.on_datagram(damaged, client, clock_at(10'000));
        EXPECT_TRUE(core.take_sends().empty()) << "a hello of this key changed on the way is no other key's";
        EXPECT_TRUE(core.take_notes().empty());
    }
    {
        AcceptCore core({key, 4, ExpectedLanes::single_lane(9), {}, nullptr, std::nullopt});
        CoreClient c(other);
        core.on_datagram(c.hello(9), client, clock_at(20'000));
        EXPECT_TRUE(core.take_sends().empty()) << "a further lane's hello names no key id";
    }
    {
        AcceptCore core = first_lane_core(key, nullptr);
        std::size_t words = 0;
        for (int i = 0; i < 60; ++i) {
            CoreClient c(other);
            c.id_field = derive_key_id(other, c.nonce);
            core.on_datagram(c.hello(), port_at(static_cast<std::uint16_t>(5000 + i)), clock_at(30'000));
            words += core.take_sends().size();
        }
        EXPECT_GE(words, 1u);
        EXPECT_LE(words, 20u) << "a few words a second, however many hellos";
    }
}

// Observers without the key, each copying some of the client's datagrams ahead of it from an
// address of its own, on the first lane and on a further one: whatever they copy, the lane opens on
// the client's proof, at the client's address, and the observer hears nothing it can open.
TEST(AcceptCore, EveryObserverModelLeavesTheLaneToItsClient) {
    const Key32 key = core_key(10);
    const SockAddr client = port_at(1100), observer = port_at(2100);
    const struct Case {
        const char* name;
        bool further;      // a further lane's hello, not a first one
        bool copy_hello;   // the hello, sent ahead from the observer
        bool copy_proof;   // the proof, sent ahead from the observer
        bool copy_repeat;  // the client's repeats of both, sent ahead again
    } cases[] = {
        {"a first hello copied ahead", false, true, false, false},
        {"a first lane's proof copied ahead", false, false, true, false},
        {"every datagram of a first lane copied ahead", false, true, true, true},
        {"a further lane's hello copied ahead", true, true, false, false},
        {"a further lane's proof copied ahead", true, false, true, false},
        {"every datagram of a further lane copied ahead", true, true, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SeenNonces seen;
        AcceptCore core = lane_core(key, k.further, &seen);
        CoreClient c(key);
        const auto hello = k.further ? c.hello(42) : c.hello();
        std::uint64_t ms = 0;
        if (k.copy_hello) core.on_datagram(hello, observer, clock_at(ms++));
        core.on_datagram(hello, client, clock_at(ms++));
        if (k.copy_repeat) core.on_datagram(hello, observer, clock_at(ms++));
        core.on_datagram(hello, client, clock_at(ms++));  // a repeat: the reply was lost, say
        const auto sends = core.take_sends();
        for (const auto& r : sends_to(sends, observer)) EXPECT_TRUE(c.open_reply(r)) << "a reply, of keys of its own";
        const auto mine = sends_to(sends, client);
        ASSERT_EQ(mine.size(), 2u) << "the client's hello and its repeat, answered alike";
        EXPECT_EQ(mine[0], mine[1]);
        const auto reply = c.open_reply(mine[0]);
        ASSERT_TRUE(reply);
        const std::uint32_t lane = k.further ? 42 : reply->second.ids.front();
        const auto proof = core_proof(reply->first, lane);
        if (k.copy_proof) core.on_datagram(proof, observer, clock_at(ms++));
        if (!k.copy_proof) core.on_datagram(proof, client, clock_at(ms++));
        ASSERT_TRUE(core.open());
        EXPECT_EQ(core.peer(), client);
        EXPECT_EQ(core.proof_from(), k.copy_proof ? observer : client);
        HelloResult opened = take_open_lane(core);
        EXPECT_EQ(opened.conn.peer, client);
        EXPECT_TRUE(opened.lost.empty());
    }
}

// Copies of the client's hello from many addresses of an observer's, ahead of the client's own and
// after it and its repeat: the client is answered however many came first, its repeat alike, and its
// proof opens the session at its address, though later copies pushed its answer out of those held.
TEST(AcceptCore, CopiesFromManyAddressesCrowdOutNoClient) {
    const Key32 key = core_key(12);
    const SockAddr client = port_at(1200);
    const struct Case {
        const char* name;
        bool further;
        int before, after;  // copies from addresses of their own, ahead of the client's hello and after it
    } cases[] = {
        {"sixteen copies ahead", false, 16, 0},
        {"twenty copies ahead", false, 20, 0},
        {"twenty ahead and forty after", false, 20, 40},
        {"a further lane's hello, twenty copies ahead and forty after", true, 20, 40},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SeenNonces seen;
        AcceptCore core = lane_core(key, k.further, &seen);
        CoreClient c(key);
        const auto hello = k.further ? c.hello(42) : c.hello();
        std::uint64_t ms = 0;
        auto copies = [&](int n, int base) {
            for (int i = 0; i < n; ++i)
                core.on_datagram(hello, port_at(static_cast<std::uint16_t>(3000 + base + i)), clock_at(ms++));
        };
        copies(k.before, 0);
        core.on_datagram(hello, client, clock_at(ms++));
        copies(k.after, k.before);
        core.on_datagram(hello, client, clock_at(ms++));  // its repeat
        copies(k.after, k.before + k.after);
        const auto sends = core.take_sends();
        EXPECT_EQ(sends.size(), static_cast<std::size_t>(k.before + 2 * k.after + 2)) << "every copy answered once";
        const auto mine = sends_to(sends, client);
        ASSERT_EQ(mine.size(), 2u);
        EXPECT_EQ(mine[0], mine[1]) << "the same reply, though its answer gave way meanwhile";
        const auto reply = c.open_reply(mine[0]);
        ASSERT_TRUE(reply);
        const std::uint32_t lane = k.further ? 42 : reply->second.ids.front();
        if (k.after >= 16) {
            core.on_datagram(core_proof(reply->first, lane), port_at(2999), clock_at(ms++));
            EXPECT_FALSE(core.open()) << "from an address that never asked, a proof of a reply pushed out is not met";
        }
        core.on_datagram(core_proof(reply->first, lane, 1), client, clock_at(ms++));
        ASSERT_TRUE(core.open());
        EXPECT_EQ(core.peer(), client);
        EXPECT_EQ(take_open_lane(core).conn.peer, client);
    }
}

// Replays of a client's first hello, idle, while its session waits for the proof, and after it,
// at a later wait sharing the record: only the first reply's address is ever granted anything new,
// and a replay after the session draws no word at all.
TEST(AcceptCore, ReplaysIdleDuringAndAfterASessionOpenNothingNew) {
    const Key32 key = core_key(11);
    SeenNonces seen;
    CoreClient c(key);
    const SockAddr client = port_at(1200), replayer = port_at(2200);
    AcceptCore core = first_lane_core(key, &seen);
    core.on_datagram(c.hello(), client, clock_at(0));
    const auto reply = c.open_reply(core.take_sends().at(0).bytes);
    ASSERT_TRUE(reply);
    // During: a replay from elsewhere is a copy, answered under keys of its own, which prove nothing.
    core.on_datagram(c.hello(), replayer, clock_at(1));
    const auto theirs = sends_to(core.take_sends(), replayer);
    ASSERT_EQ(theirs.size(), 1u);
    const auto their_reply = c.open_reply(theirs[0]);
    ASSERT_TRUE(their_reply);
    EXPECT_FALSE(std::equal(their_reply->first.span().begin(), their_reply->first.span().end(),
                            reply->first.span().begin()));
    core.on_datagram(core_proof(reply->first, 8), client, clock_at(2));
    ASSERT_TRUE(core.open());
    EXPECT_EQ(take_open_lane(core).conn.peer, client);
    // After, at a later wait (the next turn, or one after a restart that read the record), and idle.
    for (std::uint64_t at : {5'000u, 60'000u}) {
        AcceptCore later = first_lane_core(key, &seen);
        later.on_datagram(c.hello(), replayer, clock_at(at));
        EXPECT_TRUE(later.take_sends().empty());
        EXPECT_EQ(later.take_notes().at(0).kind, AcceptRefusal::Replayed);
        later.on_datagram(core_proof(reply->first, 8), replayer, clock_at(at + 1));
        EXPECT_FALSE(later.open());
    }
}

// A busy core: a listener whose port a proven session holds. A table of what other clients and
// observers send it, each on a fresh core and record, and what each draws.
TEST(AcceptCore, ABusyCoreTellsOthersItIsBusyAndOpensNothing) {
    const Key32 key = core_key(12), other = core_key(13);
    const SockAddr from = port_at(1300);
    enum class Sent { Fresh, Replay, BusyReplay, SessionHello, OtherKey, Damaged, Behind, Ahead, Untimed, LaneHello };
    const struct Case {
        const char* name;
        Sent sent;
        SessionView session;
        std::optional<AcceptRefusal> note;
        std::optional<std::string> says;  // the word, opened; none: nothing sent
        bool recorded;                    // its nonce now in the record
    } cases[] = {
        {"a keyed client's first hello", Sent::Fresh, {}, AcceptRefusal::Busy, std::string(kListenerBusy), true},
        {"a hello answered before", Sent::Replay, {}, AcceptRefusal::Replayed, std::nullopt, true},
        {"a hello answered busy, again", Sent::BusyReplay, {}, AcceptRefusal::BusyAgain, std::string(kListenerBusy),
         true},
        {"the session's own client's hello", Sent::SessionHello, {}, std::nullopt, std::nullopt, false},
        {"another key's hello", Sent::OtherKey, {}, AcceptRefusal::OtherKey, std::string("other key"), false},
        {"a hello of this key changed on the way", Sent::Damaged, {}, std::nullopt, std::nullopt, false},
        {"a clock 200 s behind", Sent::Behind, {}, AcceptRefusal::ClockOff, std::string("200 s behind"), false},
        {"a clock 200 s ahead", Sent::Ahead, {}, AcceptRefusal::ClockOff, std::string("200 s ahead"), false},
        {"a hello without a sealed time", Sent::Untimed, {}, AcceptRefusal::Untimed, std::nullopt, false},
        {"a further lane's hello", Sent::LaneHello, {}, std::nullopt, std::nullopt, false},
        {"a keyed hello while the session lingers", Sent::Fresh, {true, false}, AcceptRefusal::EndsLinger,
         std::nullopt, false},
        {"a keyed hello while its client is silent", Sent::Fresh, {false, true}, AcceptRefusal::ClientSilent,
         std::nullopt, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SeenNonces seen;
        CoreClient session(key), c(k.sent == Sent::OtherKey ? other : key);
        BusyTerms terms;
        terms.session_nonce = session.nonce;
        AcceptCore core({key, 1, ExpectedLanes::session_list({0}), {}, &seen, terms});
        if (k.sent == Sent::Replay) (void)seen.add(c.nonce);
        if (k.sent == Sent::BusyReplay) (void)seen.add_busy(c.nonce);
        if (k.sent == Sent::OtherKey) c.id_field = derive_key_id(other, c.nonce);
        if (k.sent == Sent::Damaged) c.id_field = derive_key_id(key, c.nonce);
        if (k.sent == Sent::Behind) c.sealed = kCoreUnix - 200;
        if (k.sent == Sent::Ahead) c.sealed = kCoreUnix + 200;
        auto d = k.sent == Sent::SessionHello ? session.hello() : k.sent == Sent::LaneHello ? c.hello(5) : c.hello();
        if (k.sent == Sent::Damaged) d[40] ^= 1;
        if (k.sent == Sent::Untimed) {
            std::string json = R"({"v":1,"size":1300,"lanes":1,"feat":["pace"]})";
            PacketKey hk = derive_hello_keys(key, c.nonce);
            ASSERT_TRUE(build_hello_datagram(d, make_header(0, 77, PacketType::Hello, 0), c.nonce, json, hk));
        }
        const bool judged = core.judges(d);
        EXPECT_EQ(judged, k.sent != Sent::SessionHello && k.sent != Sent::LaneHello);
        if (judged) core.on_datagram(d, from, clock_at(10'000 * static_cast<std::uint64_t>(&k - cases)), k.session);
        const auto sends = core.take_sends();
        const auto notes = core.take_notes();
        EXPECT_FALSE(core.open());
        if (k.note) {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].kind, *k.note);
        } else {
            EXPECT_TRUE(notes.empty());
        }
        EXPECT_EQ(seen.contains(c.nonce), k.recorded);
        if (!k.says) {
            EXPECT_TRUE(sends.empty());
            continue;
        }
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].to, from);
        EXPECT_LT(sends[0].bytes.size(), d.size() + 1) << "no amplification";
        if (k.sent == Sent::OtherKey) {
            EXPECT_TRUE(is_other_key_refusal(sends[0].bytes, c.id_field, c.nonce));
            continue;
        }
        const auto r = c.open_reply(sends[0].bytes);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->second.error);
        EXPECT_NE(r->second.error->find(*k.says), std::string::npos) << *r->second.error;
    }
}

// A busy core's words are a few a second on its own clock, however many keyed hellos come; a busy
// word that cannot leave is taken back, so its client, asking again, is told again; a client that
// lost the race is told again when its proof repeats, a few times, and a packet on its lane that
// does not open is told nothing.
TEST(AcceptCore, ABusyCoresWordsKeepToTheirBudgetAndALoserIsToldAgain) {
    const Key32 key = core_key(14);
    SeenNonces seen;
    CoreClient loser(key);
    std::array<std::uint8_t, kNonceLen> snonce{};
    random_bytes(snonce);
    const Key32 master = derive_session_master(key, loser.nonce, snonce);
    BusyTerms terms;
    terms.lost.push_back(LostRace{4242, master, loser.nonce, 1300});
    AcceptCore core({key, 1, ExpectedLanes::session_list({0}), {}, &seen, terms});
    std::size_t words = 0;
    for (int i = 0; i < 100; ++i) {
        CoreClient c(key);
        core.on_datagram(c.hello(), port_at(static_cast<std::uint16_t>(1400 + i)), clock_at(0));
        words += core.take_sends().size();
    }
    EXPECT_EQ(words, 20u) << "a second's budget";
    CoreClient next(key);
    core.on_datagram(next.hello(), port_at(1500), clock_at(1'000));
    auto sends = core.take_sends();
    ASSERT_EQ(sends.size(), 1u) << "the next second's";
    ASSERT_TRUE(sends[0].grants);
    core.unsent(sends[0]);
    EXPECT_FALSE(seen.contains(next.nonce)) << "an answer that never left answered nothing";
    core.on_datagram(next.hello(), port_at(1500), clock_at(1'001));
    EXPECT_EQ(core.take_sends().size(), 1u);

    const auto proof = core_proof(master, 4242);
    EXPECT_TRUE(core.judges(proof));
    EXPECT_FALSE(core.judges(core_proof(master, 4243))) << "another lane's packet is the session's";
    core.on_datagram(core_proof(core_key(15), 4242), port_at(1600), clock_at(2'000));
    EXPECT_TRUE(core.take_sends().empty()) << "a packet that does not open";
    std::size_t told = 0;
    for (int i = 0; i < 12; ++i) {
        core.on_datagram(proof, port_at(1600), clock_at(3'000 + 100 * static_cast<std::uint64_t>(i)));
        for (const Outgoing& o : core.take_sends()) {
            const auto r = loser.open_reply(o.bytes);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->second.error, kListenerBusy);
            ++told;
        }
    }
    EXPECT_EQ(told, 8u);
}

// What the open lane's tail does with each datagram before its client's first word, on the test's
// clock: a repeat of the hello gets the reply byte for byte and a confirmation, one of another size
// or nonce nothing; a repeat of the proof, from wherever it comes, a confirmation there; every
// confirmation a packet number of its own.
TEST(AcceptCore, TheTailAnswersRepeatsOfTheHelloAndTheProofFromItsSends) {
    const Key32 key = core_key(21);
    SeenNonces seen;
    AcceptCore core = first_lane_core(key, &seen);
    CoreClient c(key), other(key);
    const SockAddr client = port_at(1000), observer = port_at(2000), moved = port_at(1001);
    const auto hello = c.hello();
    core.on_datagram(hello, client, clock_at(0));
    const auto reply_bytes = sends_to(core.take_sends(), client).at(0);
    const auto reply = c.open_reply(reply_bytes);
    ASSERT_TRUE(reply);
    core.on_datagram(core_proof(reply->first, 8), client, clock_at(3));
    ASSERT_TRUE(core.open());
    HelloResult lane = take_open_lane(core);
    (void)core.take_sends();
    AcceptTail tail(lane.conn, clock_at(3).mono);
    EpochKeys at_client(reply->first, Direction::ServerToClient);
    std::vector<std::uint64_t> numbers;
    auto confirms = [&](const Outgoing& o) {
        numbers.push_back(parse_packet_header(o.bytes)->number);
        return is_session_proof(at_client, 8, o.bytes);
    };

    struct Row {
        const char* what;
        std::vector<std::uint8_t> d;
        SockAddr from;
        TailDatagram kind;
        std::vector<SockAddr> answered_at;  // the reply first for a hello, then the confirmation
    };
    const std::vector<Row> rows = {
        {"the hello again", hello, client, TailDatagram::Hello, {client, client}},
        {"the hello copied from elsewhere", hello, observer, TailDatagram::Hello, {client, client}},
        {"the hello at another size", c.hello(std::nullopt, 1252), client, TailDatagram::Other, {}},
        {"another client's hello", other.hello(), client, TailDatagram::Other, {}},
        {"the proof again", core_proof(reply->first, 8), client, TailDatagram::Proof, {client}},
        {"the proof from a new address", core_proof(reply->first, 8, 1), moved, TailDatagram::Proof, {moved}},
        {"the proof copied ahead", core_proof(reply->first, 8, 1), observer, TailDatagram::Proof, {observer}},
        {"a proof under other keys", core_proof(core_key(22), 8, 2), observer, TailDatagram::Other, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(tail.is_word(lane.conn, r.d));
        EXPECT_EQ(tail.on_datagram(lane.conn, r.d, r.from, clock_at(10).mono), r.kind);
        const auto sends = tail.take_sends();
        ASSERT_EQ(sends.size(), r.answered_at.size());
        for (std::size_t i = 0; i < sends.size(); ++i) EXPECT_EQ(sends[i].to, r.answered_at[i]);
        if (r.kind == TailDatagram::Hello) EXPECT_EQ(sends[0].bytes, reply_bytes) << "the reply, byte for byte";
        if (!sends.empty()) EXPECT_TRUE(confirms(sends.back()));
    }
    EXPECT_EQ(tail.phase(), AcceptTail::Phase::Waiting);
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_GT(numbers[i], numbers[i - 1]);
    EXPECT_EQ(lane.conn.next_pn, numbers.back() + 1) << "the lane's packets go on past every confirmation";
}

// How the tail ends on the test's clock: a proven client's silence, which only a proof newer than
// every one before or a further lane's coming puts off, and which wake_at names to the instant; the
// client's first word; and a lane its client opened without a proof, which waits for no silence and
// takes any datagram but a hello as its client's word.
TEST(AcceptCore, TheTailEndsAtTheProvenClientsSilenceOrItsWordAndWakesWhenDue) {
    const Key32 key = core_key(23);
    CoreClient c(key);
    const SockAddr client = port_at(1000), observer = port_at(2000);
    AcceptCore core = first_lane_core(key, nullptr);
    core.on_datagram(c.hello(), client, clock_at(0));
    const auto reply = c.open_reply(sends_to(core.take_sends(), client).at(0));
    ASSERT_TRUE(reply);
    core.on_datagram(core_proof(reply->first, 8, 5), client, clock_at(4));
    HelloResult lane = take_open_lane(core);
    const MonoTime open = clock_at(4).mono;
    AcceptTail tail(lane.conn, open);
    ASSERT_EQ(tail.wake_at(), open + kProvenSilenceFloor + kNs);

    // Copies of the proof that opened the lane, or of an older one, put nothing off.
    for (std::uint64_t pn : {5, 3, 5})
        (void)tail.on_datagram(lane.conn, core_proof(reply->first, 8, pn), observer, open + 100 * kMs);
    EXPECT_EQ(tail.wake_at(), open + kProvenSilenceFloor + kNs);
    tail.on_time(tail.wake_at() - kNs);
    EXPECT_EQ(tail.phase(), AcceptTail::Phase::Waiting);
    // A newer proof does, and so does a further lane's coming.
    (void)tail.on_datagram(lane.conn, core_proof(reply->first, 8, 6), client, open + kSec);
    EXPECT_EQ(tail.wake_at(), open + kSec + kProvenSilenceFloor + kNs);
    tail.heard(open + 2 * kSec);
    const MonoTime due = open + 2 * kSec + kProvenSilenceFloor + kNs;
    EXPECT_EQ(tail.wake_at(), due);
    tail.on_time(due - kNs);
    EXPECT_EQ(tail.phase(), AcceptTail::Phase::Waiting);
    tail.on_time(due);
    EXPECT_EQ(tail.phase(), AcceptTail::Phase::Silent);
    EXPECT_EQ(tail.wake_at(), kNever) << "nothing more to wait for";
    EXPECT_NE(tail.gone().chain_text().find("sent nothing"), std::string::npos);
    EXPECT_EQ(retry_class(tail.gone()), Retry::Again);

    // The client's word, before its silence is over: the tail's end, the datagram the lane's.
    AcceptTail spoken(lane.conn, open);
    const auto word = core_proof(reply->first, 8, 7, 1);
    EXPECT_TRUE(spoken.is_word(lane.conn, word));
    EXPECT_EQ(spoken.on_datagram(lane.conn, word, client, open + kSec), TailDatagram::Word);
    EXPECT_EQ(spoken.phase(), AcceptTail::Phase::Word);
    EXPECT_TRUE(spoken.take_sends().empty());
    // Until the further lanes come, the silence counts on from that word.
    EXPECT_EQ(spoken.wake_at(), open + kSec + kProvenSilenceFloor + kNs);
    EXPECT_FALSE(spoken.is_word(lane.conn, core_proof(core_key(24), 8, 8, 1))) << "anyone can send a datagram";

    // A further lane of a client that proves none: no silence, any datagram but a hello its word.
    CoreClient old(key);
    old.proves_lanes = false;
    AcceptCore further({key, 1, ExpectedLanes::single_lane(9), {}, nullptr, std::nullopt});
    further.on_datagram(old.hello(9), client, clock_at(0));
    ASSERT_TRUE(further.open());
    HelloResult lane9 = take_open_lane(further);
    AcceptTail unproven(lane9.conn, open);
    EXPECT_EQ(unproven.wake_at(), kNever);
    EXPECT_TRUE(unproven.is_word(lane9.conn, std::vector<std::uint8_t>(40, 0x02)));
    EXPECT_FALSE(unproven.is_word(lane9.conn, old.hello(9)));
}

}  // namespace
}  // namespace ostrand
