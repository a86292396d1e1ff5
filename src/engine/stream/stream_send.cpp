#include "engine/stream/stream_send.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "engine/transport/status_line.hpp"
#include "platform/poll.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

constexpr std::uint64_t kSourceBlock = 1424;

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

void stream_send_thread(StreamWriter w, chan::Receiver<ChunkJob> jobs, std::shared_ptr<BufferPool> pool,
                        std::shared_ptr<ThreadEnd> end) {
    try {
        std::uint64_t total = 0;
        while (auto job = jobs.recv()) {
            if (auto ok = write_frame(w, kFrameData, job->offset, job->buf); !ok) {
                jobs.reset();  // so the producer notices once every stream is gone
                end->result = std::unexpected(std::move(ok).error());
                end->writer = std::move(w);
                return;
            }
            total += job->buf.size() - kFrameOverhead;
            pool->put(std::move(job->buf));
        }
        jobs.reset();
        std::vector<std::uint8_t> frame(kFrameOverhead, 0);
        auto ok = write_frame(w, kFrameEnd, total, frame);
        end->result = ok ? Result<std::uint64_t>(total) : std::unexpected(std::move(ok).error());
        end->writer = std::move(w);
    } catch (...) {
        end->panicked = true;
    }
}

// The receiver's own words, safe for the terminal they end up on.
Error receiver_error(std::string_view text) { return Error::peer("receiver: " + clean_peer_text(tidy_error_chain(text))); }

