#pragma once
// For tests: a sink that hands every call to another one, so a test's sink overrides only the calls
// it changes.

#include <memory>

#include "engine/transport/sink.hpp"
#include "platform/time_units.hpp"

namespace ostrand::testing_support {

class ForwardingSink : public Sink {
public:
    explicit ForwardingSink(std::unique_ptr<Sink> inner) : inner_(std::move(inner)) {}
    Result<void> write(std::uint64_t o, std::span<const std::uint8_t> b) override { return inner_->write(o, b); }
    std::unique_ptr<SinkWriter> writer() override { return inner_->writer(); }
    std::uint64_t progress() const override { return inner_->progress(); }
    ProgressCounter progress_counter() const override { return inner_->progress_counter(); }
    HeldList held_ranges() const override { return inner_->held_ranges(); }
    std::optional<KeptBytes> kept_bytes(const HeldList& r, std::uint64_t block, MonoTime deadline) const override {
        return inner_->kept_bytes(r, block, deadline);
    }
    void mark_held(std::uint64_t s, std::uint64_t e) override { inner_->mark_held(s, e); }
    std::uint64_t held_bytes() const override { return inner_->held_bytes(); }
    std::uint64_t held_prefix() const override { return inner_->held_prefix(); }
    void checkpoint(MonoTime now) override { inner_->checkpoint(now); }
    void stop_checkpoints() override { inner_->stop_checkpoints(); }
    std::optional<std::uint64_t> hashed_bytes() const override { return inner_->hashed_bytes(); }
    Result<void> finish(bool v, bool f) override { return inner_->finish(v, f); }
    FinishOutcome poll_finish() override { return inner_->poll_finish(); }
    Result<void> commit(std::optional<std::uint32_t> m) override { return inner_->commit(m); }
    std::string name() const override { return inner_->name(); }

private:
    std::unique_ptr<Sink> inner_;
};

}  // namespace ostrand::testing_support
