#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "engine/transport/lane_receiver.hpp"
#include "engine/transport/lane_sender.hpp"
#include "platform/retry_class.hpp"

namespace ostrand {
namespace {

struct Recv : ::testing::Test {
    RecvShared shared;
    std::unique_ptr<LaneReceiver> core;
    std::vector<std::pair<std::uint64_t, std::size_t>> writes;
    bool fail_writes = false;
    std::size_t failed_writes = 0;
    BlockWrite write = [this](std::uint64_t off, std::span<const std::uint8_t> d) -> Result<void> {
        if (fail_writes) {
            ++failed_writes;
            return fail("disk full");
        }
        writes.push_back({off, d.size()});
        return {};
    };
    std::vector<std::uint8_t> payload;

    Recv() {
        shared.block_size = 100;
        shared.base_window = 1000;
        shared.total_bytes = 1050;
        shared.total_blocks = 11;
        core = std::make_unique<LaneReceiver>(shared, MonoTime{});
    }
    LaneReceiver::Packet data(std::uint64_t pn, std::uint64_t block, std::size_t len, bool open = true,
                              std::uint32_t kind = 0) {
        payload.assign(kDataHeaderLen + len, 0);
        store_be32(payload.data(), kind);
        store_be64(payload.data() + 8, block);
        return core->on_packet(make_header(pn, 1, PacketType::Data), payload, payload.size() + 32, MonoTime{}, 0, open, 0, write);
    }
    bool acked(std::uint64_t pn) const { return core->acks.received().contains(pn); }
};

TEST_F(Recv, WrittenBlocksAreAcknowledgedDroppedOnesAreNot) {
    data(0, 0, 100, /*open=*/false);  // no accept or writer yet
    EXPECT_FALSE(acked(0));
    data(1, 1, 99);                   // wrong length
    EXPECT_FALSE(acked(1));
    EXPECT_EQ(core->counters.rejected, 1u);
    data(2, 10, 51);                  // the last block is 50 bytes
    EXPECT_FALSE(acked(2));
    data(3, 11, 100);                 // beyond the total
    EXPECT_FALSE(acked(3));
    EXPECT_TRUE(writes.empty());
    // Beyond twice the window past the progress.
    RecvShared big;
    big.block_size = 100;
    big.base_window = 1000;
    LaneReceiver c(big, MonoTime{});
    payload.assign(kDataHeaderLen + 100, 0);
    store_be64(payload.data() + 8, 21);
    c.on_packet(make_header(9, 1, PacketType::Data), payload, 148, MonoTime{}, 0, true, 0, write);
    EXPECT_FALSE(c.acks.received().contains(9));
    EXPECT_EQ(c.counters.rejected, 1u);

    data(4, 10, 50);
    EXPECT_TRUE(acked(4));
    EXPECT_EQ(writes, (std::vector<std::pair<std::uint64_t, std::size_t>>{{1000, 50}}));
    // The same block again under a new number: already held, so acknowledged without a write.
    data(5, 10, 50);
    EXPECT_TRUE(acked(5));
    EXPECT_EQ(core->counters.duplicate_blocks, 1u);
    EXPECT_EQ(writes.size(), 1u);
    // The same number again: a duplicate packet.
    EXPECT_EQ(data(5, 10, 50), LaneReceiver::Packet::Duplicate);
    core->publish_counts();
    EXPECT_EQ(shared.blocks_held.load(), 1u);
    EXPECT_EQ(shared.bytes_held.load(), 50u);
}

TEST_F(Recv, FailedWriteBecomesThePendingErrorAndIsNotAcknowledged) {
    fail_writes = true;
    data(0, 3, 100);
    EXPECT_FALSE(acked(0));
    ASSERT_TRUE(core->pending_error);
    EXPECT_EQ(core->pending_error->chain_text(), "disk full");
    // The lane takes no more data: a sink that failed (or made a write wait its limit) is not
    // asked again for each block left in the batch.
    data(1, 4, 100);
    data(2, 5, 100);
    EXPECT_EQ(failed_writes, 1u);
    EXPECT_FALSE(acked(1));
    EXPECT_FALSE(shared.held.test(4)) << "a block not written stays free for the sender to resend";
}

TEST_F(Recv, PacketsWithoutABlockAreAcknowledged) {
    data(0, 0, 0, true, 1);
    EXPECT_TRUE(acked(0));
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(core->on_packet(make_header(1, 1, PacketType::Control), {}, 48, MonoTime{}, 0, true, 0, write),
              LaneReceiver::Packet::Control);
    EXPECT_TRUE(acked(1));
}

// A lane that fails hands the others its error, not its text: the mark made where it failed
// decides the verdict the lead reports (the text alone would have the other route tried). Words
// the far side sent to that lane only are passed on as plain words, so that the lead still tells
// the far side, as it did when only the text travelled.
TEST(LaneFailure, TheFirstIsPassedOnWithItsMarks) {
    const Error full = Error::os(ENOSPC).context("write failed at byte 0", Retry::Local);
    ASSERT_EQ(retry_class(Error::msg(full.chain_text())), Retry::Final);
    RecvShared r;
    r.fail(full);
    r.fail(Error::msg("later"));
    ASSERT_TRUE(r.stop.load() && r.first_error);
    EXPECT_EQ(r.first_error->chain_text(), full.chain_text());
    EXPECT_EQ(retry_class(*r.first_error), Retry::LocalFinal);

    SendShared s(2);
    s.fail(Error::peer("the other side reported an error: x").context("lane 1"));
    ASSERT_TRUE(s.stop.load() && s.first_error);
    EXPECT_EQ(s.first_error->chain_text(), "lane 1: the other side reported an error: x");
    EXPECT_FALSE(s.first_error->has(ErrorKind::Peer));
}

}  // namespace
}  // namespace ostrand
