/*
 * Hands out runs of block numbers by advancing one shared counter, without producing any bytes.
 * Starting creates the claim state, and the readers made from it share it, so their runs do not
 * overlap. Stopping sets the top bit of the same counter, so one atomic word settles a race
 * between a claim and a stop.
 */
#include "engine/transport/bench_source.hpp"

#include <algorithm>

#include "platform/fault.hpp"

namespace ostrand {
namespace {

constexpr std::uint64_t kStopBit = 1ull << 63;

class BenchReader final : public SourceReader {
public:
    explicit BenchReader(std::shared_ptr<BenchSource::Claims> c) : claims_(std::move(c)) {}

    Result<RunClaim> next_run() override {
        auto& c = *claims_;
        std::uint64_t next = c.next.load(std::memory_order_relaxed);
        for (;;) {
            if (next & kStopBit) return RunClaim::end();
            std::uint64_t upto;
            if (c.limited) {
                if (next >= c.limit) return RunClaim::end();
                upto = std::min(c.limit, next + c.run_blocks);
            } else {
                upto = next + c.run_blocks;
            }
            // A failed exchange reloads `next`, so the stop bit and the limit are checked again
            // before another try.
            if (c.next.compare_exchange_weak(next, upto, std::memory_order_acq_rel))
                return RunClaim::make_run(next, upto - next);
        }
    }
    // The speed test sends whatever the packet buffer holds.
    Result<void> read_in_hand(std::uint64_t, std::span<std::uint8_t>) override { return {}; }
    Result<void> read_at(std::uint64_t, std::span<std::uint8_t>) override { return {}; }

private:
    std::shared_ptr<BenchSource::Claims> claims_;
};

}  // namespace

Result<void> BenchSource::start(std::uint64_t block_size) {
    if (block_size == 0) fault("synthetic source started with block size 0");
    auto c = std::make_shared<Claims>();
    if (size_) {
        c->limited = true;
        // Rounds up to count a partial last block: 10 bytes in blocks of 4 give (10 + 3) / 4 = 3.
        c->limit = (*size_ + block_size - 1) / block_size;
    }
    claims_ = std::move(c);
    return {};
}

Result<std::unique_ptr<SourceReader>> BenchSource::reader() {
    if (!claims_) return fail("source not started");
    return std::make_unique<BenchReader>(claims_);
}

std::uint64_t BenchSource::stop() {
    if (!claims_) return 0;
    // The old value without the stop bit is the count of blocks claimed; a second stop returns the
    // same.
    return claims_->next.fetch_or(kStopBit, std::memory_order_acq_rel) & ~kStopBit;
}

}  // namespace ostrand
