#pragma once
// What a running transfer tells whoever watches it: that it starts, how far it has come, and that
// it is done. The transfer only reports numbers and events; what they become (a line repainted on a
// terminal, nothing) is the watcher's business, so no transfer writes to the terminal itself.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/time_units.hpp"

namespace ostrand {

struct TransferSample {
    std::uint64_t bytes = 0;   // moved so far, resumed bytes included
    double pace = 0;           // bytes per second the sender's lanes pace at together; 0: not known
    Duration rtt{};            // the lead lane's smoothed round trip; zero: not known
    std::uint64_t lost = 0;    // packets lost and packets sent so far; both 0: not known
    std::uint64_t sent = 0;
    // What the transfer waits for while it moves no data ("(receiver checking the file 40%)"), or
    // empty; it may carry the far side's words.
    std::string_view phase;
};

// Called on the transfer's own threads, one at a time; times are engine clock readings.
class TransferObserver {
public:
    virtual ~TransferObserver() = default;
    // `name` is the offer's (perhaps the far side's); `total` is none when the size is not known.
    virtual void started(std::string_view name, std::optional<std::uint64_t> total, MonoTime now) = 0;
    // As often as the transfer likes; the watcher decides what is worth showing.
    virtual void sampled(const TransferSample& sample, MonoTime now) = 0;
    // Only after started, with the bytes the finished transfer holds.
    virtual void finished(std::uint64_t bytes, MonoTime now) = 0;
};

}  // namespace ostrand
