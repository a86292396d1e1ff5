/*
 * Keeps one shared atomic count that serves as both progress and held bytes, while ranges, prefix
 * and digest get fixed empty answers. Writers share ownership of the count, so it lives on if a
 * writer outlasts the sink.
 */
#pragma once
// A sink that drops the data and only counts it (the far side's `sink` jobs, `listen --sink`).

#include "engine/transport/sink.hpp"

namespace ostrand {

class DiscardSink final : public Sink {
public:
    DiscardSink() : counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

    Result<void> write(std::uint64_t, std::span<const std::uint8_t> bytes) override;
    std::unique_ptr<SinkWriter> writer() override;
    std::uint64_t progress() const override { return counter_->load(); }
    ProgressCounter progress_counter() const override { return counter_; }
    HeldList held_ranges() const override { return {}; }
    void mark_held(std::uint64_t, std::uint64_t) override {}
    // Held means counted here: after a single write of 300000 bytes this gives 300000, though
    // held_ranges stays empty.
    std::uint64_t held_bytes() const override { return progress(); }
    std::uint64_t held_prefix() const override { return 0; }
    void checkpoint(MonoTime) override {}
    void stop_checkpoints() override {}
    std::optional<std::uint64_t> hashed_bytes() const override { return std::nullopt; }
    Result<void> finish(bool, bool) override;
    FinishOutcome poll_finish() override { return FinishOutcome::without_digest(); }
    Result<void> commit(std::optional<std::uint32_t>) override { return {}; }
    std::string name() const override { return "nowhere (sink)"; }

private:
    ProgressCounter counter_;
    // Bytes written through the sink itself that progress() leaves out for now.
    std::uint64_t pending_ = 0;
};

}  // namespace ostrand
