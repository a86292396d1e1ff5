// The sending lead lane's control dialogue, driven without sockets.
#include <gtest/gtest.h>

#include "engine/transport/bench_source.hpp"
#include "engine/transport/lane_sender.hpp"
#include "engine/transport/send_core.hpp"
#include "engine/transport/send_side.hpp"
#include "engine/transport/transfer.hpp"
#include "platform/retry_class.hpp"

namespace ostrand {
namespace {

// Stands in for the file being sent, with no disk behind it. `read` reports success without
// touching the buffer and `reader` fails, so only code that needs no real bytes can run on it. It
// records what the dialogue asks of it and answers with digests a test may change.
class FakeSource final : public Source {
public:
    // Must agree with the fixture's `total_bytes`: the done messages in these tests are judged
    // against 100,000 bytes.
    std::optional<std::uint64_t> size() const override { return 100 * 1000; }
    std::string name() const override { return "f"; }
    bool synthetic() const override { return false; }
    Result<void> start(std::uint64_t) override { return {}; }
    // Appends rather than overwrites, so a test can also see how often held ranges were handed
    // over.
    void set_held(const HeldList& h) override { held.push_back(h); }
    Result<bool> read(std::uint64_t, std::span<std::uint8_t>) override { return true; }
    Result<std::unique_ptr<SourceReader>> reader() override { return fail("none"); }
    // Logs the request before answering, so a request shows up even when `own_kept` is empty and
    // the source cannot tell.
    std::optional<std::string> kept_digest(const HeldList& ranges) override {
        asked.push_back(ranges);
        return own_kept;
    }
    std::uint64_t stop() override { return 0; }
    Result<std::optional<std::string>> finish() override { return digest; }
    std::optional<std::uint32_t> mode() const override { return std::nullopt; }
    std::optional<std::int64_t> mtime() const override { return std::nullopt; }
    std::uint64_t index_len() const override { return 0; }
    bool is_tree() const override { return false; }

    std::vector<HeldList> held;
    std::vector<HeldList> asked;  // the ranges whose digest was asked for
    // The whole-file digest and the kept-part digest differ on purpose: code that compared against
    // the wrong one would fail the tests.
    std::optional<std::string> digest = std::string(64, 'a');
    std::optional<std::string> own_kept = std::string(64, 'k');
};

// Feeds messages straight into the dialogue functions and catches the replies in `queued` instead
// of sending them. `sh` is declared before `lane0` because members are built in that order and
// `lane0` is constructed from it.
struct Dialogue : ::testing::Test {
    SendShared sh{1};
    FakeSource src;
    SendCore c;
    LaneSender lane0{sh, 0, lane_rate_config(std::nullopt, 1e9, 0, 0, RatePolicy::Auto, 1), nullptr, MonoTime{}, 32};
    std::vector<Msg> queued;
    QueueMsg queue = [this](const Msg& m) { queued.push_back(m); };

