// The path rule driven alone on the test's own clock, between a client and the observers of the
// path: one that sends copies of every packet of the client's ahead of it from an address of its
// own, one that also hands the lane's challenges on to the client, one that replays what it saw, and
// a client whose NAT gives it a new address mid-copy. Datagrams take 0.5 ms each way; an observer's
// copy arrives 0.1 ms before the client's own.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/transport/path_rule.hpp"

namespace ostrand {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kT0 = 1'000'000'000'000;
constexpr std::uint64_t kHop = kMs / 2;
constexpr std::uint64_t kAhead = kMs / 10;

SockAddr rule_at(std::uint16_t port) { return SockAddr::loopback(AF_INET, port); }
const SockAddr kClientA = rule_at(1000);
const SockAddr kClientB = rule_at(2000);
const SockAddr kObserver = rule_at(3000);
const SockAddr kServer = rule_at(47700);

struct Model {
    const char* name;
    bool copies_ahead = false;      // the observer sends each packet of the client's ahead of it
    bool relays_challenges = false;  // and hands the challenges sent to it on to the client
    bool replays = false;           // it sends every packet it saw again once the client idles
    std::optional<std::uint64_t> rebind_at;  // the client's NAT gives it kClientB then, ms
    // How often the client sends, ms, given whether the lane's sends reach it: a download's client
    // acknowledges what comes, and sends once a second while nothing does.
    std::function<std::uint64_t(std::uint64_t now_ms, bool reached)> every;
    // What must hold at the end.
    SockAddr ends_at;
    std::uint64_t most_at_observer_ms;  // the longest stretch the lane's sends go to the observer
};

// What reached the server: a packet of the lane, a path check among them.
struct Arrival {
    SockAddr from;
    std::uint64_t number = 0;
    std::optional<PathCheckPacket> check;
};

class PathSim {
public:
    explicit PathSim(const Model& m) : m_(m), rule_(kClientA, kT0, 1) {}

    void run(std::uint64_t until_ms) {
        std::uint64_t next_send = kT0;
        for (std::uint64_t now = kT0; now < kT0 + until_ms * kMs; now += kMs / 10) {
            if (m_.rebind_at && now >= kT0 + *m_.rebind_at * kMs) client_at_ = kClientB;
            if (now >= next_send) {
                client_sends(now, std::nullopt);
                next_send = now + m_.every((now - kT0) / kMs, rule_.peer() == client_at_) * kMs;
            }
            deliver(now);
            watch(now);
        }
    }

    std::uint64_t longest_at_observer_ms() const { return longest_ / kMs; }
    std::size_t challenges() const { return challenges_; }
    const PathRule& rule() const { return rule_; }

private:
    // A packet of the client's leaves from where it is now; the observer's copy comes ahead.
    void client_sends(std::uint64_t now, std::optional<PathCheckPacket> check) {
        Arrival a{client_at_, next_pn_++, check};
        if (m_.copies_ahead) queue(now + kHop - kAhead, Arrival{kObserver, a.number, a.check});
        if (m_.replays) seen_.push_back(a);
        queue(now + kHop, a);
    }
    void queue(std::uint64_t at, Arrival a) { wire_.emplace(at, std::move(a)); }

    void deliver(std::uint64_t now) {
        while (!wire_.empty() && wire_.begin()->first <= now) {
            Arrival a = wire_.begin()->second;
            wire_.erase(wire_.begin());
            if (a.check) rule_.on_check(*a.check, a.from, true);
            const bool fresh = numbers_.insert(a.number).second;
            rule_.on_packet(a.from, a.number, a.check.has_value(), fresh, now, PathPeer{true, kMs});
            for (const PathSend& s : rule_.take_sends()) to_client(s, now);
        }
        if (m_.replays && now == kT0 + 3000 * kMs)
            for (const Arrival& a : seen_) queue(now + kHop, Arrival{kObserver, a.number, a.check});
    }

    // A challenge reaches the client where it is, or through the observer that hands it on; the
    // client answers to the server from where it is, with a packet that is no path check beside it.
    void to_client(const PathSend& s, std::uint64_t now) {
        ASSERT_TRUE(s.check);
        ++challenges_;
        const bool reaches = s.to == client_at_ || (s.to == kObserver && m_.relays_challenges);
        if (!reaches) return;
        PathRule client(kServer, now);
        client.on_check(*s.check, kServer, false);
        for (const PathSend& out : client.take_sends()) client_sends(now + kHop, out.check);
    }

    void watch(std::uint64_t now) {
        if (rule_.peer() == kObserver) {
            if (!since_) since_ = now;
            longest_ = std::max(longest_, now - *since_);
        } else {
            since_.reset();
        }
    }

