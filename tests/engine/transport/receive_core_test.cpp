// The receiving lead lane's core on a synthetic clock: each test drives the dialogue with
// messages, data packets and turns at chosen times, as the lane loop would, and reads what the
// core asked to send and what it did to the sink.
#include <gtest/gtest.h>

#include "engine/transport/discard_sink.hpp"
#include "engine/transport/receive_core.hpp"
#include "platform/retry_class.hpp"
#include "platform/time_units.hpp"

namespace ostrand {
namespace {

constexpr std::uint64_t B = 1000;
const std::string kDigest(64, 'a');
const std::string kOtherDigest(64, 'b');

using Turn = ReceiveCore::Turn;

// What the test sink was asked to do, and how it answers.
struct SinkLog {
    int made = 0, commits = 0, stops = 0, finishes = 0;
    bool finish_verify = false, finish_fsync = false;
    std::vector<MonoTime> checkpoints;
    std::uint64_t written = 0;
    HeldList held;                       // what the target held when the sink was opened
    std::optional<std::string> kept = std::string(64, 'k');  // the digest of what it kept; none: unreadable
    std::vector<HeldList> kept_asked;    // the ranges whose digest was asked for
    bool check_done = true;              // poll_finish answers only then
    std::optional<std::string> digest = kDigest;  // the check's result; none: the sink does not hash
    std::optional<std::uint64_t> hashed;  // bytes hashed so far while the check runs
    bool commit_fails = false;
};

class LoggingSink final : public Sink {
public:
    explicit LoggingSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
    Result<void> write(std::uint64_t o, std::span<const std::uint8_t> b) override {
        log_->written += b.size();
        return inner_.write(o, b);
    }
    std::unique_ptr<SinkWriter> writer() override { return inner_.writer(); }
    std::uint64_t progress() const override { return inner_.progress(); }
    ProgressCounter progress_counter() const override { return inner_.progress_counter(); }
    HeldList held_ranges() const override { return log_->held; }
    std::optional<KeptBytes> kept_bytes(const HeldList& ranges, std::uint64_t, MonoTime) const override {
        log_->kept_asked.push_back(ranges);
        if (!log_->kept) return std::nullopt;
        return KeptBytes{ranges, *log_->kept};
    }
    void mark_held(std::uint64_t, std::uint64_t) override {}
    std::uint64_t held_bytes() const override { return log_->written; }
    std::uint64_t held_prefix() const override { return 0; }
    void checkpoint(MonoTime now) override { log_->checkpoints.push_back(now); }
    void stop_checkpoints() override { ++log_->stops; }
    std::optional<std::uint64_t> hashed_bytes() const override { return log_->hashed; }
    Result<void> finish(bool verify, bool fsync) override {
        ++log_->finishes;
        log_->finish_verify = verify;
        log_->finish_fsync = fsync;
        return inner_.finish(verify, fsync);
    }
    FinishOutcome poll_finish() override {
        if (!log_->check_done) return FinishOutcome::not_ready();
        return log_->digest ? FinishOutcome::with_digest(*log_->digest) : FinishOutcome::without_digest();
    }
    Result<void> commit(std::optional<std::uint32_t>) override {
        if (log_->commit_fails) return fail("cannot rename into place");
        ++log_->commits;
        return {};
    }
    std::string name() const override { return "logged"; }

private:
    std::shared_ptr<SinkLog> log_;
    DiscardSink inner_;
};

msg::Offer offer(std::optional<std::uint64_t> size, std::uint32_t block = B) {
    return msg::Offer{.name = "f", .size = size, .block = block, .synthetic = false, .mode = std::nullopt,
                      .mtime = std::nullopt};
}
msg::Close close_msg(bool ok, std::optional<std::string> reason = std::nullopt) {
    return msg::Close{.ok = ok, .reason = std::move(reason), .verified = ok};
}

// The lead lane's loop, reduced to its calls into the core, on a clock the test sets.
struct Lead {
    RecvShared shared;
    std::shared_ptr<SinkLog> sink = std::make_shared<SinkLog>();
    ReceiveConfig cfg;
    std::unique_ptr<ReceiveCore> core;  // made at first use, so a test can set cfg first
    MonoTime now;
    bool control_idle = true;  // whether the sender has acknowledged everything queued
    std::vector<Msg> sent;
    std::size_t writers = 0;
    bool refused_close = false;
    std::uint64_t next_pn = 0;
    std::vector<std::uint8_t> payload;