// The sender threads go into `senders`; those still running on an early return are joined by the
// caller once it has closed the streams, which ends any write they wait in.
Result<StreamSendReport> stream_send_file(StreamSet& set, Source& source, const StreamSendSettings& st,
                                          std::vector<std::thread>& senders) {
    const std::size_t n = set.writers.size();
    if (n == 0 || n > 64) return failf("between 1 and {} streams", 64);
    OST_TRY(source.start(kSourceBlock));
    const std::optional<std::uint64_t> size = source.size();
    msg::Offer offer;
    offer.file_id = 0;
    offer.name = source.name();
    offer.size = size;
    offer.block = static_cast<std::uint32_t>(kStreamChunk);
    offer.synthetic = source.synthetic();
    offer.mode = source.mode();
    offer.mtime = source.mtime();
    offer.resume = st.resume;
    offer.tree = source.is_tree();
    offer.index_len = source.index_len();
    OST_TRY(send_stream_control(*set.writers[0], offer));

    Msg answer = OST_TRY(read_control_message(*set.readers[0]));
    if (auto* r = std::get_if<msg::Reject>(&answer))
        return fail(Error::peer("receiver: refused: " + clean_peer_text(tidy_error_chain(r->reason))));
    if (auto* e = std::get_if<msg::Error>(&answer)) return fail(receiver_error(e->msg));
    auto* accept = std::get_if<msg::Accept>(&answer);
    if (!accept) return fail("unexpected answer " + msg_debug_text(answer));

    set_stream_timeouts(set.sockets);
    HeldList held;
    std::uint64_t resumed = 0;
    if (size) {
        held = OST_TRY(held_ranges_of_chunks(accept->have, *size));
        source.set_held(held);
        for (auto [a, b] : held) resumed += b - a;
    }
    if (st.progress) {
        st.progress->base_bytes.store(resumed);
        st.progress->held_at_end.store(resumed);
    }

    const std::uint64_t start = now_ns();
    StatusLine line;
    status_line_begin(line, st.show_status, source.name(), size);

    auto [job_tx, job_rx] = chan::make<ChunkJob>(2 * n);
    auto pool = std::make_shared<BufferPool>(4 * n);
    std::vector<std::shared_ptr<ThreadEnd>> ends;
    for (std::size_t i = 0; i < n; ++i) {
        auto end = std::make_shared<ThreadEnd>();
        StreamWriter w = std::move(*set.writers[i]);
        set.writers[i].reset();
        auto t = spawn_named("ostrand-tx", [w = std::move(w), rx = job_rx, pool, end]() mutable {
            stream_send_thread(std::move(w), std::move(rx), std::move(pool), std::move(end));
        });
        if (!t) return fail(std::move(t).error());
        senders.push_back(std::move(*t));
        ends.push_back(std::move(end));
    }
    job_rx.reset();

    std::uint64_t m = 0, chunks = 0, pace = 0;
    std::optional<Error> first_error;
    for (;;) {
        if (size && !held.empty()) {
            while (m < *size) {
                std::uint64_t len = std::min(*size - m, kStreamChunk);
                bool inside = std::any_of(held.begin(), held.end(),
                                          [&](const auto& r) { return r.first <= m && r.second >= m + len; });
                if (!inside) break;
                m += len;
            }
            if (m >= *size) break;
        }
        if (size && m >= *size) break;
        const std::uint64_t len = size ? std::min(*size - m, kStreamChunk) : kStreamChunk;
        if (st.time_limit_ns && now_ns() - start >= *st.time_limit_ns) break;

        std::vector<std::uint8_t> buf = pool->take();
        buf.resize(len + kFrameOverhead);
        while (!OST_TRY(source.read(m, std::span(buf).subspan(kFrameHeaderLen, len))))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!job_tx.send(ChunkJob{m, std::move(buf)})) {
            first_error = Error::msg("all streams failed");
            break;
        }
        m += len;
        if (st.progress) st.progress->held_at_end.fetch_add(len);
        render_status_line(line, now_ns(), m, 0, 0, 0, 0, "");

        double rate = st.rate;
        std::uint64_t shared = st.shared_rate ? st.shared_rate->load() : 0;
        if (rate > 0) {
            if (shared != 0) rate = std::min(rate, static_cast<double>(shared));
        } else {
            rate = static_cast<double>(shared);
        }
        if (auto wait = next_send_time(pace, len, rate); wait.count() > 0) std::this_thread::sleep_for(wait);
        ++chunks;
    }

    job_tx.reset();
    std::uint64_t sent = 0;
    for (std::size_t i = 0; i < n; ++i) {
        senders[i].join();
        ThreadEnd& end = *ends[i];
        if (end.panicked) return fail("stream thread failed");
        set.writers[i] = std::move(end.writer);
        if (end.result) sent += *end.result;
        else if (!first_error) first_error = std::move(end.result).error();
    }
    if (first_error) return fail(std::move(*first_error));

    render_status_line(line, now_ns(), m, 0, 0, 0, 0, "(receiver checking the file)");
    std::optional<std::string> digest = OST_TRY(source.finish());
    OST_TRY(send_stream_control(*set.writers[0], msg::Eof{chunks, sent}));

    msg::Done done;
    for (;;) {
        Msg m2 = OST_TRY(read_control_message(*set.readers[0]));
        if (auto* e = std::get_if<msg::Error>(&m2)) return fail(receiver_error(e->msg));
        if (auto* d = std::get_if<msg::Done>(&m2)) {
            done = std::move(*d);
            break;
        }
    }
    const std::uint64_t done_at = now_ns();
    const std::uint64_t expected = sent + resumed;
    print_progress_line(line, expected);

    StreamWriter& w0 = *set.writers[0];
    if (done.bytes != expected) {
        (void)send_stream_control(w0, msg::Close{false, "byte count differs", false});
        return failf("receiver has {} bytes, expected {}", done.bytes, expected);
    }
    bool verified = false;
    if (digest && done.blake3) {
        if (*digest != *done.blake3) {
            (void)send_stream_control(w0, msg::Close{false, "BLAKE3 mismatch", false});
            return fail("the file check failed: the receiver's BLAKE3 hash differs from ours", Retry::Final);
        }
        verified = true;
    }
    OST_TRY(send_stream_control(w0, msg::Close{true, std::nullopt, verified}));

    for (;;) {
        std::vector<std::uint8_t> buf;
        auto head = read_frame(*set.readers[0], buf);
        if (!head || head->type != kFrameControl)
            return fail("the receiver closed the connection without confirming that the file was saved");
        MsgParse p = parse_msg(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
        if (p.outcome == MsgParse::Outcome::UnknownKind) continue;
        if (p.outcome == MsgParse::Outcome::Bad) return fail("the receiver did not confirm the copy");
        if (auto* c = std::get_if<msg::Close>(&*p.msg); c && c->ok) break;
        if (auto* e = std::get_if<msg::Error>(&*p.msg)) return fail(receiver_error(e->msg));
        return fail("the receiver did not confirm the copy: " + clean_peer_text(msg_debug_text(*p.msg)));
    }
    return StreamSendReport{n, expected, resumed, static_cast<double>(done_at - start) / 1e9, verified};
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
    std::vector<std::thread> senders;
    auto result = stream_send_file(set, source, settings, senders);
    if (!result) {
        std::string text = result.error().chain_text();
        if (!text.starts_with("receiver: ") && !set.writers.empty() && set.writers[0])
            (void)send_stream_control(*set.writers[0], msg::Error{tidy_error_chain(text)});
    }
    close_streams(set);
    for (auto& t : senders)
        if (t.joinable()) t.join();
    set.readers.clear();
    return result;
}

}  // namespace ostrand
