#include "engine/stream/stream_send.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "engine/stream/stream_handshake.hpp"
#include "platform/poll.hpp"
#include "platform/time_units.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

// The source's reading block: a chunk is a whole number of them (736).
constexpr std::uint64_t kSourceBlock = 1424;
// Chunks queued for the sender threads, per stream: enough that no stream waits on the reading.
constexpr std::size_t kQueuedPerStream = 2;
// Frame buffers kept for reuse, per stream: the queued ones and those being written.
constexpr std::size_t kPooledPerStream = 4;
// Bytes the source has not read ahead yet are asked for again after this.
constexpr Duration kSourceWait = 200 * kUs;
// How long a failed data phase looks on stream 0 for the receiver's reason. A receiver that gives
// up sends it before it closes its streams, so it is on its way by the time writing fails; only a
// stream that broke while the receiver still waits on it leaves stream 0 silent this long.
constexpr Duration kReasonWait = 5 * kSec;

// Frame buffers handed back by the sender threads; never waited on.
class BufferPool {
public:
    explicit BufferPool(std::size_t capacity) : capacity_(capacity) {}
    void put(std::vector<std::uint8_t> b) {
        std::lock_guard l(m_);
        if (free_.size() < capacity_) free_.push_back(std::move(b));
    }
    std::vector<std::uint8_t> take() {
        std::lock_guard l(m_);
        if (free_.empty()) return {};
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }

private:
    std::mutex m_;
    std::vector<std::vector<std::uint8_t>> free_;
    std::size_t capacity_;
};

struct ChunkJob {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> buf;  // header room, payload, tag room
};

// What a sender thread leaves behind when it ends.
struct ThreadEnd {
    std::optional<StreamWriter> writer;
    Result<std::uint64_t> result = std::uint64_t{0};
    bool panicked = false;
};

// Tells the main thread through `ended` (its index) however it ends. One stream's failure leaves
// the others going: a frame cut off on stream 0 would cost the receiver the reason it is told.
void stream_send_thread(StreamWriter w, chan::Receiver<ChunkJob> jobs, std::shared_ptr<BufferPool> pool,
                        std::shared_ptr<ThreadEnd> end, chan::Sender<std::size_t> ended, std::size_t index) {
    try {
        std::uint64_t total = 0;
        Result<void> ok;
        while (auto job = jobs.recv()) {
            if (ok = write_frame(w, kFrameData, job->offset, job->buf); !ok) break;
            total += job->buf.size() - kFrameOverhead;
            pool->put(std::move(job->buf));
        }
        jobs.reset();  // so the producer notices once every stream is gone
        if (ok) {
            std::vector<std::uint8_t> frame(kFrameOverhead, 0);
            ok = write_frame(w, kFrameEnd, total, frame);
        }
        end->result = ok ? Result<std::uint64_t>(total) : std::unexpected(std::move(ok).error());
        end->writer = std::move(w);
    } catch (...) {
        end->panicked = true;
    }
    ended.send(index);
}

// The receiver's own report, when the streams failed because it gave up and said why on stream 0
// before closing them; `failure` when nothing but the end of the stream is there. A receiver gone
// silent says nothing more: what it sent is looked at, not waited for.
Error receiver_reason_or(StreamReader& r, Error failure) {
    const bool silent = is_stream_wait_end(failure);
    const MonoTime deadline = MonoClock::now() + (silent ? Duration{} : kReasonWait);
    for (;;) {
        const MonoTime now = MonoClock::now();
        if (!poll_readable(r.io.fd.get(), to_ns(deadline > now ? deadline - now : Duration{}))) return failure;
        auto m = read_control_message(r);
        if (!m) return failure;
        if (auto e = peer_error_text(*m)) return std::move(*e);
    }
}

// What the receiver said on stream 0 while the data goes, read only as far as it has come: its
// Error ends the copy; anything else it may send then is passed over.
Result<void> watch_receiver(StreamReader& r) {
    while (poll_readable(r.io.fd.get(), 0)) {
        Msg m = OST_TRY(read_control_message(r));
        if (auto e = peer_error_text(m)) return fail(std::move(*e));
    }
    return {};
}

// What the receiver's accept said it already holds.
struct Accepted {
    HeldList held;
    std::uint64_t resumed = 0;
};

