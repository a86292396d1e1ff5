#include <gtest/gtest.h>

#include "engine/transport/bench_source.hpp"
#include "engine/transport/lane_sender.hpp"
#include "platform/time_units.hpp"

namespace ostrand {
namespace {

// Keeps what the core sends in order, as the lane socket would put it on the wire.
class RecordingWriter final : public PacketWriter {
public:
    struct Packet {
        std::uint64_t pn, block;
        bool retransmit;
    };
    Result<std::uint64_t> add(std::uint64_t block, std::uint32_t, std::uint32_t, bool retransmit) override {
        sent.push_back({next_, block, retransmit});
        return next_++;
    }
    Result<void> flush() override { return {}; }
    std::uint64_t next_pn() const override { return next_; }

    std::vector<Packet> sent;

private:
    std::uint64_t next_ = 0;
};

// One lane of a transfer of `blocks` blocks on a fake clock; every packet it sends is kept.
struct Lane {
    static constexpr std::uint64_t kBlock = 1000;
    BenchSource source;
    SendShared shared{1};
    std::unique_ptr<SourceReader> reader;
    std::unique_ptr<LaneSender> core;
    RecordingWriter w;
    MonoTime now{};

    explicit Lane(std::uint64_t blocks) : source(blocks * kBlock) {
        EXPECT_TRUE(source.start(kBlock));
        shared.acked.block_size = kBlock;
        shared.acked.total_bytes = blocks * kBlock;
        shared.acked.total_blocks = blocks;
        shared.receive_limit = 1'000'000'000;
        shared.accepted = true;
        reader = std::move(*source.reader());
        core = std::make_unique<LaneSender>(shared, 0, lane_rate_config(std::nullopt, 125e6, 0, 0, RatePolicy::Auto, 1),
                                            reader.get(), MonoTime{}, 32);
    }
    // One pass of the lane loop at `at`; the packets it sent.
    std::vector<RecordingWriter::Packet> pass(MonoTime at) {
        now = at;
        const std::size_t before = w.sent.size();
        core->timers(now);
        core->unblock_check();
        if (core->can_send()) EXPECT_TRUE(core->send_phase(w, now, [this] { return now; }));
        core->account(now);
        return {w.sent.begin() + static_cast<std::ptrdiff_t>(before), w.sent.end()};
    }
    // The next pass the pacing asks for.
    std::vector<RecordingWriter::Packet> step() { return pass(std::max(now + kUs, core->next_send)); }
    // Passes as the pacing asks for them until the lane has nothing left to send.
    void send_all() {
        for (int i = 0; i < 1000 && !core->blocked; ++i) step();
        EXPECT_TRUE(core->blocked);
    }
    // Every packet sent so far arrived but the one carrying `lost_pn`.
    void ack_all_but(std::uint64_t lost_pn, MonoTime at) {
        now = at;
        AckPacket a;
        a.largest = w.next_pn() - 1;
        a.receiver_clock = static_cast<std::uint32_t>(to_ns(at) / to_ns(kUs));
        a.receive_limit = 1'000'000'000;
        std::vector<AckRange> ranges{{lost_pn + 1, a.largest}};
        if (lost_pn > 0) ranges.push_back({0, lost_pn - 1});
        std::vector<std::uint8_t> payload;
        write_ack_payload(payload, a, ranges, 1472);
        EXPECT_TRUE(core->on_ack_payload(payload, w.next_pn(), now));
    }
    std::size_t copies_of(std::uint64_t block) const {
        return static_cast<std::size_t>(
            std::count_if(w.sent.begin(), w.sent.end(), [block](const auto& p) { return p.block == block; }));
    }
};

TEST(SenderTail, AResendGoesOutOnceWhileNewBlocksFollowIt) {
    Lane l(100'000);
    while (l.w.sent.size() < 8) l.step();
    l.ack_all_but(2, l.now + 50 * kMs);
    EXPECT_EQ(l.core->tracker.lost, 1u);
    const std::size_t before = l.w.sent.size();
    while (l.w.sent.size() < before + 4) l.step();
    EXPECT_EQ(l.w.sent[before].block, 2u);
    EXPECT_TRUE(l.w.sent[before].retransmit);
    for (std::size_t i = before + 1; i < l.w.sent.size(); ++i) EXPECT_FALSE(l.w.sent[i].retransmit);
    EXPECT_EQ(l.copies_of(2), 2u);  // the first send and the one resend
    EXPECT_FALSE(l.core->in_tail());
    EXPECT_EQ(l.core->counters.retransmitted, 1u);
}

TEST(SenderTail, TheLastPacketsAreSentOnceMoreAndTailResendsTwice) {
    Lane l(12);
    l.send_all();
    ASSERT_TRUE(l.core->in_tail());
    // The 12 blocks, then one more copy of each of the last three, and nothing else however long
    // the lane waits without news.
    ASSERT_EQ(l.w.sent.size(), 15u);
    for (std::uint64_t i = 0; i < 12; ++i) EXPECT_FALSE(l.w.sent[i].retransmit);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(l.w.sent[12 + i].block, 9 + i);
        EXPECT_TRUE(l.w.sent[12 + i].retransmit);
    }
    EXPECT_TRUE(l.pass(l.now + 100 * kMs).empty());
    // No loss made those copies: they are counted apart from what was resent.
    EXPECT_EQ(l.core->counters.retransmitted, 0u);
    EXPECT_EQ(l.core->counters.tail_copies, 3u);

    // Block 4 is lost: in the tail its resend goes out twice, and once only.
    l.ack_all_but(4, l.now + 10 * kMs);
    EXPECT_EQ(l.core->tracker.lost, 1u);
    const std::size_t before = l.w.sent.size();
    l.send_all();
    ASSERT_EQ(l.w.sent.size(), before + 2);
    for (std::size_t i = before; i < l.w.sent.size(); ++i) {
        EXPECT_EQ(l.w.sent[i].block, 4u);
        EXPECT_TRUE(l.w.sent[i].retransmit);
    }
    EXPECT_TRUE(l.pass(l.now + 100 * kMs).empty());
    EXPECT_EQ(l.core->counters.retransmitted, 1u);
    EXPECT_EQ(l.core->counters.tail_copies, 4u);
    for (std::uint64_t b = 9; b < 12; ++b) EXPECT_EQ(l.copies_of(b), 2u);
}

}  // namespace
}  // namespace ostrand
