// The handshake from the first hello to the first data packet, driven on the test's own clock with
// random sources of the test's own: the client's and the listener's cores, the open lane's tail, its
// path rule, a busy listener's word and a restarted listener's resets. Run twice with the same inputs, every datagram either
// side sends is the same byte for byte; with other random bytes, they differ.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/transport/accept_core.hpp"
#include "engine/transport/accept_tail.hpp"
#include "engine/transport/connect_core.hpp"
#include "engine/transport/path_rule.hpp"
#include "engine/transport/session_reset.hpp"
#include "platform/time_units.hpp"

namespace ostrand {
namespace {

constexpr MonoTime kReplayT0 = MonoTime{} + 1'000 * kSec;
constexpr std::uint64_t kReplayUnix = 1'800'000'000;

SockAddr replay_at(std::uint16_t port) { return SockAddr::loopback(AF_INET, port); }
const SockAddr kReplayClient = replay_at(1000);
const SockAddr kReplayMoved = replay_at(2000);
const SockAddr kReplayObserver = replay_at(3000);
const SockAddr kReplayOffClock = replay_at(4000);
const SockAddr kReplayListener = replay_at(47710);

// Bytes that count up from `seed`, each call going on where the last one stopped.
RandomSource replay_counting(std::uint8_t seed) {
    auto next = std::make_shared<std::uint8_t>(seed);
    return [next](std::span<std::uint8_t> out) {
        for (auto& b : out) b = (*next)++;
    };
}

// Every datagram sent, in order: what step sent it, to whom, and its bytes.
struct ReplaySent {
    std::string step;
    std::string to;
    std::vector<std::uint8_t> bytes;
    bool operator==(const ReplaySent&) const = default;
};

// What a run did, beside what it sent: the steps it must reach for the comparison to mean anything.
struct Replay {
    std::vector<ReplaySent> sent;
    bool opened = false;
    bool confirmed = false;
    bool silent = false;
    bool moved = false;
    bool reset = false;
};

ConnectConfig replay_client(const Key32& key, std::uint64_t unix_s, RandomSource random) {
    ConnectConfig c;
    c.server = kReplayListener;
    c.shared = key;
    c.lanes = 4;
    c.first = true;
    c.lane_id = 0x1234;
    c.deadline = 3 * kSec;
    c.unix_s = unix_s;
    c.random = std::move(random);
    return c;
}

class ReplayRun {
public:
    explicit ReplayRun(std::uint8_t seed)
        : seed_(seed),
          key_(key_of(7)),
          accept_({key_, 4, ExpectedLanes::session_list({8, 9, 10, 11}), {}, &seen_, std::nullopt,
                   replay_counting(seed)}),
          client_(replay_client(key_, kReplayUnix, replay_counting(static_cast<std::uint8_t>(seed + 64))), now_) {}

    Replay run() {
        hellos_and_a_lost_reply();
        proof_and_a_lost_confirmation();
        tail_repeats_and_silence();
        path_move();
        busy_word();
        resets();
        return std::move(out_);
    }

private:
    static Key32 key_of(std::uint8_t v) {
        Key32 k;
        for (auto& b : k.span()) b = v;
        return k;
    }

    void note(const char* step, const SockAddr& to, std::vector<std::uint8_t> bytes) {
        out_.sent.push_back(ReplaySent{step, to.to_string(), std::move(bytes)});
    }
    std::vector<std::vector<std::uint8_t>> client_sends(const char* step) {
        std::vector<std::vector<std::uint8_t>> out;
        for (ConnectSend& s : client_.take_sends()) {
            note(step, s.to, s.bytes);
            out.push_back(std::move(s.bytes));
        }
        return out;
    }
    // What the listener's core sends, each to whom; those to the client come back.
    std::vector<std::vector<std::uint8_t>> listener_sends(const char* step) {
        std::vector<std::vector<std::uint8_t>> to_client;
        for (Outgoing& o : accept_.take_sends()) {
            note(step, o.to, o.bytes);
            if (o.to == kReplayClient) to_client.push_back(std::move(o.bytes));
        }
        return to_client;
    }
    void tail_sends(const char* step) {
        for (Outgoing& o : tail_->take_sends()) note(step, o.to, std::move(o.bytes));
    }
    AcceptTime at() const { return {now_, kReplayUnix}; }

    // The client's hello copied ahead by an observer, a client 200 s off told so, and the reply to
    // the client's own hello lost: it asks again after its window.
    void hellos_and_a_lost_reply() {
        const auto hello = client_sends("client hello").at(0);
        ConnectCore off(replay_client(key_, kReplayUnix - 200, replay_counting(200)), now_);
        for (ConnectSend& s : off.take_sends()) accept_.on_datagram(s.bytes, kReplayOffClock, at());
        (void)listener_sends("clock refusal");
        accept_.on_datagram(hello, kReplayObserver, at());
        accept_.on_datagram(hello, kReplayClient, at());
        (void)listener_sends("replies, the client's lost");
        now_ = client_.wake_at();
        client_.on_time(now_);
        hello_ = client_sends("hello again").at(0);
        now_ += kMs;
        accept_.on_datagram(hello_, kReplayClient, at());
        for (const auto& d : listener_sends("reply again")) client_.on_datagram(d, kReplayListener, now_);
    }