    Lead() {
        shared.block_size = B;
        shared.base_window = 64 * B;
        cfg.make_sink = [log = sink](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
            ++log->made;
            return std::make_unique<LoggingSink>(log);
        };
        cfg.host = [] { return HostFigures{.rcvbuf_drops = 7, .cpu_s = 1.5}; };
        cfg.clock = [this] { return now; };
    }
    Lead(const Lead&) = delete;
    ReceiveCore& rx() {
        if (!core) core = std::make_unique<ReceiveCore>(shared, cfg, now);
        return *core;
    }
    void collect() {
        ReceiveActions a = rx().take_actions();
        writers += a.writers.size();
        for (auto& m : a.messages) sent.push_back(std::move(m));
        refused_close = refused_close || a.refuse_close;
        EXPECT_FALSE(a.join_lanes) << "a join the turn did not carry out";
    }
    void message(const Msg& m) {
        rx().on_message(m, now);
        collect();
    }
    // A data packet carrying block k (the last one shortened to the file's end).
    void block(std::uint64_t k, std::uint64_t size) {
        const std::uint64_t len = std::min(B, size - k * B);
        payload.assign(kDataHeaderLen + len, 0);
        store_be64(payload.data() + 8, k);
        rx().on_packet(make_header(next_pn++, 1, PacketType::Data), payload, payload.size() + 32, now,
                       static_cast<std::uint32_t>(now.time_since_epoch() / kUs), rx().progress());
    }
    void blocks(std::uint64_t size) {
        for (std::uint64_t k = 0; k * B < size; ++k) block(k, size);
    }
    // A control packet: the sender was heard.
    void heard() { rx().on_packet(make_header(next_pn++, 1, PacketType::Control), {}, 48, now, 0, rx().progress()); }
    // One turn's timed work, in the loop's order; the join finds no further lane.
    Result<Turn> turn() {
        ReceiveCore& c = rx();
        c.lane.publish_counts();
        if (c.pending_error()) return std::unexpected(*c.pending_error());
        OST_TRY(c.advance(now));
        ReceiveActions a = c.take_actions();
        for (auto& m : a.messages) sent.push_back(std::move(m));
        if (a.join_lanes) OST_TRY(c.lanes_joined({}, {}, now));
        collect();
        auto t = c.settle(now, control_idle);
        collect();
        return t;
    }
    // Turns at every deadline the core names, until `until`, a failure or the end.
    Result<Turn> run_until(MonoTime until) {
        for (;;) {
            auto t = turn();
            if (!t || *t == Turn::Finished) return t;
            const MonoTime next = std::max(rx().next_deadline(now), now + kNs);
            if (next > until) {
                now = until;
                return turn();
            }
            now = next;
        }
    }
    template <class T>
    std::vector<T> sent_of() const {
        std::vector<T> out;
        for (auto& m : sent)
            if (auto* v = std::get_if<T>(&m)) out.push_back(*v);
        return out;
    }
    // Offer, every block and the sender's hash (when given), then turns until `done` is out.
    void through_done(std::uint64_t size, std::optional<std::string> hash) {
        message(offer(size));
        if (hash) message(msg::Hash{.bytes = size, .blake3 = *hash});
        blocks(size);
        for (;;) {
            auto t = turn();
            ASSERT_TRUE(t) << t.error().chain_text();
            if (!sent_of<msg::Done>().empty()) return;
            ASSERT_LT(now, MonoTime{} + 10 * kSec) << "no done";
            now += kMs;
        }
    }
};

TEST(ReceiveCore, AwaitingOffer_ToReceiving_ViaOffer) {
    Lead r;
    r.cfg.further_lanes = 2;
    r.sink->held = {{0, 2500}, {5000, 6000}};
    r.message(offer(7500));
    EXPECT_EQ(r.rx().phase(), ReceivePhase::Receiving);
    auto accepts = r.sent_of<msg::Accept>();
    ASSERT_EQ(accepts.size(), 1u);
    EXPECT_EQ(accepts[0].max_data, 64 * B);
    EXPECT_EQ(accepts[0].have, (std::vector<msg::BlockRun>{{0, 1}, {5, 5}}));
    EXPECT_EQ(accepts[0].kept, std::string(64, 'k'));
    EXPECT_EQ(r.sink->kept_asked, (std::vector<HeldList>{{{0, 2000}, {5000, 6000}}}));
    EXPECT_EQ(r.writers, 2u);
    EXPECT_TRUE(r.shared.accepted.load());
    EXPECT_EQ(r.shared.total_blocks.load(), 8u);
    EXPECT_EQ(r.shared.blocks_held.load(), 3u);
    EXPECT_EQ(r.shared.bytes_held.load(), 3000u);

    // A repeated offer is ignored: no second sink, no second accept.
    r.message(offer(7500));
    EXPECT_EQ(r.sink->made, 1);
    EXPECT_EQ(r.sent_of<msg::Accept>().size(), 1u);
}

// What was kept is offered with its digest only when it can be read back, and it survives a try
// only once the sender went on past the accept, which it does only after checking that digest.
TEST(ReceiveCore, KeptBytesAreOfferedReadableAndDroppedWhenTheTryEndsBeforeTheSenderGoesOn) {
    struct Case {
        std::string name;
        bool readable;
        std::function<void(Lead&)> then;  // what came from the sender after the accept
        int stops;                        // the part's checkpoints stopped: it goes with the sink
    };
    const std::uint64_t size = 7500;
    const Case cases[] = {
        {"nothing came", true, [](Lead&) {}, 1},
        {"a block came", true, [&](Lead& r) { r.block(3, size); }, 0},
        {"the end of data came", true, [&](Lead& r) { r.message(msg::Eof{.blocks = 8, .bytes = size}); }, 0},
        {"the kept bytes cannot be read", false, [](Lead&) {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lead r;
        r.sink->held = {{0, 2500}};
        if (!c.readable) r.sink->kept.reset();
        r.message(offer(size));
        auto accepts = r.sent_of<msg::Accept>();
        ASSERT_EQ(accepts.size(), 1u);
        if (c.readable) {
            EXPECT_EQ(accepts[0].have, (std::vector<msg::BlockRun>{{0, 1}}));
            EXPECT_EQ(accepts[0].kept, std::string(64, 'k'));
            EXPECT_EQ(r.shared.blocks_held.load(), 2u);
        } else {
            EXPECT_TRUE(accepts[0].have.empty());
            EXPECT_FALSE(accepts[0].kept);
            EXPECT_EQ(r.shared.blocks_held.load(), 0u);
        }
        c.then(r);
        r.rx().lane.publish_counts();
        r.rx().failed(Error::peer("the part the receiver kept is not ours"));
        EXPECT_EQ(r.sink->stops, c.stops);
    }
}

TEST(ReceiveCore, AwaitingOffer_StaysAndFails_ViaRefusedOffer) {
    // Past what a file can hold, in the words every road uses: no count of blocks reaches it.
    const std::string more = " bytes is more than a file here can hold";
    const std::string beyond = "cannot receive f: the offered size 18446744073709551615" + more;
    const std::string past = "cannot receive f: the offered size 18446744073709550617" + more;
    const std::string largest_offset = "cannot receive f: the offered size 9223372036854775808" + more;
    struct Case {
        const char* name;
        msg::Offer offer;
        bool factory_fails;
        std::string reason;
        std::string error;
    };
    const Case cases[] = {
        {"other block size", offer(5000, 900), false, "block size 900 does not match 1000", "block size mismatch"},
        {"sink cannot open", offer(5000), true, "cannot open f: disk gone", "cannot open f: disk gone"},
        {"the largest value", offer(UINT64_MAX), false, beyond, beyond},
        {"one past the largest size", offer(UINT64_MAX - (B - 1) + 1), false, past, past},
        {"one past the largest offset", offer(std::uint64_t{1} << 63), false, largest_offset, largest_offset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lead r;
        int made = 0;
        r.cfg.make_sink = [&](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
            ++made;
            if (c.factory_fails) return std::unexpected(Error::msg("disk gone").context("cannot open f"));
            return std::make_unique<DiscardSink>();
        };
        r.message(c.offer);
        auto rejects = r.sent_of<msg::Reject>();
        ASSERT_EQ(r.sent.size(), 1u);
        ASSERT_EQ(rejects.size(), 1u);
        EXPECT_EQ(rejects[0].reason, c.reason);
        ASSERT_TRUE(r.rx().pending_error());
        EXPECT_EQ(r.rx().pending_error()->chain_text(), c.error);
        EXPECT_EQ(made, c.factory_fails ? 1 : 0);
        EXPECT_EQ(r.rx().phase(), ReceivePhase::AwaitingOffer);
        EXPECT_FALSE(r.shared.accepted.load());
        EXPECT_EQ(r.writers, 0u);
    }
}

// A size near 2^64 once wrapped the block count to almost nothing: with a discard sink the
// receiver found every block held at once and reported a finished transfer of 0 bytes.
// A file's offer stops short of that size; data thrown away still meets the count's own bound.
TEST(ReceiveCore, AwaitingOffer_HugeSizeIsRefusedRatherThanFinishedAtOnce) {
    Lead r;
    r.cfg.discard_synthetic = true;
    msg::Offer huge = offer(UINT64_MAX - 100);
    huge.synthetic = true;
    r.message(huge);
    auto t = r.turn();
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().chain_text().find("is too large"), std::string::npos) << t.error().chain_text();
    EXPECT_EQ(r.rx().phase(), ReceivePhase::AwaitingOffer);
    EXPECT_TRUE(r.sent_of<msg::Accept>().empty());
}

// Only data thrown away may be larger than a file can hold: a file's offer stops at that.
TEST(ReceiveCore, AwaitingOffer_ToReceiving_ViaLargestCountableSize) {
    Lead r;
    r.cfg.discard_synthetic = true;
    msg::Offer largest = offer(UINT64_MAX - (B - 1));
    largest.synthetic = true;
    r.message(largest);
    EXPECT_EQ(r.rx().phase(), ReceivePhase::Receiving);
    EXPECT_EQ(r.shared.total_blocks.load(), UINT64_MAX / B);
    ASSERT_TRUE(r.turn());
    EXPECT_EQ(r.rx().phase(), ReceivePhase::Receiving);
}

TEST(ReceiveCore, Receiving_ToFinishing_ViaLastBlock) {
    Lead r;
    r.cfg.fsync = true;
    r.cfg.progress = std::make_shared<TransferProgress>();
    r.message(offer(2500));
    r.block(0, 2500);
    r.block(1, 2500);
    ASSERT_TRUE(r.turn());
    EXPECT_EQ(r.rx().phase(), ReceivePhase::Receiving);
    EXPECT_EQ(r.sink->checkpoints, (std::vector<MonoTime>{MonoTime{}}));
    EXPECT_EQ(r.sink->finishes, 0);
    r.sink->check_done = false;
    r.block(2, 2500);
    ASSERT_TRUE(r.turn());
    EXPECT_EQ(r.rx().phase(), ReceivePhase::Finishing);
    EXPECT_EQ(r.sink->written, 2500u);
    EXPECT_EQ(r.sink->finishes, 1);
    EXPECT_TRUE(r.sink->finish_verify);
    EXPECT_TRUE(r.sink->finish_fsync);
    EXPECT_TRUE(r.cfg.progress->finishing.load());
    // Data that comes after the end is not written.
    r.block(1, 2500);
    EXPECT_EQ(r.sink->written, 2500u);
}

TEST(ReceiveCore, Receiving_ToFinishing_ViaEndOfDataOfAnUnsizedSource) {
    Lead r;
    r.message(offer(std::nullopt));
    r.blocks(3000);
    ASSERT_TRUE(r.turn());
    EXPECT_EQ(r.rx().phase(), ReceivePhase::Receiving);
    r.message(msg::Eof{.blocks = 3, .bytes = 3000});
    ASSERT_TRUE(r.turn());
    EXPECT_EQ(r.rx().phase(), ReceivePhase::Finishing);
    EXPECT_EQ(r.shared.total_bytes.load(), 3000u);
}

TEST(ReceiveCore, Receiving_Fails_ViaBadEndOfData) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {3, 10000},       // 10000 bytes are 10 blocks
        {0, UINT64_MAX},  // the count once wrapped to 0 and the transfer ended at once
    };
    for (auto [blocks, bytes] : cases) {
        SCOPED_TRACE(bytes);
        Lead r;
        r.message(offer(std::nullopt));
        r.message(msg::Eof{.blocks = blocks, .bytes = bytes});
        auto t = r.turn();
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().chain_text(), fmt::format("bad end-of-data message ({} blocks, {} bytes)", blocks, bytes));
        EXPECT_EQ(r.shared.total_blocks.load(), UINT64_MAX);
    }
}

// A sender whose hash counts other bytes than it offered once left the receiver waiting for
// blocks that never came, for as long as its keepalives ran.
TEST(ReceiveCore, Receiving_Fails_ViaHashOfAnotherSizeThanOffered) {
    for (std::uint64_t sent : {3000ull, 3002ull, 1000ull}) {
        SCOPED_TRACE(sent);
        Lead r;
        r.message(offer(3001));
        r.blocks(std::min<std::uint64_t>(sent, 3000));
        r.message(msg::Hash{.bytes = sent, .blake3 = kDigest});
        const std::string text = fmt::format("the sender's data is {} bytes, not the 3001 bytes it offered", sent);
        auto rejects = r.sent_of<msg::Reject>();
        ASSERT_EQ(rejects.size(), 1u);
        EXPECT_EQ(rejects[0].reason, text);
        auto t = r.turn();
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().chain_text(), text);
        EXPECT_TRUE(t.error().has(ErrorKind::Final)) << "the same lie is refused on every try";
        EXPECT_EQ(r.sink->commits, 0);
    }
}

