#pragma once
// A discard sink that reports a chosen digest and counts commits: lets transfer tests decide whether the
// receiver's check passes and see whether anything was committed. With a gate, its check stays
// unfinished until the test opens the gate.

#include <atomic>
#include <memory>
#include <string>

#include "engine/transport/discard_sink.hpp"
#include "engine/transport/forwarding_sink.hpp"

namespace ostrand::testing_support {

class HashedSink final : public ForwardingSink {
public:
    HashedSink(std::string digest, std::shared_ptr<std::atomic<int>> commits,
               std::shared_ptr<std::atomic<bool>> gate = nullptr)
        : ForwardingSink(std::make_unique<DiscardSink>()), digest_(std::move(digest)), commits_(std::move(commits)),
          gate_(std::move(gate)) {}
    FinishOutcome poll_finish() override {
        if (gate_ && !gate_->load()) return FinishOutcome::not_ready();
        return FinishOutcome::with_digest(digest_);
    }
    Result<void> commit(std::optional<std::uint32_t>) override {
        ++*commits_;
        return {};
    }
    std::string name() const override { return "test sink"; }

private:
    std::string digest_;
    std::shared_ptr<std::atomic<int>> commits_;
    std::shared_ptr<std::atomic<bool>> gate_;
};

}  // namespace ostrand::testing_support
