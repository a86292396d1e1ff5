#pragma once
// The sending side of a copy over fallback streams: the offer and its answer on stream 0, one
// "ostrand-tx" thread per stream writing data frames taken from one shared bounded queue, the
// paced producer on the calling thread, then Eof, Done and the two Close messages.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/stream/stream_frames.hpp"
#include "engine/transport/source.hpp"
#include "engine/transport/transfer.hpp"

namespace ostrand {

struct StreamSendSettings {
    // How long chunks may be queued, from the start of the data phase (timed speed tests only).
    std::optional<Duration> time_limit;
    double rate = 0;  // bytes per second; zero or less: none
    // A second limit its owner may change during the copy; 0: none.
    std::shared_ptr<std::atomic<std::uint64_t>> shared_rate;
    std::shared_ptr<TransferObserver> observer;  // told how the copy goes; none: nobody watches
    bool resume = true;
    // Where the resumed bytes and, as a bound of what the receiver holds, those plus every byte
    // handed to the streams are kept, when given (`base_bytes`, `held_at_end`).
    std::shared_ptr<TransferProgress> progress;
    // A receiver that takes no byte and says nothing for this long ends the copy, as a failure
    // that may pass.
    std::chrono::milliseconds silence = kStreamIoTimeout;
};

struct StreamSendReport {
    std::size_t streams = 0;
    std::uint64_t bytes = 0;    // confirmed by the receiver: sent plus already held
    std::uint64_t resumed = 0;  // already held by the receiver
    double seconds = 0;         // data phase start to the receiver's Done
    bool verified = false;      // both digests present and equal
};

// Sends `source` over the session's streams and closes them, whatever the outcome. A failure
// that is not the receiver's own report is also sent to it as an Error message. Stream 0 is
// watched while the data goes: the receiver's Error stops every stream at once and is the
// outcome, whatever the other streams wait for.
Result<StreamSendReport> send_over_streams(std::vector<SealedStream> streams, Source& source,
                                           const StreamSendSettings& settings);

// Held byte ranges of an Accept's chunk pairs, sorted and merged; "the receiver claims chunks
// {}-{} of {}" for a pair out of order or past the end.
Result<HeldList> held_ranges_of_chunks(const std::vector<msg::BlockRun>& have, std::uint64_t size);

}  // namespace ostrand