TEST(ReceiveCore, Receiving_ToFinishing_ViaZeroByteOffer) {
    Lead r;
    r.message(offer(0));
    ASSERT_TRUE(r.turn());
    EXPECT_EQ(r.rx().phase(), ReceivePhase::Finishing);
    EXPECT_EQ(r.sink->finishes, 1);
}

TEST(ReceiveCore, Finishing_ShowsTheCheckAndTellsOnlyASenderThatAsks) {
    for (bool checkprog : {false, true}) {
        SCOPED_TRACE(checkprog);
        Lead r;
        r.cfg.peer_checkprog = checkprog;
        r.sink->check_done = false;
        r.message(offer(2000));
        r.blocks(2000);
        ASSERT_TRUE(r.turn());
        ASSERT_EQ(r.rx().phase(), ReceivePhase::Finishing);
        EXPECT_EQ(r.rx().status()->text, "(checking the file)");
        for (; r.now <= MonoTime{} + 2500 * kMs; r.now += 100 * kMs) {
            r.sink->hashed = r.now.time_since_epoch() / kMs;  // 0 to 2500 bytes; shown up to the size
            ASSERT_TRUE(r.turn());
        }
        EXPECT_EQ(r.sent_of<msg::Checking>().size(), checkprog ? 3u : 0u);  // at 0, 1 and 2 s
        EXPECT_EQ(r.rx().status()->text, "(checking the file 100%)");
        EXPECT_EQ(r.rx().phase(), ReceivePhase::Finishing);
    }
}