// Offers the source on the first stream and reads the receiver's answer.
Result<Accepted> offer_source(StreamSet& set, Source& source, std::optional<std::uint64_t> size,
                              const StreamSendSettings& st) {
    OST_TRY(send_stream_control(*set.writers[0], Msg{source_offer(source, size, kStreamChunk, st.resume)}));
    Msg answer = OST_TRY(read_control_message(*set.readers[0]));
    if (auto e = peer_error_text(answer)) return fail(std::move(*e));
    auto* accept = std::get_if<msg::Accept>(&answer);
    if (!accept) return fail("unexpected answer " + msg_debug_text(answer));
    start_stream_silence(set, st.silence);
    Accepted a;
    if (size) {
        a.held = OST_TRY(held_ranges_of_chunks(accept->have, *size));
        if (!a.held.empty() && !kept_bytes_proven(source, a.held, accept->kept)) {
            // Told to the receiver, which drops its part on it and says why, as over UDP: a far
            // side that only ended would leave the mismatch unsaid.
            Error unproven = kept_part_unproven();
            if (send_stream_control(*set.writers[0], Msg{error_msg(unproven)})) unproven = std::move(unproven).told();
            return fail(std::move(unproven));
        }
        source.set_held(a.held);
        for (auto [x, y] : a.held) a.resumed += y - x;
    }
    return a;
}

// How often a producer or a join that waits on the sender threads looks at stream 0.
constexpr auto kWatchEvery = std::chrono::milliseconds(20);

// The sender threads and what they leave: each thread's end, and their indexes as they end.
struct Senders {
    std::vector<std::thread>& threads;
    std::vector<std::shared_ptr<ThreadEnd>> ends;
    chan::Receiver<std::size_t> ended;
};

// One sender thread per stream, each taking its stream's writer and leaving its end in `ends`.
Result<void> start_senders(StreamSet& set, const chan::Receiver<ChunkJob>& jobs, const std::shared_ptr<BufferPool>& pool,
                           Senders& senders) {
    auto [ended_tx, ended_rx] = chan::make<std::size_t>(set.writers.size());
    senders.ended = std::move(ended_rx);
    for (std::size_t i = 0; i < set.writers.size(); ++i) {
        auto end = std::make_shared<ThreadEnd>();
        StreamWriter w = std::move(*set.writers[i]);
        set.writers[i].reset();
        auto t = spawn_named("ostrand-tx", [w = std::move(w), rx = jobs, pool, end, tx = ended_tx, i]() mutable {
            stream_send_thread(std::move(w), std::move(rx), std::move(pool), std::move(end), std::move(tx), i);
        });
        if (!t) return fail(std::move(t).error());
        senders.threads.push_back(std::move(*t));
        senders.ends.push_back(std::move(end));
    }
    return {};
}

// The first offset at or past `m` whose chunk the receiver does not hold in full.
std::uint64_t skip_held(std::uint64_t m, std::uint64_t size, const HeldList& held) {
    while (m < size) {
        const std::uint64_t len = std::min(size - m, kStreamChunk);
        const bool inside =
            std::any_of(held.begin(), held.end(), [&](const auto& r) { return r.first <= m && r.second >= m + len; });
        if (!inside) break;
        m += len;
    }
    return m;
}

// The pace of the chunks: the lower of the settings' two rates where both are set; 0 none.
double chunk_rate(const StreamSendSettings& st) {
    const std::uint64_t shared = st.shared_rate ? st.shared_rate->load() : 0;
    if (st.rate <= 0) return static_cast<double>(shared);
    return shared != 0 ? std::min(st.rate, static_cast<double>(shared)) : st.rate;
}

// How far the chunks went: the offset reached, the chunks queued, and the failure that ended it.
struct Fed {
    std::uint64_t offset = 0;
    std::uint64_t chunks = 0;
    std::optional<Error> error;
};

// Queues one chunk, looking at stream 0 while the queue is full: closed once no stream is left.
Result<chan::Status> queue_chunk(ChunkJob& job, chan::Sender<ChunkJob>& jobs, StreamReader& r0) {
    for (;;) {
        OST_TRY(watch_receiver(r0));
        if (const chan::Status s = jobs.send_for(job, kWatchEvery); s != chan::Status::timeout) return s;
    }
}

// Waits out the pace of the chunks, hearing the receiver meanwhile.
Result<void> pace_wait(Duration wait, StreamReader& r0) {
    const MonoTime until = MonoClock::now() + wait;
    for (MonoTime now = MonoClock::now(); now < until; now = MonoClock::now())
        if (poll_readable(r0.io.fd.get(), to_ns(until - now))) OST_TRY(watch_receiver(r0));
    return {};
}