    const Model& m_;
    PathRule rule_;
    SockAddr client_at_ = kClientA;
    std::uint64_t next_pn_ = 100;
    std::multimap<std::uint64_t, Arrival> wire_;
    std::set<std::uint64_t> numbers_;
    std::vector<Arrival> seen_;
    std::optional<std::uint64_t> since_;
    std::uint64_t longest_ = 0;
    std::size_t challenges_ = 0;
};

// Every millisecond while the lane's sends reach it, once a second else: a one-lane download's
// client. From 2 s to 5 s the listener has nothing to send (it reads its disk, say), and the client
// sends once a second all the same.
std::uint64_t download(std::uint64_t now_ms, bool reached) {
    if (now_ms >= 2000 && now_ms < 5000) return 1000;
    return reached ? 1 : 1000;
}
std::uint64_t busy(std::uint64_t, bool) { return 1; }
// Busy for 2 s, then once a second: a session at its end, waiting.
std::uint64_t then_idle(std::uint64_t now_ms, bool) { return now_ms < 2000 ? 1 : 1000; }

// The lane's sends never stay with the observer whatever it copies or hands on, and follow a
// client whose NAT gave it a new address.
TEST(PathRule, NoObserverHoldsTheLaneAndAClientThatMovedIsFollowed) {
    const Model models[] = {
        {"copies ahead", true, false, false, std::nullopt, busy, kClientA, 0},
        {"copies ahead, the client idle", true, false, false, std::nullopt, then_idle, kClientA, 0},
        {"challenges relayed, the client busy", true, true, false, std::nullopt, busy, kClientA, 0},
        // The pause lets the copies take the lane for one of the client's packets, and the client's
        // own copy of it, a hop behind, takes it back.
        {"challenges relayed, a one-lane download", true, true, false, std::nullopt, download, kClientA, 1},
        {"challenges relayed, the client idle", true, true, false, std::nullopt, then_idle, kClientA, 1},
        {"replays once the client idles", true, true, true, std::nullopt, then_idle, kClientA, 1},
        {"honest NAT rebinding", false, false, false, 1000, busy, kClientB, 0},
        {"NAT rebinding of an idle client", false, false, false, 3000, then_idle, kClientB, 0},
    };
    for (const Model& m : models) {
        SCOPED_TRACE(m.name);
        PathSim sim(m);
        sim.run(10'000);
        EXPECT_EQ(sim.rule().peer().to_string(), m.ends_at.to_string());
        EXPECT_LE(sim.longest_at_observer_ms(), m.most_at_observer_ms);
        // However many copies come, a few challenges a round trip, never one a packet.
        EXPECT_LE(sim.challenges(), 10'000 * kMs / kPathCheckInterval * 2 + 4);
    }
}

// One step at a time: the lane moves only to a validated address, only on its newest packet that
// is not a path check, and only once the address it answers has been quiet; a repeat moves nothing.
TEST(PathRule, ALaneMovesOnlyOnTheNewestNonProbingPacketFromAValidatedPathAfterTheQuiet) {
    PathRule rule(kClientA, kT0, 1);
    const PathPeer who{true, kMs};
    rule.on_packet(kClientB, 10, false, true, kT0 + 1, who);
    auto sent = rule.take_sends();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].check);
    EXPECT_EQ(sent[0].to, kClientB);
    EXPECT_EQ(rule.peer(), kClientA) << "not validated yet";
    // An answer copied from elsewhere validates nothing; the client's own from there does.
    rule.on_check(PathCheckPacket{PathCheckKind::Answer, sent[0].check->token}, kObserver, true);
    EXPECT_FALSE(rule.validated(kObserver));
    EXPECT_FALSE(rule.validated(kClientB));
    rule.on_check(PathCheckPacket{PathCheckKind::Answer, sent[0].check->token}, kClientB, true);
    EXPECT_TRUE(rule.validated(kClientB));
    const struct Step {
        const char* what;
        std::uint64_t number;
        bool probing;
        bool fresh;
        std::uint64_t at;
        SockAddr peer;
    } steps[] = {
        {"the old address only just sent", 12, false, true, kLeftPathQuiet - 1, kClientA},
        {"a repeat moves nothing", 11, false, false, kLeftPathQuiet, kClientA},
        {"a path check moves nothing", 13, true, true, kLeftPathQuiet, kClientA},
        {"an older packet moves nothing", 12, false, true, kLeftPathQuiet, kClientA},
        {"the newest packet after the quiet moves it", 14, false, true, kLeftPathQuiet, kClientB},
    };
    for (const Step& s : steps) {
        rule.on_packet(kClientB, s.number, s.probing, s.fresh, kT0 + s.at, who);
        EXPECT_EQ(rule.peer().to_string(), s.peer.to_string()) << s.what;
    }
    // The address left is challenged: a client still there answers and takes the lane back.
    sent = rule.take_sends();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().to, kClientA);
    rule.on_packet(kClientA, 9, false, false, kT0 + kLeftPathQuiet + kMs, who);
    EXPECT_EQ(rule.peer(), kClientA);
    // From then on only a long quiet of the client moves it.
    rule.on_packet(kClientB, 20, false, true, kT0 + kLeftPathQuiet + kPeerQuiet, who);
    EXPECT_EQ(rule.peer(), kClientA);
    rule.on_packet(kClientB, 21, false, true, kT0 + 2 * kLeftPathQuiet + 2 * kMs + kPeerQuiet, who);
    EXPECT_EQ(rule.peer(), kClientB);
}

// A client answers each challenge to its peer, wherever it came from, with a packet that is no
// path check beside it; it never moves, and an answer it is sent means nothing to it.
TEST(PathRule, AClientAnswersEveryChallengeToItsPeerWithAPacketBesideIt) {
    PathRule client(kServer, kT0);
    const PathToken token{1, 2, 3};
    client.on_check(PathCheckPacket{PathCheckKind::Challenge, token}, kObserver, false);
    auto sent = client.take_sends();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].to, kServer);
    ASSERT_TRUE(sent[0].check);
    EXPECT_EQ(sent[0].check->kind, PathCheckKind::Answer);
    EXPECT_EQ(sent[0].check->token, token);
    EXPECT_EQ(sent[1].to, kServer);
    EXPECT_FALSE(sent[1].check);
    client.on_check(PathCheckPacket{PathCheckKind::Answer, token}, kObserver, false);
    EXPECT_TRUE(client.take_sends().empty());
}

}  // namespace
}  // namespace ostrand
