#pragma once
// A discard sink that reports a chosen digest and counts commits: lets transfer tests decide whether the
// receiver's check passes and see whether anything was committed.

#include <atomic>
#include <memory>
#include <string>

#include "engine/transport/discard_sink.hpp"
#include "engine/transport/sink.hpp"

namespace ostrand::testing_support {

class HashedSink final : public Sink {
public:
    HashedSink(std::string digest, std::shared_ptr<std::atomic<int>> commits)
        : digest_(std::move(digest)), commits_(std::move(commits)) {}
    Result<void> write(std::uint64_t o, std::span<const std::uint8_t> b) override { return inner_.write(o, b); }
    std::unique_ptr<SinkWriter> writer() override { return inner_.writer(); }
    std::uint64_t progress() const override { return inner_.progress(); }
    ProgressCounter progress_counter() const override { return inner_.progress_counter(); }
    HeldList held_ranges() const override { return {}; }
    void mark_held(std::uint64_t, std::uint64_t) override {}
    std::uint64_t held_bytes() const override { return inner_.held_bytes(); }
    std::uint64_t held_prefix() const override { return 0; }
    void checkpoint(std::uint64_t) override {}
    void stop_checkpoints() override {}
    std::optional<std::uint64_t> hashed_bytes() const override { return std::nullopt; }
    Result<void> finish(bool a, bool b) override { return inner_.finish(a, b); }
    FinishOutcome poll_finish() override { return FinishOutcome::with_digest(digest_); }
    Result<void> commit(std::optional<std::uint32_t>) override {
        ++*commits_;
        return {};
    }
    std::string name() const override { return "test sink"; }

private:
    DiscardSink inner_;
    std::string digest_;
    std::shared_ptr<std::atomic<int>> commits_;
};

}  // namespace ostrand::testing_support
