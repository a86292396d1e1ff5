#pragma once
// The receiving side of a copy over fallback streams: answers the offer on stream 0 with the
// chunks already held, writes data frames from every stream at their offsets into a sink, checks
// the counts once every stream has ended and Eof has arrived, reports Done with the sink's digest
// and commits when the sender's Close says so.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/stream/stream_frames.hpp"
#include "engine/transport/sink.hpp"
#include "engine/transport/transfer.hpp"

namespace ostrand {

struct StreamReceiveOptions {
    // Read at every data frame; 0 or none: no limit (bytes per second).
    std::shared_ptr<std::atomic<std::uint64_t>> rate;
    // Where the resumed bytes and what is held so far are kept, when given (`base_bytes`, `held_at_end`).
    std::shared_ptr<TransferProgress> progress;
    bool verify = true;
    bool fsync = false;
    std::shared_ptr<TransferObserver> observer;  // told how the copy goes; none: nobody watches
    // Speed-test data (an offer marked synthetic) goes to the discard sink, not to the factory.
    bool discard_synthetic = false;
    // Stream 0's first message when the caller has read it already (a listener reads the first
    // frame to tell a request from an offer).
    std::optional<Msg> first;
    // A sender that sends nothing and takes nothing for this long, while this side waits on it,
    // ends the copy as a failure that may pass.
    std::chrono::milliseconds silence = kStreamIoTimeout;
};

struct StreamReceiveOutcome {
    std::size_t streams = 0;
    std::uint64_t bytes = 0;  // resumed plus received
    std::uint64_t resumed = 0;
    double seconds = 0;       // from the accept until the sender's close was handled
    bool verified = false;    // as the sender's close says
};

// Opens the sink for an offer (called once).
using StreamSinkFactory = std::function<Result<std::unique_ptr<Sink>>(const msg::Offer&)>;

// Receives one copy over the session's streams and closes them, whatever the outcome. A failure
// that is not the sender's own report is also sent to it as an Error message, before the streams
// close (reset where the sender's bytes wait unread), so a sender blocked on one learns at once.
Result<StreamReceiveOutcome> stream_receive_file(std::vector<SealedStream> streams, StreamSinkFactory make_sink,
                                                 const StreamReceiveOptions& options);

// The chunk runs to name in an Accept: the 40 longest held ranges (sorted by start) as whole
// stream chunks, and the bytes they cover.
std::pair<std::vector<msg::BlockRun>, std::uint64_t> accept_chunks(HeldList held, std::uint64_t size);

}  // namespace ostrand
