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

constexpr std::uint64_t kRuleMs = 1'000'000;
constexpr std::uint64_t kRuleT0 = 1'000'000'000'000;
constexpr std::uint64_t kRuleHop = kRuleMs / 2;
constexpr std::uint64_t kRuleAhead = kRuleMs / 10;

SockAddr rule_at(std::uint16_t port) { return SockAddr::loopback(AF_INET, port); }
const SockAddr kRuleClientA = rule_at(1000);
const SockAddr kRuleClientB = rule_at(2000);
const SockAddr kRuleObserver = rule_at(3000);
const SockAddr kRuleServer = rule_at(47700);

struct RuleModel {
    const char* name;
    bool copies_ahead = false;               // the observer sends each packet of the client's ahead of it
    bool relays_challenges = false;          // and hands the challenges sent to it on to the client
    bool replays = false;                    // it sends every packet it saw again once the client idles
    std::optional<std::uint64_t> rebind_at;  // the client's NAT gives it kRuleClientB then, ms
    // How often the client sends, ms, given whether the lane's sends reach it: a download's client
    // acknowledges what comes, and sends once a second while nothing does.
    std::function<std::uint64_t(std::uint64_t now_ms, bool reached)> every;
    // What must hold at the end.
    SockAddr ends_at;
    std::uint64_t most_at_observer_ms;  // the longest stretch the lane's sends go to the observer
    // Of the client's own datagrams, every n-th is lost on its way (0: none), its copy ahead not.
    std::uint64_t lose_every = 0;
};

// What reached the server: a packet of the lane, a path check among them.
struct RuleArrival {
    SockAddr from;
    std::uint64_t number = 0;
    std::optional<PathCheckPacket> check;
};

class PathSim {
public:
    explicit PathSim(const RuleModel& m) : m_(m), rule_(kRuleClientA, kRuleT0, 1) {}

    void run(std::uint64_t until_ms) {
        std::uint64_t next_send = kRuleT0;
        for (std::uint64_t now = kRuleT0; now < kRuleT0 + until_ms * kRuleMs; now += kRuleMs / 10) {
            if (m_.rebind_at && now >= kRuleT0 + *m_.rebind_at * kRuleMs) client_at_ = kRuleClientB;
            if (now >= next_send) {
                client_sends(now, std::nullopt);
                next_send = now + m_.every((now - kRuleT0) / kRuleMs, rule_.peer() == client_at_) * kRuleMs;
            }
            deliver(now);
            watch(now);
        }
    }

    std::uint64_t longest_at_observer_ms() const { return longest_ / kRuleMs; }
    std::size_t challenges() const { return challenges_; }
    const PathRule& rule() const { return rule_; }

private:
    // A packet of the client's leaves from where it is now; the observer's copy comes ahead.
    void client_sends(std::uint64_t now, std::optional<PathCheckPacket> check) {
        RuleArrival a{client_at_, next_pn_++, check};
        if (m_.copies_ahead) queue(now + kRuleHop - kRuleAhead, RuleArrival{kRuleObserver, a.number, a.check});
        if (m_.replays) seen_.push_back(a);
        if (m_.lose_every != 0 && ++own_sent_ % m_.lose_every == 0) return;
        queue(now + kRuleHop, a);
    }
    void queue(std::uint64_t at, RuleArrival a) { wire_.emplace(at, std::move(a)); }

    void deliver(std::uint64_t now) {
        while (!wire_.empty() && wire_.begin()->first <= now) {
            RuleArrival a = wire_.begin()->second;
            wire_.erase(wire_.begin());
            if (a.check) rule_.on_check(*a.check, a.from, true);
            const bool fresh = numbers_.insert(a.number).second;
            rule_.on_packet(a.from, a.number, a.check.has_value(), fresh, now, PathPeer{true, kRuleMs});
            for (const PathSend& s : rule_.take_sends()) to_client(s, now);
        }
        if (m_.replays && now == kRuleT0 + 3000 * kRuleMs)
            for (const RuleArrival& a : seen_) queue(now + kRuleHop, RuleArrival{kRuleObserver, a.number, a.check});
    }

