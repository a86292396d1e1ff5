// The path rule driven alone on the test's own clock, between a client and the observers of the
// path: one that sends copies of every packet of the client's ahead of it from an address of its
// own, one that also hands the lane's challenges on to the client, one that replays what it saw, and
// a client whose NAT gives it a new address mid-copy, alone or while an observer copies ahead, and
// observers on more addresses than the rule keeps watch of, each copying and handing challenges on.
// Datagrams take 0.5 ms each way; an observer's copy arrives 0.1 ms before the client's own. The
// client is modelled as the lanes' loops run it: it answers each challenge at once, with a packet
// that is no path check beside it, and then sends every kLivelySend for kLivelyFor.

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

constexpr Duration kRuleMs = kMs;
constexpr MonoTime kRuleT0 = MonoTime(1'000 * kSec);
constexpr Duration kRuleHop = kRuleMs / 2;
constexpr Duration kRuleAhead = kRuleMs / 10;

SockAddr rule_at(std::uint16_t port) { return SockAddr::loopback(AF_INET, port); }
const SockAddr kRuleClientA = rule_at(1000);
const SockAddr kRuleClientB = rule_at(2000);
const SockAddr kRuleObserver = rule_at(3000);
const SockAddr kRuleSteadyCopier = rule_at(2500);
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
    // The longest stretch the lane's sends go anywhere but where the client is.
    std::uint64_t most_away_ms;
    // Of the client's own datagrams, every n-th is lost on its way (0: none), its copy ahead not.
    std::uint64_t lose_every = 0;
    // The observer's addresses, from kRuleObserver on, each sending its own copy ahead.
    std::uint16_t copiers = 1;
    // Every so many ms the observer sends from `copiers` addresses it never used before (0: never).
    std::uint64_t rotate_ms = 0;
    // From the rebinding on, it also sends its copies ahead from kRuleSteadyCopier, which it keeps.
    bool steady_copier = false;
};