TEST(ReceiveCore, Finishing_ToCommitted_ViaMatchingHash) {
    Lead r;
    r.through_done(2000, kDigest);
    auto done = r.sent_of<msg::Done>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].committed);
    EXPECT_EQ(done[0].blake3, kDigest);
    EXPECT_EQ(done[0].bytes, 2000u);
    EXPECT_EQ(done[0].rcvbuf_drops, 7u);
    EXPECT_EQ(done[0].cpu_s, 1.5);
    EXPECT_EQ(r.sink->commits, 1);
    EXPECT_EQ(r.rx().phase(), ReceivePhase::Committed);
}

TEST(ReceiveCore, Committed_Finished_ViaAcknowledgedDone) {
    Lead r;
    r.through_done(2000, kDigest);
    auto t = r.turn();
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, Turn::Finished);
    auto rep = r.rx().report(1, 0, r.now);
    ASSERT_TRUE(rep) << rep.error().chain_text();
    EXPECT_EQ(rep->sender_ok, std::optional<bool>(true));
    EXPECT_TRUE(rep->verified);
    EXPECT_EQ(rep->blake3, kDigest);
}

TEST(ReceiveCore, Committed_Finished_ViaItsDeadlineWhenDoneIsNeverAcknowledged) {
    Lead r;
    r.control_idle = false;
    r.through_done(2000, kDigest);
    const MonoTime done_at = r.now;
    auto t = r.run_until(done_at + 10 * kSec);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, Turn::Finished);
    EXPECT_EQ(r.now, done_at + 2 * kSec);
}