    // A challenge reaches the client where it is, or through the observer that hands it on; the
    // client answers to the server from where it is, with a packet that is no path check beside it.
    void to_client(const PathSend& s, std::uint64_t now) {
        ASSERT_TRUE(s.check);
        ++challenges_;
        const bool reaches = s.to == client_at_ || (s.to == kRuleObserver && m_.relays_challenges);
        if (!reaches) return;
        PathRule client(kRuleServer, now);
        client.on_check(*s.check, kRuleServer, false);
        for (const PathSend& out : client.take_sends()) client_sends(now + kRuleHop, out.check);
    }

    void watch(std::uint64_t now) {
        if (rule_.peer() == kRuleObserver) {
            if (!since_) since_ = now;
            longest_ = std::max(longest_, now - *since_);
        } else {
            since_.reset();
        }
    }

    const RuleModel& m_;
    PathRule rule_;
    SockAddr client_at_ = kRuleClientA;
    std::uint64_t next_pn_ = 100;
    std::multimap<std::uint64_t, RuleArrival> wire_;
    std::set<std::uint64_t> numbers_;
    std::vector<RuleArrival> seen_;
    std::optional<std::uint64_t> since_;
    std::uint64_t longest_ = 0;
    std::size_t challenges_ = 0;
    std::uint64_t own_sent_ = 0;
};

// Every millisecond while the lane's sends reach it, once a second else: a one-lane download's
// client. From 2 s to 5 s the listener has nothing to send (it reads its disk, say), and the client
// sends once a second all the same.
std::uint64_t rule_download(std::uint64_t now_ms, bool reached) {
    if (now_ms >= 2000 && now_ms < 5000) return 1000;
    return reached ? 1 : 1000;
}
std::uint64_t rule_busy(std::uint64_t, bool) { return 1; }
// Busy for 2 s, then once a second: a session at its end, waiting.
std::uint64_t rule_then_idle(std::uint64_t now_ms, bool) { return now_ms < 2000 ? 1 : 1000; }

