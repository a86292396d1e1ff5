// The gate another route writes through: only blocks the receiver does not hold, a block split
// between writes once all of it is there, nothing once closed (closing waits for a write under
// way), a new try's writes into that try's sink alone, and a failed write as the receiver's.

#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/transport/discard_sink.hpp"
#include "engine/transport/forwarding_sink.hpp"
#include "engine/transport/lane_receiver.hpp"
#include "engine/transport/other_route.hpp"

namespace ostrand {
namespace {

using namespace std::chrono_literals;
using Ranges = HeldList;

// What a memory sink's writers did, and a latch that holds them.
struct Disk {
    std::mutex mu;
    std::condition_variable cv;
    std::string bytes;
    std::vector<std::pair<std::uint64_t, std::size_t>> writes;
    bool hold = false;     // writers wait while set
    bool entered = false;  // a writer is waiting
    bool fail = false;
};

class MemoryWriter final : public SinkWriter {
public:
    explicit MemoryWriter(std::shared_ptr<Disk> d) : d_(std::move(d)) {}
    Result<void> write(std::uint64_t o, std::span<const std::uint8_t> b) override {
        std::unique_lock lock(d_->mu);
        if (d_->fail) return fail("the disk is full");
        d_->entered = true;
        d_->cv.notify_all();
        d_->cv.wait(lock, [&] { return !d_->hold; });
        if (d_->bytes.size() < o + b.size()) d_->bytes.resize(o + b.size(), '\0');
        std::copy(b.begin(), b.end(), d_->bytes.begin() + static_cast<std::ptrdiff_t>(o));
        d_->writes.emplace_back(o, b.size());
        return {};
    }
    Result<void> flush() override { return {}; }

private:
    std::shared_ptr<Disk> d_;
};

class MemorySink final : public testing_support::ForwardingSink {
public:
    MemorySink() : ForwardingSink(std::make_unique<DiscardSink>()) {}
    std::unique_ptr<SinkWriter> writer() override { return std::make_unique<MemoryWriter>(disk); }
    std::shared_ptr<Disk> disk = std::make_shared<Disk>();
};

// A receiver's shared state for a file of `size` bytes in blocks of 100.
void size_it(RecvShared& sh, std::uint64_t size) {
    sh.block_size = 100;
    sh.total_bytes = size;
    sh.total_blocks = (size + 99) / 100;
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 100) % 26);
    return s;
}

std::span<const std::uint8_t> part(const std::string& s, std::size_t from, std::size_t to) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()) + from, to - from};
}

TEST(OtherRoute, WritesOnlyWhatTheReceiverDoesNotHold) {
    const std::string file = pattern(950);
    RecvShared sh;
    size_it(sh, 950);
    ASSERT_FALSE(sh.held.set(3));  // a lane holds block 3
    MemorySink sink;
    OtherRouteRanges gate;
    gate.open(sh, sink);
    EXPECT_EQ(gate.state.load(), ShareState::Receiving);

    // [250, 950): block 2 only in part, 3 held, 4 to 9 whole (9 is the short last block).
    auto w = gate.write(250, part(file, 250, 950));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::optional<std::uint64_t>(550));
    EXPECT_EQ(gate.take_fresh(), (Ranges{{400, 950}}));
    EXPECT_EQ(sh.bytes_held.load(), 550u);
    EXPECT_EQ(sh.blocks_held.load(), 6u);
    EXPECT_TRUE(sh.held.set(5));  // no lane may write a block the gate wrote

    // The rest of block 2 comes with [0, 260): with the kept bytes it is whole.
    w = gate.write(0, part(file, 0, 260));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::optional<std::uint64_t>(300));
    EXPECT_EQ(gate.take_fresh(), (Ranges{{0, 200}, {200, 300}}));
    EXPECT_EQ(sh.blocks_held.load(), 9u);
    EXPECT_TRUE(gate.take_fresh().empty());

    std::lock_guard lock(sink.disk->mu);
    ASSERT_EQ(sink.disk->bytes.size(), 950u);
    EXPECT_EQ(sink.disk->bytes.substr(0, 300), file.substr(0, 300));
    EXPECT_EQ(sink.disk->bytes.substr(300, 100), std::string(100, '\0'));  // the lane's block, untouched
    EXPECT_EQ(sink.disk->bytes.substr(400), file.substr(400));
}