TEST(ReceiveCore, Committed_StaysCommitted_ViaClose) {
    Lead r;
    r.control_idle = false;
    r.through_done(2000, kDigest);
    r.message(close_msg(false, "disk trouble"));
    EXPECT_EQ(r.rx().phase(), ReceivePhase::Committed);
    EXPECT_EQ(r.sink->commits, 1);
    EXPECT_EQ(r.sink->stops, 1);
    // The file stays; the report says what the sender found without claiming it was removed.
    auto rep = r.rx().report(1, 0, r.now);
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().chain_text(), "the sender reports that the copy is not correct: disk trouble");
}

TEST(ReceiveCore, Committed_CloseReasonReachesTheReportClean) {
    Lead r;
    r.control_idle = false;
    r.through_done(2000, kDigest);
    r.message(close_msg(false, "disk\x1b[2J trouble\r\n"));
    auto rep = r.rx().report(1, 0, r.now);
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().chain_text(), "the sender reports that the copy is not correct: disk?[2J trouble??");
}

TEST(ReceiveCore, Finishing_ToAwaitingClose_ViaMissingHashAfterItsGrace) {
    Lead r;
    r.message(offer(2000));
    r.blocks(2000);
    ASSERT_TRUE(r.turn());  // the check's result is in at 0
    ASSERT_TRUE(r.run_until(MonoTime{} + 59 * kMs));
    EXPECT_TRUE(r.sent_of<msg::Done>().empty());
    ASSERT_TRUE(r.run_until(MonoTime{} + 60 * kMs));
    auto done = r.sent_of<msg::Done>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].committed);
    EXPECT_EQ(done[0].blake3, kDigest);
    EXPECT_EQ(r.rx().phase(), ReceivePhase::AwaitingClose);
    EXPECT_EQ(r.rx().status()->text, "(waiting for the sender to confirm)");
    EXPECT_EQ(r.sink->commits, 0);
}

