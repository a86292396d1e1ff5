#include "engine/stream/stream_receive.hpp"

#include <algorithm>
#include <thread>

#include "engine/transport/discard_sink.hpp"
#include "platform/poll.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

constexpr std::size_t kMaxAcceptRuns = 40;

// The sender's own words, safe for the terminal they end up on.
Error sender_error(std::string_view text) { return Error::peer("sender: " + clean_peer_text(text)); }

// The reader threads go into `readers`; the caller joins them once it has closed the streams,
// which ends the reads they wait in.
Result<StreamReceiveOutcome> receive_copy(StreamSet& set, std::unique_ptr<Sink>& sink, StreamSinkFactory& make_sink,
                                          const StreamReceiveOptions& opt, std::vector<std::thread>& readers) {
    const std::size_t n = set.readers.size();
    Msg first = OST_TRY(read_control_message(*set.readers[0]));
    if (auto* e = std::get_if<msg::Error>(&first)) return fail(sender_error(tidy_error_chain(e->msg)));
    auto* offer_p = std::get_if<msg::Offer>(&first);
    if (!offer_p) return fail("unexpected first message " + msg_debug_text(first));
    const msg::Offer offer = std::move(*offer_p);
    StreamWriter& w0 = *set.writers[0];

    set_stream_timeouts(set.sockets);

    auto opened = offer.synthetic && opt.discard_synthetic
                      ? Result<std::unique_ptr<Sink>>(std::make_unique<DiscardSink>())
                      : make_sink(offer);
    if (!opened) {
        OST_TRY(send_stream_control(w0, msg::Reject{opened.error().chain_text()}));
        return fail(std::move(opened).error());
    }
    sink = std::move(*opened);

    std::vector<msg::BlockRun> have;
    std::uint64_t resumed = 0;
    if (offer.size) std::tie(have, resumed) = accept_chunks(sink->held_ranges(), *offer.size);
    if (opt.progress) {
        opt.progress->base_bytes.store(resumed);
        opt.progress->held_at_end.store(resumed);
    }
    OST_TRY(send_stream_control(w0, msg::Accept{0, 0, std::move(have)}));

    const std::uint64_t start = now_ns();
    TransferObserver* const watch = opt.observer.get();
    if (watch) watch->started(sink->name(), offer.size, start);

    auto [events_tx, events] = chan::make<StreamEvent>(4 * n);
    for (std::size_t i = 0; i < n; ++i) {
        auto t = spawn_named("ostrand-rx", [r = std::move(*set.readers[i]), tx = events_tx, i]() mutable {
            control_reader_thread(std::move(r), static_cast<std::uint16_t>(i), std::move(tx));
        });
        set.readers[i].reset();
        if (!t) return fail(std::move(t).error());
        readers.push_back(std::move(*t));
    }
    events_tx.reset();

    std::uint64_t received = 0, ended = 0, end_sum = 0, pace = 0;
    std::optional<std::uint64_t> eof_bytes;
    bool finishing = false, done_sent = false;
    for (;;) {
        if (!finishing && eof_bytes && ended == n) {
            if (*eof_bytes != received || received != end_sum || (offer.size && resumed + end_sum != *offer.size))
                return failf("expected {} bytes, got {}", *eof_bytes, received);
            OST_TRY(sink->finish(opt.verify, opt.fsync));
            finishing = true;
        }
        if (finishing && !done_sent) {
            std::string phase = "(checking the file)";
            auto hashed = sink->hashed_bytes();
            if (offer.size && *offer.size > 0 && hashed)
                phase = fmt::format("(checking the file {}%)", std::min(*hashed, *offer.size) * 100 / *offer.size);
            if (watch) watch->sampled({.bytes = sink->progress(), .phase = phase}, now_ns());
            FinishOutcome out = sink->poll_finish();
            if (out.kind == FinishOutcome::Kind::failed) return fail(std::move(*out.error));
            if (out.ready()) {
                msg::Done done;
                done.bytes = resumed + received;
                if (out.kind == FinishOutcome::Kind::digest) done.blake3 = std::move(out.digest);
                OST_TRY(send_stream_control(w0, done));
                done_sent = true;
            }
        }

        std::optional<StreamEvent> ev;
        auto status = events.recv_for(ev, finishing ? std::chrono::milliseconds(5) : std::chrono::milliseconds(500));
        if (status == chan::Status::timeout) continue;
        if (status == chan::Status::closed || !ev) return fail("all streams closed before the transfer ended");

        switch (ev->kind) {
            case StreamEvent::Kind::data: {
                const std::uint64_t len = ev->payload.size();
                if (offer.size && (ev->value > *offer.size || len > *offer.size - ev->value))
                    return fail("data past the end of the file");
                OST_TRY(sink->write(ev->value, ev->payload));
                received += len;
                if (opt.progress) opt.progress->held_at_end.store(resumed + received);
                sink->checkpoint(now_ns());
                if (watch) watch->sampled({.bytes = sink->progress()}, now_ns());
                double rate = opt.rate ? static_cast<double>(opt.rate->load()) : 0.0;
                if (auto wait = next_send_time(pace, len, rate); wait.count() > 0) std::this_thread::sleep_for(wait);
                break;
            }
            case StreamEvent::Kind::end:
                ++ended;
                end_sum += ev->value;
                break;
            case StreamEvent::Kind::failed:
                return fail(std::move(ev->text));
            case StreamEvent::Kind::control: {
                const Msg& m = *ev->msg;
                if (auto* e = std::get_if<msg::Eof>(&m)) {
                    eof_bytes = e->bytes;
                } else if (auto* c = std::get_if<msg::Close>(&m)) {
                    if (!done_sent) return fail("sender closed early: " + clean_peer_text(c->reason.value_or("")));
                    if (!c->ok) {
                        sink->stop_checkpoints();
                        return fail(sender_error(c->reason.value_or("copy failed")));
                    }
                    OST_TRY(sink->commit(offer.mode));
                    OST_TRY(send_stream_control(w0, msg::Close{true, std::nullopt, c->verified}));
                    if (watch) watch->finished(resumed + received, now_ns());
                    return StreamReceiveOutcome{n, resumed + received, resumed,
                                                static_cast<double>(now_ns() - start) / 1e9, c->verified};
                } else if (auto* err = std::get_if<msg::Error>(&m)) {
                    return fail(sender_error(tidy_error_chain(err->msg)));
                }
                break;
            }
        }
    }
}

}  // namespace