// The observer's n-th address: kRuleObserver and those after it, short of the server's.
SockAddr rule_copier(std::uint64_t n) { return rule_at(static_cast<std::uint16_t>(3000 + n % 40'000)); }

bool rule_observer(const SockAddr& at, const RuleModel& m) {
    const SockAddr a = at.unmapped();
    if (m.steady_copier && a == kRuleSteadyCopier) return true;
    if (m.rotate_ms != 0) return a.port() >= 3000 && a.port() < 43'000;
    for (std::uint16_t i = 0; i < m.copiers; ++i)
        if (a == rule_copier(i)) return true;
    return false;
}

// What reached the server: a packet of the lane, a path check among them.
struct RuleArrival {
    SockAddr from;
    std::uint64_t number = 0;
    std::optional<PathCheckPacket> check;
};

class PathSim {
public:
    explicit PathSim(const RuleModel& m) : m_(m), rule_(kRuleClientA, kRuleT0, 1), client_(kRuleServer, kRuleT0) {}

    void run(std::uint64_t until_ms) {
        next_send_ = kRuleT0;
        for (MonoTime now = kRuleT0; now < kRuleT0 + until_ms * kRuleMs; now += kRuleMs / 10) {
            if (m_.rebind_at && now >= kRuleT0 + *m_.rebind_at * kRuleMs) client_at_ = kRuleClientB;
            if (now >= next_send_) {
                client_sends(now, std::nullopt);
                Duration every = m_.every((now - kRuleT0) / kRuleMs, rule_.peer() == client_at_) * kRuleMs;
                if (client_.lively(now)) every = std::min(every, kLivelySend);
                next_send_ = now + every;
            }
            deliver(now);
            watch(now);
        }
    }

    std::uint64_t longest_at_observer_ms() const { return longest_ / kRuleMs; }
    std::uint64_t longest_away_ms() const { return longest_away_ / kRuleMs; }
    std::size_t challenges() const { return challenges_; }
    const PathRule& rule() const { return rule_; }

private:
    // A packet of the client's leaves from where it is now; the observer's copy comes ahead.
    void client_sends(MonoTime now, std::optional<PathCheckPacket> check) {
        RuleArrival a{client_at_, next_pn_++, check};
        const std::uint64_t turn = m_.rotate_ms == 0 ? 0 : (now - kRuleT0) / (m_.rotate_ms * kRuleMs);
        if (m_.steady_copier && client_at_ == kRuleClientB)
            queue(now + kRuleHop - 2 * kRuleAhead, RuleArrival{kRuleSteadyCopier, a.number, a.check});
        for (std::uint16_t i = 0; m_.copies_ahead && i < m_.copiers; ++i)
            queue(now + kRuleHop - kRuleAhead, RuleArrival{rule_copier(turn * m_.copiers + i), a.number, a.check});
        if (m_.replays) seen_.push_back(a);
        if (m_.lose_every != 0 && ++own_sent_ % m_.lose_every == 0) return;
        queue(now + kRuleHop, a);
    }
    void queue(MonoTime at, RuleArrival a) { wire_.emplace(at, std::move(a)); }

    void deliver(MonoTime now) {
        while (!wire_.empty() && wire_.begin()->first <= now) {
            RuleArrival a = wire_.begin()->second;
            wire_.erase(wire_.begin());
            if (a.check) rule_.on_check(*a.check, a.from, true, now);
            const bool fresh = numbers_.insert(a.number).second;
            rule_.on_packet(a.from, a.number, a.check.has_value(), fresh, now, PathPeer{true, kRuleMs});
            for (const PathSend& s : rule_.take_sends()) to_client(s, now);
        }
        if (m_.replays && now == kRuleT0 + 3000 * kRuleMs)
            for (const RuleArrival& a : seen_) queue(now + kRuleHop, RuleArrival{kRuleObserver, a.number, a.check});
    }

    // A challenge reaches the client where it is, or through the observer that hands it on; the
    // client answers to the server from where it is, with a packet that is no path check beside it.
    void to_client(const PathSend& s, MonoTime now) {
        ASSERT_TRUE(s.check);
        ++challenges_;
        const bool reaches = s.to == client_at_ || (rule_observer(s.to, m_) && m_.relays_challenges);
        if (!reaches) return;
        const MonoTime there = now + kRuleHop;
        client_.on_check(*s.check, kRuleServer, false, there);
        for (const PathSend& out : client_.take_sends()) client_sends(there, out.check);
        next_send_ = std::min(next_send_, there + kLivelySend);
    }

    void watch(MonoTime now) {
        stretch(rule_observer(rule_.peer(), m_), since_, longest_, now);
        stretch(rule_.peer() != client_at_, away_since_, longest_away_, now);
    }
    static void stretch(bool on, std::optional<MonoTime>& since, Duration& longest, MonoTime now) {
        if (!on) return since.reset();
        if (!since) since = now;
        longest = std::max(longest, now - *since);
    }

    const RuleModel& m_;
    PathRule rule_;
    PathRule client_;  // the client's lane, which answers the challenges that reach it
    SockAddr client_at_ = kRuleClientA;
    MonoTime next_send_{};
    std::uint64_t next_pn_ = 100;
    std::multimap<MonoTime, RuleArrival> wire_;
    std::set<std::uint64_t> numbers_;
    std::vector<RuleArrival> seen_;
    std::optional<MonoTime> since_, away_since_;
    Duration longest_{}, longest_away_{};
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

// A receiving client after a rebinding: it downloads, so while the lane's sends go to its old
// address it has nothing to acknowledge, and only its challenge makes it speak before its second.
std::uint64_t rule_receiving(std::uint64_t, bool reached) { return reached ? 1 : 1000; }

// The lane's sends never stay with the observer whatever it copies or hands on, and follow a
// client whose NAT gave it a new address, whoever sends its packets ahead of it meanwhile.
TEST(PathRule, NoObserverHoldsTheLaneAndAClientThatMovedIsFollowed) {
    const RuleModel models[] = {
        {"copies ahead", true, false, false, std::nullopt, rule_busy, kRuleClientA, 0, 0},
        {"copies ahead, the client idle", true, false, false, std::nullopt, rule_then_idle, kRuleClientA, 0, 0},
        {"challenges relayed, the client busy", true, true, false, std::nullopt, rule_busy, kRuleClientA, 0, 0},
        {"challenges relayed, a one-lane download", true, true, false, std::nullopt, rule_download, kRuleClientA, 0,
         0},
        {"challenges relayed, the client idle", true, true, false, std::nullopt, rule_then_idle, kRuleClientA, 0, 0},
        {"replays once the client idles", true, true, true, std::nullopt, rule_then_idle, kRuleClientA, 0, 0},
        // Half the client's own datagrams are lost, their copies ahead not.
        {"challenges relayed, the client idle on a lossy path", true, true, false, std::nullopt, rule_then_idle,
         kRuleClientA, 0, 0, 2},
        // The lane moves once the address left has been quiet for kLeftPathQuiet.
        {"honest NAT rebinding", false, false, false, 1000, rule_busy, kRuleClientB, 0, 250},
        // Its next packet may come a second later; its old address long quiet, it is followed at once.
        {"NAT rebinding of an idle client", false, false, false, 3000, rule_then_idle, kRuleClientB, 0, 1100},
        {"a receiving client after a rebinding", false, false, false, 1000, rule_receiving, kRuleClientB, 0, 250},
        // Each of the client's packets from its new address is a repeat of the observer's copy.
        {"rebinding and copying together", true, false, false, 1000, rule_busy, kRuleClientB, 0, 250},
        {"rebinding and copying together, a receiving client", true, false, false, 1000, rule_receiving,
         kRuleClientB, 0, 250},
        // The observer's address is validated too, but it sent copies beside the client's old one.
        {"rebinding while challenges are relayed", true, true, false, 1000, rule_busy, kRuleClientB, 0, 250},
        {"rebinding while challenges are relayed, a receiving client", true, true, false, 1000, rule_receiving,
         kRuleClientB, 0, 250},
        {"rebinding while challenges are relayed, a one-lane download", true, true, false, 6000, rule_download,
         kRuleClientB, 0, 250},
        // More copiers than the senders the rule keeps watch of, each handing challenges on: one met
        // again during the client's quiet is still known for what it sent.
        {"many copiers relaying challenges", true, true, false, std::nullopt, rule_busy, kRuleClientA, 0, 0, 0,
         3 * kMaxPathSenders},
        {"rebinding among many copiers relaying challenges", true, true, false, 1000, rule_busy, kRuleClientB, 0, 250,
         0, 3 * kMaxPathSenders},
        {"rebinding among many copiers relaying challenges, a receiving client", true, true, false, 1000,
         rule_receiving, kRuleClientB, 0, 250, 0, 3 * kMaxPathSenders},
        // An observer that sends its copies from more addresses never used before, every half of a
        // challenge's interval, than are challenged in one: the client's new address is still
        // challenged, and followed; a receiving client's at its second packet, a second later, the
        // first it sent from there being as new as its copies.
        {"copiers on fresh addresses", true, false, false, std::nullopt, rule_busy, kRuleClientA, 0, 0, 0,
         2 * kMaxPathChecks, 100},
        {"rebinding among copiers on fresh addresses", true, false, false, 1000, rule_busy, kRuleClientB, 0, 600, 0,
         2 * kMaxPathChecks, 100},
        {"rebinding among copiers on fresh addresses, a receiving client", true, false, false, 1000, rule_receiving,
         kRuleClientB, 0, 1100, 0, 2 * kMaxPathChecks, 100},
        {"rebinding among copiers on fresh addresses relaying challenges", true, true, false, 1000, rule_busy,
         kRuleClientB, 0, 600, 0, 2 * kMaxPathChecks, 100},
        {"rebinding among copiers on fresh addresses relaying challenges, a receiving client", true, true, false,
         1000, rule_receiving, kRuleClientB, 0, 1100, 0, 2 * kMaxPathChecks, 100},
        {"rebinding among copiers on a fresh address each packet", true, true, false, 1000, rule_busy, kRuleClientB,
         0, 600, 0, 2 * kMaxPathChecks, 1},
        // And one copier that keeps its address from the client's move on, the steadiest sender
        // but for the client, until it has left enough challenges unanswered.
        {"rebinding among copiers on fresh addresses and one on its own from then on", true, false, false, 1000,
         rule_busy, kRuleClientB, 0, 1500, 0, 2 * kMaxPathChecks, 100, true},
    };
    for (const RuleModel& m : models) {
        SCOPED_TRACE(m.name);
        PathSim sim(m);
        sim.run(10'000);
        EXPECT_EQ(sim.rule().peer().to_string(), m.ends_at.to_string());
        EXPECT_LE(sim.longest_at_observer_ms(), m.most_at_observer_ms);
        EXPECT_LE(sim.longest_away_ms(), m.most_away_ms);
        // However many copies come, from however many addresses, a few challenges a round trip,
        // never one a packet.
        const std::uint64_t askers = m.rotate_ms != 0 ? kMaxPathChecks + kKeptPathChecks
                                                      : std::min<std::uint64_t>(m.copiers + 1, kMaxPathChecks);
        EXPECT_LE(sim.challenges(), 10'000 * kRuleMs / kPathCheckInterval * askers + 4);
    }
}

// Validates `at` on `rule` as the client's own answer from there would.
void validate(PathRule& rule, const SockAddr& at, std::uint64_t number, MonoTime now) {
    rule.on_packet(at, number, false, false, now, PathPeer{true, kRuleMs});
    auto sent = rule.take_sends();
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent.back().to, at);
    ASSERT_TRUE(sent.back().check);
    rule.on_check(PathCheckPacket{PathCheckKind::Answer, sent.back().check->token}, at, true, now);
    ASSERT_TRUE(rule.validated(at));
}

// One step at a time: the lane moves only to a validated address, only on a packet that is no path
// check, repeat or not, and only once its address has been quiet.
TEST(PathRule, ALaneMovesOnlyOnANonProbingPacketFromAValidatedPathAfterTheQuiet) {
    PathRule rule(kRuleClientA, kRuleT0, 1);
    const PathPeer who{true, kRuleMs};
    rule.on_packet(kRuleClientA, 11, false, true, kRuleT0, who);
    rule.on_packet(kRuleClientB, 12, false, true, kRuleT0 + kNs, who);
    auto sent = rule.take_sends();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].check);
    EXPECT_EQ(sent[0].to, kRuleClientB);
    EXPECT_EQ(rule.peer(), kRuleClientA) << "not validated yet";
    // An answer copied from elsewhere validates nothing; the client's own from there does.
    rule.on_check(PathCheckPacket{PathCheckKind::Answer, sent[0].check->token}, kRuleObserver, true, kRuleT0 + 2 * kNs);
    EXPECT_FALSE(rule.validated(kRuleObserver));
    EXPECT_FALSE(rule.validated(kRuleClientB));
    rule.on_check(PathCheckPacket{PathCheckKind::Answer, sent[0].check->token}, kRuleClientB, true, kRuleT0 + 2 * kNs);
    EXPECT_TRUE(rule.validated(kRuleClientB));
    const struct Step {
        const char* what;
        std::uint64_t number;
        bool probing;
        bool fresh;
        Duration at;
        SockAddr peer;
    } steps[] = {
        {"the old address only just sent", 13, false, true, kLeftPathQuiet - kNs, kRuleClientA},
        {"a path check moves nothing", 14, true, true, kLeftPathQuiet, kRuleClientA},
        {"a repeat newer than that moves it: its copy came first", 15, false, false, kLeftPathQuiet, kRuleClientB},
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
    EXPECT_TRUE(rule.copier(kRuleClientB, kRuleT0 + kLeftPathQuiet + kRuleMs)) << "what came from there was copies";
    // From then on only a long quiet of the client moves it, and not to the copier before its time.
    const MonoTime back = kRuleT0 + kLeftPathQuiet + kRuleMs;
    rule.on_packet(kRuleClientB, 20, false, true, back + kPeerQuiet - kNs, who);
    EXPECT_EQ(rule.peer(), kRuleClientA);
    rule.on_packet(kRuleClientB, 21, false, true, back + kPeerQuiet + kRuleMs, who);
    EXPECT_EQ(rule.peer(), kRuleClientA);
    rule.on_packet(kRuleClientB, 22, false, true, back + kCopierMemory, who);
    EXPECT_EQ(rule.peer(), kRuleClientB);
}

// An address whose packets came before or beside the lane's own, as new, is a copier and takes no
// lane while it is one, validated or not: once the client's old address falls silent, its new one
// takes the lane even though each of its packets comes after the copier's, and the copier, which
// keeps copying ahead of it there, stays marked. One that stopped copying for kCopierMemory is free.
TEST(PathRule, AnAddressThatSentCopiesBesideTheLanesOwnTakesNoLane) {
    PathRule rule(kRuleClientA, kRuleT0, 1);
    const PathPeer who{true, kRuleMs};
    ASSERT_NO_FATAL_FAILURE(validate(rule, kRuleObserver, 1, kRuleT0));
    MonoTime now = kRuleT0 + kRuleMs;
    for (std::uint64_t pn = 10; pn < 20; ++pn, now += kRuleMs) {
        rule.on_packet(kRuleObserver, pn, false, true, now, who);  // a copy ahead
        rule.on_packet(kRuleClientA, pn, false, false, now + kRuleAhead, who);
    }
    EXPECT_EQ(rule.peer(), kRuleClientA);
    EXPECT_TRUE(rule.copier(kRuleObserver, now));
    // The client's NAT gives it kRuleClientB: nothing more comes from kRuleClientA.
    const MonoTime rebound = now;
    ASSERT_NO_FATAL_FAILURE(validate(rule, kRuleClientB, 20, now));
    now += kLeftPathQuiet;
    rule.on_packet(kRuleObserver, 21, false, true, now, who);
    EXPECT_EQ(rule.peer(), kRuleClientA) << "a copier's packet moves nothing";
    rule.on_packet(kRuleClientB, 21, false, false, now + kRuleAhead, who);
    EXPECT_EQ(rule.peer(), kRuleClientB) << "the client's own repeat does";
    for (std::uint64_t pn = 22; pn < 30; ++pn) {
        now += kPeerQuiet / 4;
        rule.on_packet(kRuleObserver, pn, false, true, now, who);
        rule.on_packet(kRuleClientB, pn, false, false, now + kRuleAhead, who);
        EXPECT_EQ(rule.peer(), kRuleClientB) << pn;
    }
    EXPECT_TRUE(rule.copier(kRuleObserver, now + kRuleAhead))
        << "long after the rebinding, " << (now - rebound) / kRuleMs << " ms";
    EXPECT_TRUE(rule.copier(kRuleObserver, now + kCopierMemory - kNs));
    EXPECT_FALSE(rule.copier(kRuleObserver, now + kCopierMemory + kRuleAhead));
    EXPECT_FALSE(rule.copier(kRuleClientA, now));
}

// However far ahead a copier's packets come, or however far behind, and a replay of the lane's own
// packets from elsewhere: each makes its sender a copier, which takes no lane however quiet the
// client then is. The address left stays free: it sent only older packets.
TEST(PathRule, CopiesFarAheadOrBehindAndReplaysMarkTheirSender) {
    const PathPeer who{true, kRuleMs};
    const struct Case {
        const char* what;
        std::uint64_t lead;  // how many of the client's packets the copier's copies come ahead; 0: behind
        bool replay;         // it sends the client's packets long after
    } cases[] = {
        {"a copy far ahead", 50, false},
        {"a copy behind", 0, false},
        {"a replay", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PathRule rule(kRuleClientA, kRuleT0, 1);
        ASSERT_NO_FATAL_FAILURE(validate(rule, kRuleObserver, 1, kRuleT0));
        MonoTime now = kRuleT0 + kRuleMs;
        for (std::uint64_t pn = 10; pn < 200; ++pn, now += kRuleMs) {
            if (!c.replay && c.lead > 0) rule.on_packet(kRuleObserver, pn + c.lead, false, true, now, who);
            rule.on_packet(kRuleClientA, pn, false, c.lead > 0, now + kRuleAhead, who);
            if (!c.replay && c.lead == 0) rule.on_packet(kRuleObserver, pn, false, false, now + 2 * kRuleAhead, who);
        }
        if (c.replay)
            for (std::uint64_t pn = 10; pn < 20; ++pn) rule.on_packet(kRuleObserver, pn, false, false, now, who);
        EXPECT_TRUE(rule.copier(kRuleObserver, now));
        now += kPeerQuiet;
        rule.on_packet(kRuleObserver, 300, false, true, now, who);
        EXPECT_EQ(rule.peer(), kRuleClientA);
        // The client's own new address is followed.
        ASSERT_NO_FATAL_FAILURE(validate(rule, kRuleClientB, 301, now));
        rule.on_packet(kRuleClientB, 302, false, true, now + kRuleMs, who);
        EXPECT_EQ(rule.peer(), kRuleClientB);
        EXPECT_FALSE(rule.copier(kRuleClientA, now + kRuleMs));
    }
}

// A client answers each challenge to its peer, wherever it came from, with a packet that is no
// path check beside it, and then speaks often for a while; it never moves, and an answer it is sent
// means nothing to it.
TEST(PathRule, AClientAnswersEveryChallengeToItsPeerWithAPacketBesideIt) {
    PathRule client(kRuleServer, kRuleT0);
    const PathToken token{1, 2, 3};
    EXPECT_FALSE(client.lively(kRuleT0));
    client.on_check(PathCheckPacket{PathCheckKind::Challenge, token}, kRuleObserver, false, kRuleT0);
    EXPECT_TRUE(client.lively(kRuleT0 + kLivelyFor - kNs)) << "it may have a new address: it speaks often";
    EXPECT_FALSE(client.lively(kRuleT0 + kLivelyFor));
    auto sent = client.take_sends();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].to, kRuleServer);
    ASSERT_TRUE(sent[0].check);
    EXPECT_EQ(sent[0].check->kind, PathCheckKind::Answer);
    EXPECT_EQ(sent[0].check->token, token);
    EXPECT_EQ(sent[1].to, kRuleServer);
    EXPECT_FALSE(sent[1].check);
    client.on_check(PathCheckPacket{PathCheckKind::Answer, token}, kRuleObserver, false, kRuleT0);
    EXPECT_TRUE(client.take_sends().empty());
}

}  // namespace
}  // namespace ostrand