TEST(ReceiveCore, AwaitingClose_Finished_ViaIdleChannelKeepsTheFile) {
    Lead r;
    r.through_done(2000, std::nullopt);
    const MonoTime done_at = r.now;
    auto t = r.run_until(done_at + 10 * kSec);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, Turn::Finished);
    EXPECT_EQ(r.now, done_at + 5 * kSec + kNs);
    EXPECT_EQ(r.sink->commits, 1);
    auto rep = r.rx().report(1, 0, r.now);
    ASSERT_TRUE(rep) << rep.error().chain_text();
    EXPECT_EQ(rep->sender_ok, std::nullopt);
    EXPECT_FALSE(rep->verified);
}

TEST(ReceiveCore, AwaitingClose_ToClosing_ViaClose) {
    struct Case {
        Duration answer_after;
        Duration linger;
    };
    for (Case c : {Case{250 * kMs, kSec}, Case{600 * kMs, 2400 * kMs}, Case{2 * kSec, 3 * kSec}}) {
        SCOPED_TRACE(c.answer_after.count());
        Lead r;
        r.through_done(2000, std::nullopt);
        const MonoTime closed_at = r.now + c.answer_after;
        r.now = closed_at;
        r.message(close_msg(true));
        EXPECT_EQ(r.rx().phase(), ReceivePhase::Closing);
        EXPECT_EQ(r.sink->commits, 1);
        auto t = r.run_until(closed_at + 10 * kSec);
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, Turn::Finished);
        EXPECT_EQ(r.now, closed_at + c.linger);
    }
}

// A listener's receive whose outcome is settled says so, and lingers only until another client asks
// for the port: then it ends at its next turn, the file kept, well before its linger's deadline.
TEST(ReceiveCore, Settled_Finished_ViaANewcomerBeforeItsLingerEnds) {
    struct Case {
        const char* name;
        bool acknowledged;  // Committed: a done never acknowledged lingers; Closing: a close came
    };
    for (Case c : {Case{"committed", false}, Case{"closing", true}}) {
        SCOPED_TRACE(c.name);
        Lead r;
        auto tail = std::make_shared<SessionTail>();
        r.cfg.tail = tail;
        r.control_idle = false;
        r.through_done(2000, c.acknowledged ? std::nullopt : std::optional<std::string>(kDigest));
        if (c.acknowledged) r.message(close_msg(true));
        EXPECT_TRUE(r.rx().settled());
        EXPECT_TRUE(tail->lingering.load());
        auto t = r.turn();
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, Turn::Again);
        const MonoTime asked_at = r.now;
        tail->newcomer.store(true);
        t = r.run_until(asked_at + 10 * kSec);
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, Turn::Finished);
        EXPECT_LE(r.now, asked_at + 20 * kMs) << "the linger's deadline is a second or more away";
        EXPECT_EQ(r.sink->commits, 1);
    }
}

// A listener's receive that fails is settled as soon as it fails: while its client is told why,
// a client that asks for the port waits for it rather than hearing that the listener is busy.
TEST(ReceiveCore, AFailedReceiveIsSettledForTheClientsThatAsk) {
    Lead r;
    auto tail = std::make_shared<SessionTail>();
    r.cfg.tail = tail;
    r.message(msg::Eof{0, 1});
    EXPECT_FALSE(tail->lingering.load());
    r.rx().failed(Error::msg("cannot write the part"));
    EXPECT_TRUE(tail->lingering.load());
}