    // The proof opens the lane; its confirmation is lost, and the client proves again.
    void proof_and_a_lost_confirmation() {
        proof_ = client_sends("proof").at(0);
        now_ += kMs;
        accept_.on_datagram(proof_, kReplayClient, at());
        out_.opened = accept_.open();
        if (!out_.opened) return;
        lane_.emplace(accept_.take_lane(LaneSocket{}));
        (void)listener_sends("confirmation, lost");
        tail_.emplace(lane_->conn, now_);
        now_ = client_.wake_at();
        client_.on_time(now_);
        const auto again = client_sends("proof again").at(0);
        (void)tail_->on_datagram(lane_->conn, again, kReplayClient, now_);
        for (Outgoing& o : tail_->take_sends()) {
            note("confirmation again", o.to, o.bytes);
            client_.on_datagram(o.bytes, kReplayListener, now_);
        }
        out_.confirmed = client_.phase() == ConnectCore::Phase::Open;
    }

    // Copies of the hello and the proof from elsewhere, each answered where it came from, then
    // the proven client's silence.
    void tail_repeats_and_silence() {
        if (!tail_) return;
        now_ += kMs;
        (void)tail_->on_datagram(lane_->conn, hello_, kReplayObserver, now_);
        tail_sends("hello copied");
        (void)tail_->on_datagram(lane_->conn, proof_, kReplayObserver, now_);
        tail_sends("proof copied");
        now_ = tail_->wake_at();
        tail_->on_time(now_);
        out_.silent = tail_->phase() == AcceptTail::Phase::Silent;
    }

    // The client's NAT gives it a new port: the lane challenges it there with a token from the
    // listener's source, and moves once it answered and the old address went quiet.
    void path_move() {
        if (!lane_) return;
        PathRule& rule = lane_->conn.path;
        const PathPeer who{true, kMs};
        rule.on_packet(kReplayClient, 10, false, true, now_, who);
        now_ += kMs;
        rule.on_packet(kReplayMoved, 11, false, true, now_, who);
        for (const PathSend& s : rule.take_sends()) {
            if (!s.check) continue;
            note("challenge", s.to, {s.check->token.begin(), s.check->token.end()});
            rule.on_check(PathCheckPacket{PathCheckKind::Answer, s.check->token}, s.to, true, now_);
        }
        now_ += kLeftPathQuiet + kMs;
        rule.on_packet(kReplayMoved, 12, false, true, now_, who);
        out_.moved = rule.peer() == kReplayMoved;
        for (const PathSend& s : rule.take_sends())
            if (s.check) note("challenge of the address left", s.to, {s.check->token.begin(), s.check->token.end()});
    }

    // Another client asks while the session holds the port: it is told the listener is busy.
    void busy_word() {
        SeenNonces seen;
        AcceptCore busy({key_, 4, ExpectedLanes::session_list({8, 9, 10, 11}), {}, &seen, BusyTerms{},
                         replay_counting(static_cast<std::uint8_t>(seed_ + 32))});
        ConnectCore other(replay_client(key_, kReplayUnix, replay_counting(150)), now_);
        for (ConnectSend& s : other.take_sends()) busy.on_datagram(s.bytes, kReplayOffClock, at());
        for (Outgoing& o : busy.take_sends()) note("busy word", o.to, std::move(o.bytes));
    }

    // A listener started afresh answers a datagram of a session it never granted with a reset.
    void resets() {
        StaleSessions stale(key_, 4, replay_counting(static_cast<std::uint8_t>(seed_ + 128)));
        stale.know(8);
        std::vector<std::uint8_t> payload(200, 0x5a);
        EpochKeys keys(key_of(9), Direction::ClientToServer);
        for (std::uint32_t lane : {8u, 100u}) {
            const auto d = seal_lane_packet(keys, lane, 3, PacketType::Data, payload);
            if (auto r = stale.answer(d, now_)) {
                out_.reset = lane == 100 && is_session_reset(session_reset_token(key_, lane), lane, *r);
                note("reset", kReplayClient, std::move(*r));
            }
        }
    }

    std::uint8_t seed_;
    Key32 key_;
    SeenNonces seen_;
    MonoTime now_ = kReplayT0;
    AcceptCore accept_;
    ConnectCore client_;
    std::vector<std::uint8_t> hello_, proof_;
    std::optional<HelloResult> lane_;
    std::optional<AcceptTail> tail_;
    Replay out_;
};

TEST(TailReplay, TheSameClockAndRandomBytesGiveTheSameSendsByteForByte) {
    const Replay first = ReplayRun(1).run();
    ASSERT_TRUE(first.opened);
    EXPECT_TRUE(first.confirmed);
    EXPECT_TRUE(first.silent);
    EXPECT_TRUE(first.moved);
    EXPECT_TRUE(first.reset);
    const Replay again = ReplayRun(1).run();
    ASSERT_EQ(first.sent.size(), again.sent.size());
    for (std::size_t i = 0; i < first.sent.size(); ++i)
        EXPECT_EQ(first.sent[i], again.sent[i]) << i << ": " << first.sent[i].step;

    // Every step that draws random bytes sends others under another source.
    const Replay other = ReplayRun(99).run();
    ASSERT_EQ(first.sent.size(), other.sent.size());
    for (const char* step : {"client hello", "clock refusal", "replies, the client's lost", "proof", "challenge",
                             "busy word", "reset"}) {
        SCOPED_TRACE(step);
        bool met = false, differs = false;
        for (std::size_t i = 0; i < first.sent.size(); ++i) {
            if (first.sent[i].step != step) continue;
            met = true;
            differs = differs || first.sent[i].bytes != other.sent[i].bytes;
        }
        EXPECT_TRUE(met);
        EXPECT_TRUE(differs);
    }
}

}  // namespace
}  // namespace ostrand