// Reads the source chunk by chunk past what the receiver holds and queues the chunks for the
// sender threads, paced, until the end, the time limit, or the last stream failed; the receiver's
// Error on stream 0 meanwhile is the failure.
Result<Fed> feed_chunks(Source& source, std::optional<std::uint64_t> size, const HeldList& held,
                        const StreamSendSettings& st, MonoTime start, chan::Sender<ChunkJob>& jobs,
                        BufferPool& pool, TransferObserver* watch, StreamReader& r0) {
    Fed f;
    MonoTime pace;
    for (;;) {
        if (size && !held.empty()) f.offset = skip_held(f.offset, *size, held);
        if (size && f.offset >= *size) break;
        const std::uint64_t len = size ? std::min(*size - f.offset, kStreamChunk) : kStreamChunk;
        if (st.time_limit && MonoClock::now() - start >= *st.time_limit) break;

        std::vector<std::uint8_t> buf = pool.take();
        buf.resize(len + kFrameOverhead);
        while (!OST_TRY(source.read(f.offset, std::span(buf).subspan(kFrameHeaderLen, len))))
            std::this_thread::sleep_for(kSourceWait);
        ChunkJob job{f.offset, std::move(buf)};
        if (OST_TRY(queue_chunk(job, jobs, r0)) != chan::Status::item) {
            f.error = Error::msg("all streams failed").retry(Retry::Again);
            break;
        }
        f.offset += len;
        if (st.progress) st.progress->held_at_end.fetch_add(len);
        if (watch) watch->sampled({.bytes = f.offset}, MonoClock::now());
        if (auto wait = next_send_time(pace, len, chunk_rate(st)); wait > Duration{}) OST_TRY(pace_wait(wait, r0));
        ++f.chunks;
    }
    return f;
}

// Waits for the sender threads, looking at stream 0 meanwhile: the receiver's Error stops them.
Result<void> await_senders(Senders& senders, StreamReader& r0, std::stop_source& stop) {
    for (std::size_t left = senders.ends.size(); left > 0;) {
        if (auto said = watch_receiver(r0); !said) {
            stop.request_stop();
            return said;
        }
        std::optional<std::size_t> one;
        const chan::Status s = senders.ended.recv_for(one, kWatchEvery);
        if (s == chan::Status::closed) break;
        if (s == chan::Status::item) --left;
    }
    return {};
}

// Joins the sender threads once the queue is closed and takes back their writers; the bytes they
// wrote, or the first stream's failure that is not a stop another failure asked for, else the
// producer's `first_error`.
Result<std::uint64_t> join_senders(StreamSet& set, Senders& senders, std::optional<Error> first_error) {
    std::uint64_t sent = 0;
    std::optional<Error> failed, stopped;
    for (std::size_t i = 0; i < senders.ends.size(); ++i) {
        senders.threads[i].join();
        ThreadEnd& end = *senders.ends[i];
        if (end.panicked) return fail("stream thread failed");
        set.writers[i] = std::move(end.writer);
        if (end.result) sent += *end.result;
        else if (is_stream_stop(end.result.error())) stopped = std::move(end.result).error();
        else if (!failed) failed = std::move(end.result).error();
    }
    // The stream that failed first says why; the queue found closed, or a stop, only follow from it.
    if (!failed) failed = first_error ? std::move(first_error) : std::move(stopped);
    if (failed) return fail(std::move(*failed));
    return sent;
}

// Waits on the first stream for the receiver's `done`.
Result<msg::Done> await_done(StreamReader& r) {
    for (;;) {
        Msg m = OST_TRY(read_control_message(r));
        if (std::holds_alternative<msg::Error>(m)) return fail(*peer_error_text(m));
        if (auto* d = std::get_if<msg::Done>(&m)) return std::move(*d);
    }
}

// Answers `done` with a `close`: whether the receiver may keep the file and whether it was
// verified. A byte count or hash that differs fails the copy.
Result<bool> close_copy(StreamWriter& w, const msg::Done& done, std::uint64_t expected,
                        const std::optional<std::string>& digest) {
    if (done.bytes != expected) {
        (void)send_stream_control(w, msg::Close{false, "byte count differs", false});
        return failf("receiver has {} bytes, expected {}", done.bytes, expected);
    }
    bool verified = false;
    if (digest && done.blake3) {
        if (*digest != *done.blake3) {
            (void)send_stream_control(w, msg::Close{false, "BLAKE3 mismatch", false});
            // The receiver abandons its part with this close, so a new try sends the file whole.
            return fail(Error::unproven("the file check failed: the receiver's BLAKE3 hash differs from ours"));
        }
        verified = true;
    }
    OST_TRY(send_stream_control(w, msg::Close{true, std::nullopt, verified}));
    return verified;
}