std::pair<std::vector<msg::BlockRun>, std::uint64_t> accept_chunks(HeldList held, std::uint64_t size) {
    if (held.size() > kMaxAcceptRuns) {
        std::stable_sort(held.begin(), held.end(),
                         [](const auto& a, const auto& b) { return a.second - a.first > b.second - b.first; });
        held.resize(kMaxAcceptRuns);
        std::sort(held.begin(), held.end());
    }
    std::vector<msg::BlockRun> runs;
    std::uint64_t resumed = 0;
    for (auto [first, last] : blocks_within_ranges(held, kStreamChunk, size)) {
        runs.emplace_back(first, last);
        std::uint64_t a = first * kStreamChunk, b = std::min(size, (last + 1) * kStreamChunk);
        if (b > a) resumed += b - a;
    }
    return {std::move(runs), resumed};
}

Result<StreamReceiveOutcome> stream_receive_file(std::vector<SealedStream> streams, StreamSinkFactory make_sink,
                                                 const StreamReceiveOptions& options) {
    StreamSet set = split_stream_sockets(std::move(streams));
    if (set.readers.empty()) return fail("no streams to receive on");
    std::unique_ptr<Sink> sink;
    std::vector<std::thread> readers;
    auto result = receive_copy(set, sink, make_sink, options, readers);
    sink.reset();
    if (!result && !result.error().message().starts_with("sender: ") && set.writers[0])
        (void)send_stream_control(*set.writers[0], msg::Error{tidy_error_chain(result.error().chain_text())});
    close_streams(set);
    for (auto& t : readers) t.join();
    return result;
}

}  // namespace ostrand