// The lane's sends never stay with the observer whatever it copies or hands on, and follow a
// client whose NAT gave it a new address.
TEST(PathRule, NoObserverHoldsTheLaneAndAClientThatMovedIsFollowed) {
    const RuleModel models[] = {
        {"copies ahead", true, false, false, std::nullopt, rule_busy, kRuleClientA, 0},
        {"copies ahead, the client idle", true, false, false, std::nullopt, rule_then_idle, kRuleClientA, 0},
        {"challenges relayed, the client busy", true, true, false, std::nullopt, rule_busy, kRuleClientA, 0},
        // The pause lets the copies take the lane for one of the client's packets, and the client's
        // own copy of it, a hop behind, takes it back.
        {"challenges relayed, a one-lane download", true, true, false, std::nullopt, rule_download, kRuleClientA, 1},
        {"challenges relayed, the client idle", true, true, false, std::nullopt, rule_then_idle, kRuleClientA, 1},
        {"replays once the client idles", true, true, true, std::nullopt, rule_then_idle, kRuleClientA, 1},
        // The client's own copy of the packet that moved the lane is lost: the challenge of the path
        // left draws its answer from there at once, where its next packet would come a second later.
        {"challenges relayed, the client idle on a lossy path", true, true, false, std::nullopt, rule_then_idle,
         kRuleClientA, 5, 2},
        {"honest NAT rebinding", false, false, false, 1000, rule_busy, kRuleClientB, 0},
        {"NAT rebinding of an idle client", false, false, false, 3000, rule_then_idle, kRuleClientB, 0},
    };
    for (const RuleModel& m : models) {
        SCOPED_TRACE(m.name);
        PathSim sim(m);
        sim.run(10'000);
        EXPECT_EQ(sim.rule().peer().to_string(), m.ends_at.to_string());
        EXPECT_LE(sim.longest_at_observer_ms(), m.most_at_observer_ms);
        // However many copies come, a few challenges a round trip, never one a packet.
        EXPECT_LE(sim.challenges(), 10'000 * kRuleMs / kPathCheckInterval * 2 + 4);
    }
}

// One step at a time: the lane moves only to a validated address, only on its newest packet that
// is not a path check, and only once the address it answers has been quiet; a repeat moves nothing.
TEST(PathRule, ALaneMovesOnlyOnTheNewestNonProbingPacketFromAValidatedPathAfterTheQuiet) {
    PathRule rule(kRuleClientA, kRuleT0, 1);
    const PathPeer who{true, kRuleMs};
    rule.on_packet(kRuleClientB, 10, false, true, kRuleT0 + 1, who);
    auto sent = rule.take_sends();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].check);
    EXPECT_EQ(sent[0].to, kRuleClientB);
    EXPECT_EQ(rule.peer(), kRuleClientA) << "not validated yet";
    // An answer copied from elsewhere validates nothing; the client's own from there does.
    rule.on_check(PathCheckPacket{PathCheckKind::Answer, sent[0].check->token}, kRuleObserver, true);
    EXPECT_FALSE(rule.validated(kRuleObserver));
    EXPECT_FALSE(rule.validated(kRuleClientB));
    rule.on_check(PathCheckPacket{PathCheckKind::Answer, sent[0].check->token}, kRuleClientB, true);
    EXPECT_TRUE(rule.validated(kRuleClientB));
    const struct Step {
        const char* what;
        std::uint64_t number;
        bool probing;
        bool fresh;
        std::uint64_t at;
        SockAddr peer;
    } steps[] = {
        {"the old address only just sent", 12, false, true, kLeftPathQuiet - 1, kRuleClientA},
        {"a repeat moves nothing", 11, false, false, kLeftPathQuiet, kRuleClientA},
        {"a path check moves nothing", 13, true, true, kLeftPathQuiet, kRuleClientA},
        {"an older packet moves nothing", 12, false, true, kLeftPathQuiet, kRuleClientA},
        {"the newest packet after the quiet moves it", 14, false, true, kLeftPathQuiet, kRuleClientB},
    };
    for (const Step& s : steps) {
        rule.on_packet(kRuleClientB, s.number, s.probing, s.fresh, kRuleT0 + s.at, who);
        EXPECT_EQ(rule.peer().to_string(), s.peer.to_string()) << s.what;
    }
    // The address left is challenged: a client still there answers and takes the lane back.
    sent = rule.take_sends();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().to, kRuleClientA);
    rule.on_packet(kRuleClientA, 9, false, false, kRuleT0 + kLeftPathQuiet + kRuleMs, who);
    EXPECT_EQ(rule.peer(), kRuleClientA);
    // From then on only a long quiet of the client moves it.
    rule.on_packet(kRuleClientB, 20, false, true, kRuleT0 + kLeftPathQuiet + kPeerQuiet, who);
    EXPECT_EQ(rule.peer(), kRuleClientA);
    rule.on_packet(kRuleClientB, 21, false, true, kRuleT0 + 2 * kLeftPathQuiet + 2 * kRuleMs + kPeerQuiet, who);
    EXPECT_EQ(rule.peer(), kRuleClientB);
}

// A client answers each challenge to its peer, wherever it came from, with a packet that is no
// path check beside it; it never moves, and an answer it is sent means nothing to it.
TEST(PathRule, AClientAnswersEveryChallengeToItsPeerWithAPacketBesideIt) {
    PathRule client(kRuleServer, kRuleT0);
    const PathToken token{1, 2, 3};
    client.on_check(PathCheckPacket{PathCheckKind::Challenge, token}, kRuleObserver, false);
    auto sent = client.take_sends();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].to, kRuleServer);
    ASSERT_TRUE(sent[0].check);
    EXPECT_EQ(sent[0].check->kind, PathCheckKind::Answer);
    EXPECT_EQ(sent[0].check->token, token);
    EXPECT_EQ(sent[1].to, kRuleServer);
    EXPECT_FALSE(sent[1].check);
    client.on_check(PathCheckPacket{PathCheckKind::Answer, token}, kRuleObserver, false);
    EXPECT_TRUE(client.take_sends().empty());
}

}  // namespace
}  // namespace ostrand