// Waits for the receiver's own `close`, which says the file was saved.
Result<void> await_saved(StreamReader& r) {
    for (;;) {
        std::vector<std::uint8_t> buf;
        auto head = read_frame(r, buf);
        if (!head || head->type != kFrameControl)
            return fail("the receiver closed the connection without confirming that the file was saved", Retry::Again);
        MsgParse p = parse_msg(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
        if (p.outcome == MsgParse::Outcome::UnknownKind) continue;
        if (p.outcome == MsgParse::Outcome::Bad) return fail("the receiver did not confirm the copy");
        if (auto* c = std::get_if<msg::Close>(&*p.msg); c && c->ok) return {};
        if (std::holds_alternative<msg::Error>(*p.msg)) return fail(*peer_error_text(*p.msg));
        return fail("the receiver did not confirm the copy: " + clean_peer_text(msg_debug_text(*p.msg)));
    }
}

// The sender threads go into `threads`; those still running on an early return are joined by the
// caller once it has closed the streams, which stops any wait they are in.
Result<StreamSendReport> stream_send_file(StreamSet& set, Source& source, const StreamSendSettings& st,
                                          std::vector<std::thread>& threads) {
    const std::size_t n = set.writers.size();
    if (n == 0 || n > kMaxStreams) return failf("between 1 and {} streams", kMaxStreams);
    OST_TRY(source.start(kSourceBlock));
    const std::optional<std::uint64_t> size = source.size();
    const Accepted accepted = OST_TRY(offer_source(set, source, size, st));
    if (st.progress) {
        st.progress->base_bytes.store(accepted.resumed);
        st.progress->held_at_end.store(accepted.resumed);
    }

    const MonoTime start = MonoClock::now();
    TransferObserver* const watch = st.observer.get();
    if (watch) watch->started(source.name(), size, start);
    auto [job_tx, job_rx] = chan::make<ChunkJob>(kQueuedPerStream * n);
    auto pool = std::make_shared<BufferPool>(kPooledPerStream * n);
    Senders senders{threads, {}, {}};
    OST_TRY(start_senders(set, job_rx, pool, senders));
    job_rx.reset();
    StreamReader& r0 = *set.readers[0];
    Fed fed = OST_TRY(feed_chunks(source, size, accepted.held, st, start, job_tx, *pool, watch, r0));
    job_tx.reset();
    OST_TRY(await_senders(senders, r0, set.stop));
    auto joined = join_senders(set, senders, std::move(fed.error));
    if (!joined) return fail(receiver_reason_or(r0, std::move(joined).error()));
    const std::uint64_t sent = *joined;

    if (watch) watch->sampled({.bytes = fed.offset, .phase = "(receiver checking the file)"}, MonoClock::now());
    std::optional<std::string> digest = OST_TRY(source.finish());
    if (auto eof = send_stream_control(*set.writers[0], msg::Eof{fed.chunks, sent}); !eof)
        return fail(receiver_reason_or(*set.readers[0], std::move(eof).error()));
    const msg::Done done = OST_TRY(await_done(*set.readers[0]));
    const MonoTime done_at = MonoClock::now();
    const std::uint64_t expected = sent + accepted.resumed;
    if (watch) watch->finished(expected, MonoClock::now());
    const bool verified = OST_TRY(close_copy(*set.writers[0], done, expected, digest));
    OST_TRY(await_saved(*set.readers[0]));
    return StreamSendReport{n, expected, accepted.resumed, to_seconds(done_at - start), verified};
}

}  // namespace

Result<HeldList> held_ranges_of_chunks(const std::vector<msg::BlockRun>& have, std::uint64_t size) {
    const std::uint64_t chunks = (size + kStreamChunk - 1) / kStreamChunk;
    HeldList ranges;
    for (auto [first, last] : have) {
        if (first > last || last >= chunks) return failf("the receiver claims chunks {}-{} of {}", first, last, chunks);
        ranges.emplace_back(first * kStreamChunk, std::min((last + 1) * kStreamChunk, size));
    }
    // Overlapping pairs would otherwise count their shared bytes twice as resumed.
    std::sort(ranges.begin(), ranges.end());
    HeldList merged;
    for (auto r : ranges) {
        if (!merged.empty() && r.first <= merged.back().second) merged.back().second = std::max(merged.back().second, r.second);
        else merged.push_back(r);
    }
    return merged;
}

Result<StreamSendReport> send_over_streams(std::vector<SealedStream> streams, Source& source,
                                           const StreamSendSettings& settings) {
    StreamSet set = split_stream_sockets(std::move(streams));
    // This thread alone reads, and hears the receiver out after the sender threads stopped.
    for (auto& r : set.readers) r->bound.stop = {};
    std::vector<std::thread> senders;
    auto result = stream_send_file(set, source, settings, senders);
    // The receiver's own report is not told back to it.
    const bool own_report = !result && !result.error().links().empty() &&
                            result.error().links().front().kind == ErrorKind::Peer;
    if (!result && !own_report && !set.writers.empty() && set.writers[0]) {
        (void)send_stream_control(*set.writers[0], error_msg(result.error()));
        result = std::unexpected(std::move(result).error().told());
    }
    close_streams(set);
    for (auto& t : senders)
        if (t.joinable()) t.join();
    set.readers.clear();
    return result;
}

}  // namespace ostrand
