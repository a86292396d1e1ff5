/*
 * Adds up the sizes of the spans written and lets the bytes go. The sink and each writer it hands
 * out batch into a pending count of their own and share one atomic counter, so progress lags until
 * a batch passes the limit or a flush or finish adds the rest.
 */
#include "engine/transport/discard_sink.hpp"

namespace ostrand {
namespace {

// The shared counter is touched once per more than 256 KiB.
constexpr std::uint64_t kPendingLimit = 0x3ffff;

void count(std::uint64_t& pending, std::uint64_t n, std::atomic<std::uint64_t>& counter) {
    pending += n;
    // A pending count of 262143 stays put; at 262144 the whole of it is published.
    if (pending > kPendingLimit) {
        counter.fetch_add(pending);
        pending = 0;
    }
}

class DiscardWriter final : public SinkWriter {
public:
    explicit DiscardWriter(ProgressCounter c) : counter_(std::move(c)) {}
    Result<void> write(std::uint64_t, std::span<const std::uint8_t> bytes) override {
        count(pending_, bytes.size(), *counter_);
        return {};
    }
    Result<void> flush() override {
        counter_->fetch_add(pending_);
        pending_ = 0;
        return {};
    }

private:
    ProgressCounter counter_;
    std::uint64_t pending_ = 0;
};

}  // namespace

Result<void> DiscardSink::write(std::uint64_t, std::span<const std::uint8_t> bytes) {
    count(pending_, bytes.size(), *counter_);
    return {};
}

std::unique_ptr<SinkWriter> DiscardSink::writer() { return std::make_unique<DiscardWriter>(counter_); }

// Publishes only what went through the sink's own write; a writer's remainder arrives by that
// writer's flush.
Result<void> DiscardSink::finish(bool, bool) {
    counter_->fetch_add(pending_);
    pending_ = 0;
    return {};
}

}  // namespace ostrand
