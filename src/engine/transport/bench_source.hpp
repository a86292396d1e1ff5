#pragma once
// Synthetic data for the speed test: runs are claimed from one atomic counter; no bytes are read.

#include <atomic>
#include <memory>

#include "engine/transport/source.hpp"

namespace ostrand {

class BenchSource final : public Source {
public:
    // `size`: bytes to produce; none for a source that runs until `stop`.
    explicit BenchSource(std::optional<std::uint64_t> size) : size_(size) {}

    std::optional<std::uint64_t> size() const override { return size_; }
    std::string name() const override { return "bench"; }
    bool synthetic() const override { return true; }
    Result<void> start(std::uint64_t block_size) override;
    void set_held(const HeldList&) override {}
    Result<bool> read(std::uint64_t, std::span<std::uint8_t>) override { return true; }
    Result<std::unique_ptr<SourceReader>> reader() override;
    std::uint64_t stop() override;
    Result<std::optional<std::string>> finish() override { return std::optional<std::string>{}; }
    std::optional<std::uint32_t> mode() const override { return std::nullopt; }
    std::optional<std::int64_t> mtime() const override { return std::nullopt; }
    std::uint64_t index_len() const override { return 0; }
    bool is_tree() const override { return false; }

    struct Claims {
        bool limited = false;
        std::uint64_t limit = 0;
        std::atomic<std::uint64_t> next{0};  // bit 63: stopped
        std::uint64_t run_blocks = kRunBlocks;
    };

private:
    std::optional<std::uint64_t> size_;
    std::shared_ptr<Claims> claims_;
};

}  // namespace ostrand
