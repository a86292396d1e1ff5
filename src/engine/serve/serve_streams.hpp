#pragma once
// serve's road over a session of fallback streams: the job's receive into the destination (or the
// discard sink), or its send of the job's paths, then every stream closed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/session/boot.hpp"
#include "engine/stream/stream_frames.hpp"
#include "engine/stream/stream_receive.hpp"
#include "engine/stream/stream_send.hpp"
#include "engine/transport/sink.hpp"
#include "platform/notices.hpp"
#include "proto/msg.hpp"

namespace ostrand {

// Where a stream receive puts what arrives.
struct StreamReceiveSpec {
    std::filesystem::path destination;
    bool sink = false;
    bool resume = true;
    bool verify = true;
};

// The discard sink when the spec says so; else the receive sink under the destination, resuming
// only when both the offer and the spec allow it.
Result<std::unique_ptr<Sink>> open_stream_sink(const StreamReceiveSpec& spec, const msg::Offer& offer);

// The far side's settings for both stream copies; nothing the client alone sets.
StreamReceiveOptions serve_stream_receive_options(const XferOpts& xfer);
StreamSendSettings serve_stream_send_settings(const XferOpts& xfer);

// Runs the job ("recv" or "send") over the streams and closes them in every case. A send reads
// `source` when one was opened before, else the job's paths. A failure before the copy starts is
// also sent to the client on stream 0.
Result<void> dispatch_job(std::vector<SealedStream> streams, const std::string& op,
                          const std::optional<std::string>& path, const std::vector<std::string>& extra, bool sink,
                          const XferOpts& xfer, const NoticeSink& notices, std::unique_ptr<Source> source = {});

}  // namespace ostrand