TEST(ReceiveCore, AwaitingClose_ToClosing_ViaNotOkCloseKeepsNothing) {
    Lead r;
    r.through_done(2000, std::nullopt);
    r.message(close_msg(false, "size mismatch: sent 2000, received 1999"));
    EXPECT_EQ(r.rx().phase(), ReceivePhase::Closing);
    EXPECT_EQ(r.rx().status()->text, "(closing)");
    EXPECT_EQ(r.sink->stops, 1);
    auto t = r.run_until(r.now + 10 * kSec);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, Turn::Finished);
    EXPECT_EQ(r.sink->commits, 0);
    auto rep = r.rx().report(1, 0, r.now);
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().chain_text(), "the sender reports that the copy is not correct; the file was not kept");
    // The part went with the close: a new try sends the file whole.
    EXPECT_EQ(retry_class(rep.error()), Retry::Again);
}

TEST(ReceiveCore, AwaitingClose_StaysAndFails_ViaCloseWhoseCommitFails) {
    Lead r;
    r.through_done(2000, std::nullopt);
    r.sink->commit_fails = true;
    r.message(close_msg(true));
    EXPECT_TRUE(r.refused_close);
    EXPECT_EQ(r.rx().phase(), ReceivePhase::AwaitingClose);
    auto t = r.turn();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().chain_text(), "cannot rename into place");
}

// Whichever of the two hashes comes last, a file that differs is never kept: not at `done`, not
// when the sender falls silent, not when its `close` says ok.
TEST(ReceiveCore, AwaitingClose_NeverKeepsAMismatch) {
    struct Case {
        const char* name;
        bool hash_after_done;
        bool close_ok;  // false: the sender says nothing more
    };
    const Case cases[] = {{"hash before done, then silence", false, false},
                          {"hash before done, then close ok", false, true},
                          {"hash after done, then silence", true, false},
                          {"hash after done, then close ok", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        [&] {  // each row runs to its end even when another fails
            Lead r;
            r.through_done(2000, c.hash_after_done ? std::nullopt : std::optional<std::string>(kOtherDigest));
            EXPECT_FALSE(r.sent_of<msg::Done>()[0].committed);
            if (c.hash_after_done) r.message(msg::Hash{.bytes = 2000, .blake3 = kOtherDigest});
            if (c.close_ok) {
                r.message(close_msg(true));
                EXPECT_EQ(r.sink->stops, 1);
                ASSERT_TRUE(r.run_until(r.now + 10 * kSec));
                auto rep = r.rx().report(1, 0, r.now);
                ASSERT_FALSE(rep);
                EXPECT_EQ(rep.error().chain_text(), "the file check failed: its BLAKE3 hash differs from the sender's");
                EXPECT_EQ(retry_class(rep.error()), Retry::Again);
            } else {
                auto t = r.run_until(r.now + 10 * kSec);
                ASSERT_FALSE(t);
                EXPECT_EQ(t.error().chain_text(), "the file check failed: its BLAKE3 hash differs from the sender's");
                EXPECT_EQ(retry_class(t.error()), Retry::Again);
            }
            // No record is left of the part, so the new try sends the file whole.
            EXPECT_GE(r.sink->stops, 1);
            EXPECT_EQ(r.sink->commits, 0);
        }();
    }
}

TEST(ReceiveCore, AwaitingClose_LateMatchingHashStillKeepsTheFile) {
    Lead r;
    r.through_done(2000, std::nullopt);
    r.message(msg::Hash{.bytes = 2000, .blake3 = kDigest});
    auto t = r.run_until(r.now + 10 * kSec);
    ASSERT_TRUE(t) << t.error().chain_text();
    EXPECT_EQ(r.sink->commits, 1);
}

TEST(ReceiveCore, Receiving_ToClosing_ViaCloseBeforeTheCheck) {
    Lead r;
    r.message(offer(2000));
    r.message(close_msg(true));
    EXPECT_EQ(r.rx().phase(), ReceivePhase::Receiving);
    EXPECT_EQ(r.sink->commits, 0);
    r.blocks(2000);
    ASSERT_TRUE(r.turn());
    // The check is done and the sender has closed already: `done` goes without waiting for a hash.
    ASSERT_EQ(r.sent_of<msg::Done>().size(), 1u);
    EXPECT_FALSE(r.sent_of<msg::Done>()[0].committed);
    EXPECT_EQ(r.rx().phase(), ReceivePhase::Closing);
    EXPECT_EQ(r.sink->commits, 1);
    EXPECT_EQ(r.rx().next_deadline(r.now), r.now + 1 * kSec);
}

TEST(ReceiveCore, AnyPhase_Fails_ViaRefusalOrErrorOfThePeer) {
    Lead r;
    r.message(offer(2000));
    r.message(msg::Error{.msg = "disk full"});
    auto t = r.turn();
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().has(ErrorKind::Peer));
    EXPECT_EQ(t.error().chain_text(), "disk full");
}

