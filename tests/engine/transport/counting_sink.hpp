#pragma once
// For tests: a sink that drops the data and counts every byte handed to it, through its writers
// too, at once: a test can tell that a transfer is under way, or compare what a side reports as
// held with what it wrote.

#include <atomic>
#include <memory>

#include "engine/transport/discard_sink.hpp"
#include "engine/transport/forwarding_sink.hpp"

namespace ostrand::testing_support {

class CountingSink final : public ForwardingSink {
public:
    explicit CountingSink(std::shared_ptr<std::atomic<std::uint64_t>> bytes)
        : ForwardingSink(std::make_unique<DiscardSink>()), bytes_(std::move(bytes)) {}
    Result<void> write(std::uint64_t o, std::span<const std::uint8_t> b) override {
        *bytes_ += b.size();
        return ForwardingSink::write(o, b);
    }
    std::unique_ptr<SinkWriter> writer() override { return std::make_unique<Writer>(bytes_, ForwardingSink::writer()); }
    std::string name() const override { return "counting sink"; }

private:
    struct Writer final : SinkWriter {
        Writer(std::shared_ptr<std::atomic<std::uint64_t>> b, std::unique_ptr<SinkWriter> w)
            : bytes(std::move(b)), inner(std::move(w)) {}
        Result<void> write(std::uint64_t o, std::span<const std::uint8_t> d) override {
            *bytes += d.size();
            return inner->write(o, d);
        }
        Result<void> flush() override { return inner->flush(); }
        std::shared_ptr<std::atomic<std::uint64_t>> bytes;
        std::unique_ptr<SinkWriter> inner;
    };
    std::shared_ptr<std::atomic<std::uint64_t>> bytes_;
};

}  // namespace ostrand::testing_support
