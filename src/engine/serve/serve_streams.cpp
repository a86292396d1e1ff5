/*
 * Runs one job over fallback streams that are already connected. dispatch_job picks the road by
 * `op`: a receive passes stream_receive_file a callback that opens the sink once the offer is
 * known, and a send reads the source it was given or opens one from the job's paths. The streams
 * move into whichever call ends the job. Failures before that hand-over go through refuse_streams,
 * which tells the client and closes the streams.
 */
#include "engine/serve/serve_streams.hpp"

#include <fmt/format.h>

#include "engine/data/part_file.hpp"
#include "engine/data/sink_choice.hpp"
#include "engine/data/source_choice.hpp"
#include "engine/serve/serve.hpp"
#include "engine/session/connect.hpp"
#include "engine/transport/discard_sink.hpp"

namespace ostrand {

namespace {

// Closes streams the copies never took over, telling the client why first.
Result<void> refuse_streams(std::vector<SealedStream> streams, Error error) {
    // Splitting first gives access to the writer of stream 0, the one the client is told on.
    StreamSet set = split_stream_sockets(std::move(streams));
    // The message is built from the error before `told` marks it. The result of the sending is
    // dropped, so the caller gets the original error either way.
    if (!set.writers.empty() && set.writers[0]) {
        (void)send_stream_control(*set.writers[0], error_msg(error));
        error = std::move(error).told();
    }
    close_streams(set);
    set.readers.clear();
    return std::unexpected(std::move(error));
}

}  // namespace

Result<std::unique_ptr<Sink>> open_stream_sink(const StreamReceiveSpec& spec, const msg::Offer& offer) {
    if (spec.sink) return std::unique_ptr<Sink>(std::make_unique<DiscardSink>());
    // An offer without `into` counts as false and goes to the single-file sink below.
    if (offer.into.value_or(false))
        return open_set_receive_sink(spec.destination, offer.size, offer.mtime, offer.resume && spec.resume,
                                     offer.tree, offer.index_len, spec.verify);
    return open_receive_sink(spec.destination, offer.name, offer.size, offer.mtime, offer.resume && spec.resume,
                             offer.tree, offer.index_len, spec.verify);
}

StreamReceiveOptions serve_stream_receive_options(const XferOpts& xfer) {
    StreamReceiveOptions o;
    // A `max_rate` of 0 leaves `rate` as StreamReceiveOptions sets it, so no shared cap is
    // created.
    if (xfer.max_rate > 0)
        o.rate = std::make_shared<std::atomic<std::uint64_t>>(rate_cap(xfer.max_rate));
    o.verify = xfer.verify;
    o.fsync = xfer.fsync;
    return o;
}

StreamSendSettings serve_stream_send_settings(const XferOpts& xfer) {
    StreamSendSettings s;
    s.rate = xfer.max_rate;
    s.resume = xfer.resume;
    return s;
}

Result<void> dispatch_job(std::vector<SealedStream> streams, const std::string& op,
                          const std::optional<std::string>& path, const std::vector<std::string>& extra, bool sink,
                          const XferOpts& xfer, const NoticeSink& notices, std::unique_ptr<Source> source) {
    if (op == "recv") {
        // A receive without a path writes to the current directory.
        StreamReceiveSpec spec{std::filesystem::path(path.value_or(".")), sink, xfer.resume, xfer.verify};
        auto r = stream_receive_file(
            std::move(streams),
            [spec, notices](const msg::Offer& offer) {
                // Lives until the return below is done, so the waiting covers just the opening of
                // the sink.
                HeldPartWait wait(kHeldPartWait, notices);
                return open_stream_sink(spec, offer);
            },
            serve_stream_receive_options(xfer));
        if (!r) return std::unexpected(std::move(r).error());
        return {};
    }
    if (op == "send") {
        // Without a source from before the reply, the paths are expanded and opened here, while
        // the streams are still ours to refuse with.
        if (!source) {
            auto paths = paths_to_send(path, extra, notices);
            if (!paths) return refuse_streams(std::move(streams), std::move(paths).error());
            auto opened = open_send_source(*paths, xfer.verify, notices, SetPlacement::NamedFolder,
                                           NameClashes::LeaveOutNamedInOffer);
            if (!opened) return refuse_streams(std::move(streams), std::move(opened).error());
            source = std::move(*opened);
        }
        // The source is lent by reference and stays owned here until the send has returned.
        auto r = send_over_streams(std::move(streams), *source, serve_stream_send_settings(xfer));
        if (!r) return std::unexpected(std::move(r).error());
        return {};
    }
    return refuse_streams(std::move(streams), Error::msg(fmt::format("unknown job '{}'", op)));
}

}  // namespace ostrand