TEST(OtherRoute, KeptBytesOfABlockTheReceiverTookMeanwhileAreDropped) {
    const std::string file = pattern(400);
    RecvShared sh;
    size_it(sh, 400);
    MemorySink sink;
    OtherRouteRanges gate;
    gate.open(sh, sink);
    auto w = gate.write(150, part(file, 150, 200));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::optional<std::uint64_t>(0));
    ASSERT_FALSE(sh.held.set(1));  // a lane takes block 1
    w = gate.write(100, part(file, 100, 150));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::optional<std::uint64_t>(0));
    EXPECT_TRUE(gate.take_fresh().empty());
    std::lock_guard lock(sink.disk->mu);
    EXPECT_TRUE(sink.disk->writes.empty());
}

TEST(OtherRoute, AClosedGateTakesNothingAndClosingWaitsForAWriteUnderWay) {
    const std::string file = pattern(300);
    RecvShared sh;
    size_it(sh, 300);
    MemorySink sink;
    OtherRouteRanges gate;
    gate.open(sh, sink);
    sink.disk->hold = true;
    auto writing = std::async(std::launch::async, [&] { return gate.write(0, part(file, 0, 100)); });
    {
        std::unique_lock lock(sink.disk->mu);
        sink.disk->cv.wait(lock, [&] { return sink.disk->entered; });
    }
    // Whether the write had reached the sink when the close returned.
    auto closing = std::async(std::launch::async, [&] {
        gate.close();
        std::lock_guard lock(sink.disk->mu);
        return sink.disk->writes.size();
    });
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
    {
        std::lock_guard lock(sink.disk->mu);
        sink.disk->hold = false;
    }
    sink.disk->cv.notify_all();
    EXPECT_EQ(closing.get(), 1u);
    auto w = writing.get();
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::optional<std::uint64_t>(100));
    EXPECT_EQ(gate.state.load(), ShareState::Closed);

    w = gate.write(100, part(file, 100, 300));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::nullopt);
    EXPECT_EQ(sh.blocks_held.load(), 1u);
    EXPECT_FALSE(sh.held.test(1));
}

// An engine retry: the next try's gate opens onto its own blocks and sink, with nothing written,
// kept or reported in the last one.
TEST(OtherRoute, ANewTryGetsItsOwnSinkAndNothingOfTheLast) {
    const std::string file = pattern(400);
    RecvShared first;
    size_it(first, 400);
    MemorySink first_sink;
    OtherRouteRanges gate;
    gate.open(first, first_sink);
    ASSERT_TRUE(gate.write(150, part(file, 150, 200)));  // kept: block 1 is not whole
    ASSERT_TRUE(gate.write(300, part(file, 300, 400)));  // written, not yet reported
    gate.close();

    RecvShared second;
    size_it(second, 400);
    MemorySink second_sink;
    gate.open(second, second_sink);
    EXPECT_EQ(gate.state.load(), ShareState::Receiving);
    EXPECT_TRUE(gate.take_fresh().empty());
    auto w = gate.write(100, part(file, 100, 150));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::optional<std::uint64_t>(0));  // the last try's half of block 1 is gone
    w = gate.write(0, part(file, 0, 100));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::optional<std::uint64_t>(100));
    EXPECT_EQ(gate.take_fresh(), (Ranges{{0, 100}}));
    EXPECT_EQ(second.blocks_held.load(), 1u);
    EXPECT_FALSE(second.held.test(3));
    std::lock_guard a(first_sink.disk->mu), b(second_sink.disk->mu);
    EXPECT_EQ(first_sink.disk->writes, (std::vector<std::pair<std::uint64_t, std::size_t>>{{300, 100}}));
    EXPECT_EQ(second_sink.disk->writes, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 100}}));
}

TEST(OtherRoute, AFailedWriteIsTheReceiversFailure) {
    const std::string file = pattern(200);
    RecvShared sh;
    size_it(sh, 200);
    MemorySink sink;
    sink.disk->fail = true;
    OtherRouteRanges gate;
    gate.open(sh, sink);
    EXPECT_FALSE(gate.failure());
    auto w = gate.write(0, part(file, 0, 200));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().chain_text(), "the disk is full");
    auto f = gate.failure();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->chain_text(), "the disk is full");
    EXPECT_EQ(sh.blocks_held.load(), 0u);  // claimed, never counted: the receiver must fail
    EXPECT_TRUE(gate.take_fresh().empty());
}

}  // namespace
}  // namespace ostrand