// 30 s without a packet ends the lane in each phase that waits on the sender; every packet heard
// starts the 30 s again.
TEST(ReceiveCore, AnyPhase_Fails_ViaSilentSender) {
    struct Case {
        const char* name;
        std::function<void(Lead&)> into;
    };
    const Case cases[] = {
        {"awaiting the offer", [](Lead&) {}},
        {"receiving", [](Lead& r) { r.message(offer(5000)); }},
        {"finishing", [](Lead& r) {
             r.sink->check_done = false;
             r.message(offer(0));
             ASSERT_TRUE(r.turn());
             ASSERT_EQ(r.rx().phase(), ReceivePhase::Finishing);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lead r;
        c.into(r);
        r.now = MonoTime{} + 20 * kSec;
        r.heard();
        auto t = r.run_until(MonoTime{} + 50 * kSec);
        ASSERT_TRUE(t) << t.error().chain_text();
        t = r.run_until(MonoTime{} + 60 * kSec);
        ASSERT_FALSE(t);
        EXPECT_EQ(r.now, MonoTime{} + 50 * kSec + kNs);
        EXPECT_EQ(t.error().chain_text(), "no packets from the sender for 30 s");
    }
}

TEST(ReceiveCore, AwaitingClose_Finished_ViaSilentSenderWhileDoneIsUnacknowledged) {
    Lead r;
    r.control_idle = false;  // `done` is never acknowledged, so the idle rule never starts
    r.through_done(2000, std::nullopt);
    auto t = r.run_until(MonoTime{} + 60 * kSec);
    ASSERT_TRUE(t) << t.error().chain_text();
    EXPECT_EQ(*t, Turn::Finished);
    EXPECT_EQ(r.now, MonoTime{} + 30 * kSec + kNs);  // the blocks came at 0
    EXPECT_EQ(r.sink->commits, 1);
}

TEST(ReceiveCore, Report_SumsTheLanesAndTakesTheCheckTime) {
    Lead r;
    r.message(offer(3000));  // accepted at 0
    r.now = MonoTime{} + 100 * kMs;
    r.blocks(3000);
    r.rx().count_stall(25.0);
    ASSERT_TRUE(r.turn());  // the check's result is in at 100 ms
    std::vector<RecvLaneStats> further(2);
    further[0].packets = 10;
    further[0].rejected = 1;
    further[0].acks_sent = 2;
    further[0].stalls = 1;
    further[0].stall_ms = 30;
    further[1].packets = 5;
    r.rx().add_lane_figures(std::move(further));
    r.message(msg::Hash{.bytes = 3000, .blake3 = kDigest});
    ASSERT_TRUE(r.run_until(r.now + 1 * kSec));
    auto done = r.sent_of<msg::Done>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].stalls, 2u);
    EXPECT_EQ(done[0].stall_ms, 55.0);
    auto rep = r.rx().report(3, 4, r.now);
    ASSERT_TRUE(rep) << rep.error().chain_text();
    EXPECT_EQ(rep->name, "f");
    EXPECT_EQ(rep->dest, "logged");
    EXPECT_EQ(rep->bytes, 3000u);
    EXPECT_EQ(rep->lanes, 3u);
    EXPECT_EQ(rep->packets, 3u + 10 + 5);
    EXPECT_EQ(rep->bad_packets, 4u + 1);
    EXPECT_EQ(rep->acks_sent, 2u);
    EXPECT_EQ(rep->stalls, 2u);
    EXPECT_EQ(rep->stall_ms, 55.0);
    EXPECT_EQ(rep->rcvbuf_drops, 7u);
    EXPECT_DOUBLE_EQ(rep->seconds, 0.1);  // from the accept to the check's result
}

}  // namespace
}  // namespace ostrand