    // Blocks of 1000 bytes make the expected values easy to read: block n starts at byte n * 1000,
    // and the last of the 100 blocks is 99.
    Dialogue() {
        sh.acked.block_size = 1000;
        sh.acked.total_bytes = 100'000;
        sh.acked.total_blocks = 100;
        c.source = &src;
    }
    // Gives the error that ends the try, or nothing when the message was taken or ignored.
    std::optional<Error> got(const Msg& m, MonoTime now = MonoTime{} + 5 * kNs) {
        return send_dialogue_msg(c, sh, m, now, 50 * kMs, lane0, queue);
    }
    // Call it only once something is queued: `back()` on an empty vector is undefined, and
    // `std::get` throws if the last message is not a close.
    msg::Close last_close() const { return std::get<msg::Close>(queued.back()); }
    static msg::Done done(std::uint64_t bytes, std::optional<std::string> h, bool committed) {
        msg::Done d;
        d.bytes = bytes;
        d.blake3 = std::move(h);
        d.committed = committed;
        return d;
    }
};

TEST_F(Dialogue, AcceptMarksHeldBlocksOnceAndChecksThem) {
    EXPECT_FALSE(got(msg::Accept{.file_id = 0, .max_data = 5000, .have = {{0, 9}}, .kept = std::string(64, 'k')}));
    // An accept names blocks with both ends included, while a `HeldList` holds bytes with the end
    // left out: blocks 0 to 9 become bytes 0 to 10,000.
    EXPECT_EQ(src.asked, (std::vector<HeldList>{{{0, 10'000}}}));
    EXPECT_TRUE(sh.accepted);
    EXPECT_EQ(sh.acked.blocks.load(), 10u);
    EXPECT_EQ(c.acked_at_accept, 10'000u);
    ASSERT_EQ(src.held.size(), 1u);
    EXPECT_EQ(src.held[0], (HeldList{{0, 10'000}}));
    EXPECT_FALSE(got(msg::Accept{.file_id = 0, .max_data = 9999, .have = {}}));  // a second one changes nothing
    EXPECT_EQ(sh.receive_limit.load(), 5000u);

    // `sh` has already taken an accept and would ignore another, so the bad range needs fresh
    // shared state.
    SendShared sh2(1);
    sh2.acked.block_size = 1000;
    sh2.acked.total_bytes = 100'000;
    sh2.acked.total_blocks = 100;
    LaneSender l2(sh2, 0, lane_rate_config(std::nullopt, 1e9, 0, 0, RatePolicy::Auto, 1), nullptr, MonoTime{}, 32);
    // The range includes its end, so 90-100 reaches one past the last block, 99. No digest is
    // stated either, yet the range is the error reported.
    auto e = send_dialogue_msg(c, sh2, msg::Accept{.file_id = 0, .max_data = 1, .have = {{90, 100}}}, MonoTime{}, kNs,
                               l2, queue);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->chain_text(), "the receiver claims blocks 90-100 of 100");
    EXPECT_FALSE(sh2.accepted);
}

// Held blocks are skipped only when the receiver stated the digest of their bytes and the source's
// own bytes give the same: otherwise the try fails before anything is marked or skipped, and the
// receiver, which hears of it before any data, drops what it kept.
TEST_F(Dialogue, KeptBytesAreSkippedOnlyWhenTheirDigestIsTheSources) {
    // `stated` is the digest the receiver sends in its accept, `own` what the source computes over
    // the same ranges.
    struct Case {
        std::string name;
        std::optional<std::string> stated, own;
    };
    const std::string k(64, 'k');
    for (const Case& t : {Case{"another digest", std::string(64, 'b'), k}, Case{"no digest stated", std::nullopt, k},
                          Case{"a source that cannot tell", k, std::nullopt}}) {
        SCOPED_TRACE(t.name);
        SendShared s(1);
        s.acked.block_size = 1000;
        s.acked.total_bytes = 100'000;
        s.acked.total_blocks = 100;
        LaneSender l(s, 0, lane_rate_config(std::nullopt, 1e9, 0, 0, RatePolicy::Auto, 1), nullptr, MonoTime{}, 32);
        FakeSource source;
        source.own_kept = t.own;
        SendCore sc;
        sc.source = &source;
        auto e = send_dialogue_msg(sc, s, msg::Accept{.file_id = 0, .max_data = 5000, .have = {{0, 9}, {20, 29}}, .kept = t.stated},
                                   MonoTime{} + 5 * kNs, 50 * kMs, l, queue);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->chain_text(), kept_part_unproven().chain_text());
        // A new try can succeed, since the receiver then starts without the part it kept.
        EXPECT_EQ(retry_class(*e), Retry::Again);
        EXPECT_FALSE(s.accepted);
        EXPECT_EQ(s.acked.blocks.load(), 0u);
        EXPECT_TRUE(source.held.empty());
    }
    // An accept that keeps nothing asks for no digest.
    EXPECT_FALSE(got(msg::Accept{.file_id = 0, .max_data = 5000, .have = {}}));
    // The loop used its own sources and shared state, so this is the first accept the fixture's
    // `sh` and `src` see.
    EXPECT_TRUE(src.asked.empty());
    EXPECT_TRUE(sh.accepted);
}

TEST_F(Dialogue, UntilOnlyMovesDown) {
    got(msg::Accept{.file_id = 0, .max_data = 5000, .have = {}});
    got(msg::Until{.file_id = 0, .block = 40});
    got(msg::Until{.file_id = 0, .block = 60});
    // Counts blocks 40 to 99 as done, which makes 60; it is not the block number of the second
    // message. Had that message moved the limit up, 40 blocks and bytes from 60,000 would be
    // expected.
    EXPECT_EQ(sh.acked.blocks.load(), 60u);
    EXPECT_EQ(c.resumed, (HeldList{{40'000, 100'000}}));
}

TEST_F(Dialogue, CloseIsOkOnlyWhenSizesAgreeAndNoMismatch) {
    struct Case {
        std::uint64_t bytes;
        std::optional<std::string> hash;
        bool ok, verified;
        std::optional<std::string> reason;
        HashVerdict verdict;
    };
    // The size and the hash are judged apart: the short file still gets the verdict Match but is
    // refused for its size. With no hash the sizes alone make the close ok, and it stays
    // unverified.
    for (const Case& k : {
             Case{100'000, std::string(64, 'a'), true, true, std::nullopt, HashVerdict::Match},
             Case{100'000, std::string(64, 'b'), false, false, "hash mismatch", HashVerdict::Differ},
             Case{99'000, std::string(64, 'a'), false, false, "size mismatch: sent 100000, received 99000",
                  HashVerdict::Match},
             Case{100'000, std::nullopt, true, false, std::nullopt, HashVerdict::NotCompared},
         }) {
        // A core that has taken a done ignores the next, so each case needs a new one, with its
        // source set again. `sh` is kept, so from the second case on the accept is ignored.
        SendCore fresh;
        fresh.source = &src;
        c = std::move(fresh);
        queued.clear();
        got(msg::Accept{.file_id = 0, .max_data = 5000, .have = {}});
        EXPECT_FALSE(got(done(k.bytes, k.hash, false)));
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(last_close().ok, k.ok) << k.bytes;
        EXPECT_EQ(last_close().verified, k.verified);
        EXPECT_EQ(last_close().reason, k.reason);
        EXPECT_EQ(c.verdict, k.verdict);
        EXPECT_TRUE(c.awaiting_close);
    }
}

TEST_F(Dialogue, CommittedMatchFinishesAtOnceOtherwiseWaitsForTheCloseAck) {
    got(msg::Accept{.file_id = 0, .max_data = 5000, .have = {}});
    got(done(100'000, std::string(64, 'a'), true));
    EXPECT_TRUE(c.finished);
    EXPECT_TRUE(c.confirmed);
    // No packet was acknowledged here: the done itself settles the counters to the full 100
    // blocks.
    EXPECT_EQ(sh.acked.blocks.load(), 100u);

    SendCore w;
    w.source = &src;
    c = std::move(w);
    // Not committed yet, so the core has to stay until its close is known to have arrived; the
    // last argument of `send_dialogue_finished` tells it that.
    got(done(100'000, std::nullopt, false), MonoTime{} + kUs);
    EXPECT_FALSE(send_dialogue_finished(c, MonoTime{} + 2 * kUs, false));
    EXPECT_TRUE(send_dialogue_finished(c, MonoTime{} + 3 * kUs, true));
    EXPECT_TRUE(c.confirmed);
    std::size_t n = queued.size();
    got(done(100'000, std::nullopt, false));  // a second done is ignored
    EXPECT_EQ(queued.size(), n);
}

TEST_F(Dialogue, HashIsSentOnceEverythingIsClaimed) {
    got(msg::Accept{.file_id = 0, .max_data = 5000, .have = {}});
    ASSERT_TRUE(send_dialogue_pass(c, sh, MonoTime{} + 10 * kNs, lane0, queue));
    EXPECT_TRUE(queued.empty());
    // Set by hand, as no lane runs here to claim blocks. Until then a pass succeeds but queues
    // nothing.
    sh.all_claimed = true;
    EXPECT_TRUE(hash_due(c, sh));
    ASSERT_TRUE(send_dialogue_pass(c, sh, MonoTime{} + 10 * kNs, lane0, queue));
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(std::get<msg::Hash>(queued[0]).bytes, 100'000u);
    // Once queued the hash is no longer due, so later passes do not send it again.
    EXPECT_FALSE(hash_due(c, sh));
}

TEST(LaneStats, MergingAddsCountsKeepsTheSmallestRttAndTheLongestHold) {
    LaneStats a;
    a.rtt_min = 30 * kNs;
    a.sent = 100, a.retransmitted = 3, a.lost = 2, a.spurious = 1, a.bytes_on_wire = 150'000;
    a.rtt_sum = 3000, a.rtt_samples = 100;
    a.pacing_lag = 7 * kNs, a.blocked_time = 50 * kNs, a.local_send_drops = 4, a.delay_cuts = 2, a.loss_cuts = 1;
    LaneStats b;  // a lane that never had an RTT sample
    b.sent = 20, b.retransmitted = 1, b.lost = 1, b.spurious = 0, b.bytes_on_wire = 30'000;
    b.pacing_lag = 9 * kNs, b.blocked_time = 5 * kNs, b.local_send_drops = 1, b.delay_cuts = 1, b.loss_cuts = 3;
    b.error = Error::msg("lane 1 failed");
    LaneStats c;
    c.rtt_min = 20 * kNs;
    c.rtt_sum = 500, c.rtt_samples = 20;

    LaneStats all;
    all += a;
    all += b;
    all += c;
    // Neither `b` nor the empty `all` has an RTT sample, and their unset minimum must not win over
    // 30 and 20.
    EXPECT_EQ(all.rtt_min, 20 * kNs);
    EXPECT_EQ(all.sent, 120u);
    EXPECT_EQ(all.retransmitted, 4u);
    EXPECT_EQ(all.lost, 3u);
    EXPECT_EQ(all.spurious, 1u);
    EXPECT_EQ(all.bytes_on_wire, 180'000u);
    EXPECT_EQ(all.rtt_sum, 3500);
    EXPECT_EQ(all.rtt_samples, 120u);
    EXPECT_EQ(all.pacing_lag, 9 * kNs);  // lanes run side by side: the longest, not the sum
    // The longest again: a sum would give 55.
    EXPECT_EQ(all.blocked_time, 50 * kNs);
    EXPECT_EQ(all.local_send_drops, 5u);
    EXPECT_EQ(all.delay_cuts, 3u);
    EXPECT_EQ(all.loss_cuts, 4u);
    // The error of `b` stays with its lane: merging does not carry it into the total.
    EXPECT_FALSE(all.error);
}

}  // namespace
}  // namespace ostrand
