/*
 * Moves the end of one file over several HTTPS connections while another route carries it from the
 * front. run_https_tail cuts the file into pieces and starts threads that each take the highest
 * piece left, until the pieces run out or the other route has passed them. The threads share one
 * TailWork, with atomics for flags and counters and mutexes for the piece count and the first
 * error. Meanwhile monitor, on the calling thread, compares the progress of both routes and halts
 * the tail when it adds too little. All threads are joined before the byte count is returned.
 */
#include "ticket/https_tail.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "api/answers.hpp"
#include "engine/data/part_file.hpp"
#include "platform/decimal.hpp"
#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "platform/term.hpp"
#include "api/ticket_calls.hpp"
#include "ticket/ticket_download.hpp"
#include "version/check.hpp"

namespace ostrand {

namespace {

using namespace std::chrono_literals;

// Each download thread allocates one buffer of this size and reuses it for all its pieces.
constexpr std::size_t kReadBuffer = 1024 * 1024;
constexpr auto kRangeTimeout = std::chrono::seconds(1800);

// What the monitor and the tail threads of one run share.
struct TailWork {
    TailWork(const TailJob& j, const std::atomic<bool>& s, TailPieces p, std::uint64_t size)
        : job(j), stop(s), pieces(p), file_size(size), remaining(p.count), completed(p.count) {}

    // Held by reference, like `stop`, so both must outlive the threads; run_https_tail ensures
    // this by joining them before it returns.
    const TailJob& job;
    const std::atomic<bool>& stop;
    // Set by the monitor when its verdict is to stop, whereas `stop` belongs to the caller and is
    // only read here.
    std::atomic<bool> tail_stop{false};
    // Set once the threads are to end, for any reason: their requests under way end with it.
    std::atomic<bool> halt{false};
    const TailPieces pieces;
    const std::uint64_t file_size;
    std::string lane;
    std::filesystem::path part;  // download

    std::mutex piece_mu;
    std::uint64_t remaining;  // pieces not yet taken; guarded by `piece_mu`
    TailCompleted completed;

    std::mutex error_mu;
    std::optional<Error> error;
    std::atomic<bool> failed{false};

    // For uploads this grows by whole pieces the server accepted, for downloads by the bytes the
    // receiver took. The monitor measures the tail by it, and it is the result of the run.
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> front{0};  // upload: the highest front the server reported
    std::atomic<std::size_t> running{0};  // tail threads not yet ended

    bool ended() const { return halt.load() || stop.load() || tail_stop.load() || failed.load(); }

    // The first error ends the tail; one that comes of its ending is no error.
    void record(Error e) {
        // ended() must be asked before `failed` and `halt` are set, or even the first error would
        // look like a result of the ending and be lost. Requests cancelled by `halt` fail
        // afterwards and are dropped by the same test.
        std::lock_guard lock(error_mu);
        if (!error && !ended()) error = std::move(e);
        failed = true;
        halt = true;
    }

    // The next piece from the top; nothing when none is left or the other route is past it.
    std::optional<std::uint64_t> take(std::uint64_t other_front) {
        std::lock_guard lock(piece_mu);
        if (remaining == 0) return std::nullopt;
        // Pieces go out from the top down. With 10 bytes in pieces of 4, the order is 8-10, 4-8,
        // 0-4.
        const std::uint64_t n = remaining - 1;
        // Only a piece that lies wholly behind the other route is given up. In that example a
        // front of 8 ends the tail at piece 4-8, while a front of 7 still lets it be taken.
        if (other_front >= tail_piece_range(pieces, file_size, n).second) {
            remaining = 0;  // every lower piece is behind the other route too
            return std::nullopt;
        }
        remaining = n;
        return n;
    }
};

// Stores the larger value even when threads race, since a failed exchange reloads `cur` and the
// test is repeated. A late report of 50 after 80 leaves 80.
void raise_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    std::uint64_t cur = a.load();
    while (cur < v && !a.compare_exchange_weak(cur, v)) {
    }
}

// The mirror of raise_to: the value only goes down, so a thread that publishes late cannot move it
// back up.
void lower_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    std::uint64_t cur = a.load();
    while (cur > v && !a.compare_exchange_weak(cur, v)) {
    }
}

// "x-ostrand-front": decimal with one optional '+'; anything else counts as 0.
std::uint64_t front_header(const HttpResponse& answer) {
    auto text = answer.header("x-ostrand-front");
    if (!text) return 0;
    std::string_view v = *text;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    return parse_decimal(v).value_or(0);
}

// Loads the whole piece, `end` not included, so each upload thread holds one full piece in memory
// while it sends.
Result<std::string> read_piece(const std::filesystem::path& path, std::uint64_t start, std::uint64_t end) {
    File f = OST_TRY_CTX(open_read(path), fmt::format("cannot read {}", path.string()), Retry::Local);
    std::string buf(end - start, '\0');
    OST_TRY_CTX(pread_exact(f.fd(), std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()), start),
                fmt::format("cannot read {}", path.string()), Retry::Local);
    return buf;
}

// Sends one piece; answers the front the server reported, or nothing when the transfer stopped
// before the server took it. A server whose receiving session is not ready yet is asked again
// every 100 ms, while the transfer runs and for at most 30 s.
Result<std::optional<std::uint64_t>> send_piece(TailWork& w, std::uint64_t start, std::uint64_t end,
                                                const std::string& body) {
    const ApiClient& api = *w.job.api;
    HttpRequest r = ticket_request(api, "PUT", "/api/v1/transfers/ticket/range");
    set_ticket_header(r, w.job.ticket->s);
    set_lane_header(r, w.lane);
    // The header counts its last byte in while `end` is exclusive: piece 0-4 of a 10 byte file is
    // sent as "bytes 0-3/10".
    r.headers.push_back({"content-range", fmt::format("bytes {}-{}/{}", start, end - 1, w.file_size)});
    r.headers.push_back({"content-type", "application/octet-stream"});
    r.body = body;
    r.timeout = kRangeTimeout;
    // Lets `halt` break off a request under way instead of leaving the thread to wait out the long
    // timeout.
    r.cancel = &w.halt;
    const auto began = api.clock->steady();
    for (;;) {
        if (w.failed.load()) return std::optional<std::uint64_t>();
        HttpResponse answer = OST_TRY(send_api_request(api, r));
        // Only 204 means that the piece was taken; any other answer that reads as a success is
        // turned into an error below.
        if (answer.status() == 204) return std::optional<std::uint64_t>(front_header(answer));
        auto read = read_api_answer(api, std::move(answer));
        if (read) return failf("{} did not take the range sent", api.host_label);
        const Refusal* refused = find_refusal(read.error());
        const bool not_ready = refused && refused->code == "session_not_ready";
        // The limit runs from before the first attempt, so time spent sending the body counts
        // towards it too.
        if (!not_ready || api.clock->steady() - began >= std::chrono::seconds(kTailNotReadyLimitS))
            return std::unexpected(std::move(read).error());
        api.clock->sleep(100ms);
        // Stopping during the wait gives an empty answer rather than an error, and upload_range
        // then ends quietly.
        if (w.ended()) return std::optional<std::uint64_t>();
    }
}

void upload_range(TailWork& w) {
    const std::filesystem::path& path = w.job.upload->local;
    for (;;) {
        if (w.ended()) return;
        auto n = w.take(w.front.load());
        if (!n) return;
        auto [start, end] = tail_piece_range(w.pieces, w.file_size, *n);
        // Read only after the piece has been taken, so no disk work goes into pieces the other
        // route has already covered.
        auto body = read_piece(path, start, end);
        if (!body) return w.record(std::move(body).error());
        auto front = send_piece(w, start, end, *body);
        if (!front) return w.record(std::move(front).error());
        if (!*front) return;
        // Passing on the server's front lets every thread's next take() see how far the other
        // route has come.
        raise_to(w.front, **front);
        w.bytes += end - start;
    }
}

Result<HttpResponse> ask_piece(TailWork& w, std::uint64_t start, std::uint64_t end) {
    const ApiClient& api = *w.job.api;
    const DownloadEntry& e = *w.job.download;
    HttpRequest r = content_range_request(api, *w.job.ticket, e.name, start, end);
    r.cancel = &w.halt;
    set_lane_header(r, w.lane);
    // Tells the server which version of the file is meant, as size and modification time; with
    // 1000 bytes and no known time this is "1000:0".
    r.headers.push_back({"x-ostrand-source", fmt::format("{}:{}", e.bytes, e.modified.value_or(0))});
    HttpResponse answer = OST_TRY(send_api_request(api, r));
    // Anything but 206 is an error even when it reads as a success, because its body need not
    // begin at `start`.
    if (answer.status() != 206) {
        auto read = read_api_answer(api, std::move(answer));
        if (!read) return std::unexpected(std::move(read).error());
        return failf("{} did not send the range asked for", api.host_label);
    }
    // Checked before any byte is used, as the body is written at positions worked out from
    // `start`.
    OST_TRY(check_content_range(api, answer, start, end, w.file_size));
    return answer;
}

// Writes one piece's body through the receiver's gate, which takes only blocks the direct route
// does not hold and adds what it took to the byte counter; the position the piece got to.
Result<std::uint64_t> fetch_piece(TailWork& w, std::uint64_t start, std::uint64_t end, std::vector<std::uint8_t>& buf) {
    const std::string host = w.job.api->host_label;
    TailShare& share = *w.job.share;
    HttpResponse answer = OST_TRY(ask_piece(w, start, end));
    std::uint64_t pos = start;
    while (pos < end) {
        // A direct route that holds this far, or that no longer receives, needs nothing more here.
        if (w.ended() || share.held_prefix.load() > pos || share.state.load() != ShareState::Receiving) break;
        auto got = answer.read(buf);
        if (!got) return std::unexpected(std::move(got).error().context(fmt::format("the download from {} broke off", host)));
        if (*got == 0) return failf("the download from {} broke off", host);
        // Tested before the write, so surplus bytes cannot spill into the next piece.
        if (*got > end - pos) return failf("{} sent more than was asked for", host);
        auto took = share.write(pos, std::span(buf.data(), *got));
        if (!took)
            return std::unexpected(
                std::move(took).error().context(fmt::format("cannot write {}", w.part.string()), Retry::Local));
        if (!*took) break;  // the receiver's try is over
        // The counter and the position advance differently: if 100 bytes arrive and the receiver
        // takes 60 because it holds the rest, the counter gains 60 and `pos` moves by 100.
        w.bytes += **took;
        pos += *got;
    }
    // Less than `end` when the loop broke off early; download_range relies on this to tell a
    // complete piece from a partial one.
    return pos;
}

void download_range(TailWork& w) {
    std::vector<std::uint8_t> buf(kReadBuffer);
    for (;;) {
        if (w.ended()) return;
        auto n = w.take(w.job.share->held_prefix.load());
        if (!n) return;
        auto [start, end] = tail_piece_range(w.pieces, w.file_size, *n);
        auto pos = fetch_piece(w, start, end, buf);
        if (!pos) return w.record(std::move(pos).error());
        // A piece that was broken off is not marked as finished; the next round finds out whether
        // the tail has ended or more pieces are left.
        if (*pos < end) continue;
        // finish() answers only when the unbroken run of pieces at the end of the file has grown.
        // tail_offset then drops to the start of that run, so a gap above a finished piece holds
        // it back.
        if (auto top = w.completed.finish(*n))
            lower_to(w.job.share->tail_offset, tail_piece_range(w.pieces, w.file_size, *top).first);
    }
}

// The other route's bytes so far, as the monitor compares them.
std::uint64_t other_progress(const TailWork& w) {
    return w.job.upload ? w.front.load() : w.job.share->held_prefix.load();
}

void note_https_tail(const TailJob& job, std::uint64_t connections) {
    if (!job.quiet) job.notice.notice(fmt::format("HTTPS moves the end of the file over {} connections", connections));
}

// Watches the threads until they end, stopping them once the tail no longer helps.
void monitor(TailWork& w, std::uint64_t connections) {
    using Clock = std::chrono::steady_clock;
    const bool upload = w.job.upload.has_value();
    // Downloads were announced before the threads started; an upload is announced once the server
    // has accepted its first piece.
    bool noted = !upload, first = true;
    auto next = Clock::now() + std::chrono::milliseconds(kTailCheckMs);
    // A download may begin with a prefix already held, which must not count as progress made
    // during the first interval.
    std::uint64_t last_tail = 0, last_other = upload ? 0 : other_progress(w);
    while (w.running.load() > 0) {
        std::this_thread::sleep_for(20ms);
        // A runner that stops the tail, or a receiver whose try is over, ends the requests too.
        if (w.stop.load() || w.tail_stop.load() || (!upload && w.job.share->state.load() != ShareState::Receiving))
            w.halt = true;
        const std::uint64_t tail = w.bytes.load();
        if (!noted && tail > 0) {
            note_https_tail(w.job, connections);
            noted = true;
        }
        // An upload is not judged before its first piece is accepted, since its byte count moves
        // only in whole pieces and would look like a standstill until then.
        if (Clock::now() < next || (upload && tail == 0)) continue;
        next = Clock::now() + std::chrono::milliseconds(kTailCheckMs);
        const std::uint64_t other = other_progress(w);
        const std::uint64_t h = tail - last_tail;
        // Avoids unsigned wraparound should the other route's figure be lower than last time; that
        // interval then counts as no progress.
        const std::uint64_t o = other >= last_other ? other - last_other : 0;
        last_tail = tail;
        last_other = other;
        switch (tail_verdict(h, o, first)) {
        case TailVerdict::Undecided: break;
        // The strict first test gives way to the milder one only after it has been passed; an
        // undecided interval leaves it in force.
        case TailVerdict::GoOn: first = false; break;
        case TailVerdict::Stop:
            w.tail_stop = true;
            w.halt = true;
            break;
        }
    }
}

}  // namespace

// An unknown lane count, given as 0, gets 4 connections; otherwise 1 becomes 2, 3 stays 3 and 16
// becomes 4.
std::uint64_t tail_connections(std::uint64_t lanes) {
    if (lanes == 0) return 4;
    return std::clamp<std::uint64_t>(lanes, 2, 4);
}

TailPieces tail_pieces(std::uint64_t file_size, std::uint64_t connections) {
    TailPieces p;
    p.size = range_piece_size(file_size, connections);
    // Rounds up for a short last piece: 10 bytes in pieces of 4 give 2 + 1 = 3 pieces.
    p.count = file_size / p.size + (file_size % p.size != 0 ? 1 : 0);
    return p;
}

// The end is exclusive and cut to the file size: with those pieces, n = 2 gives 8-10 rather than
// 8-12.
std::pair<std::uint64_t, std::uint64_t> tail_piece_range(const TailPieces& p, std::uint64_t file_size, std::uint64_t n) {
    return {n * p.size, std::min(file_size, (n + 1) * p.size)};
}

// The first decision asks the tail to be strictly faster than the other route, so a tie stops it.
// Later it need only carry a tenth of the total: 10 against 90 goes on, 9 against 91 stops. An
// interval in which neither route moved decides nothing.
TailVerdict tail_verdict(std::uint64_t tail, std::uint64_t other, bool first_decision) {
    if (tail == 0 && other == 0) return TailVerdict::Undecided;
    if (first_decision) return tail > other ? TailVerdict::GoOn : TailVerdict::Stop;
    // tail >= 0.1 * (tail + other), in whole numbers
    const unsigned __int128 t = tail, o = other;
    return t * 10 >= t + o ? TailVerdict::GoOn : TailVerdict::Stop;
}

std::optional<std::uint64_t> TailCompleted::finish(std::uint64_t n) {
    std::lock_guard lock(mu_);
    // An unknown piece or one already finished changes nothing.
    if (n >= done_.size() || done_[n]) return std::nullopt;
    done_[n] = true;
    // Pieces may finish out of order. With `top_` at 5, finishing piece 3 returns nothing;
    // finishing piece 4 then carries `top_` down past both and returns 3.
    const std::uint64_t before = top_;
    while (top_ > 0 && done_[top_ - 1]) --top_;
    if (top_ == before) return std::nullopt;
    return top_;
}

std::uint64_t run_https_tail(const TailJob& job, const std::atomic<bool>& stop) {
    // Exactly one of upload and download must be set; a job with both or neither moves nothing.
    if (!job.api || !job.ticket || job.upload.has_value() == job.download.has_value()) return 0;
    if (job.ticket->i.empty()) return 0;
    const std::uint64_t c = tail_connections(job.lanes);
    std::uint64_t size = 0;
    std::filesystem::path part;
    auto show_error = [&](const Error& e) {
        if (!job.quiet) job.notice.notice(fmt::format("HTTPS stopped beside Ostrand (UDP): {}", e.chain_text()));
    };
    if (job.upload) {
        auto meta = path_meta(job.upload->local);
        if (!meta) {
            show_error(std::move(meta).error().context(fmt::format("cannot read {}", job.upload->local.string()),
                                                       Retry::Local));
            return 0;
        }
        size = meta->size;
        if (size == 0 || !has_capability(*job.api, "multi-route")) return 0;
    } else {
        if (!job.share) return 0;
        size = job.download->bytes;
        if (size == 0 || !has_capability(*job.api, "multi-route")) return 0;
        // The receiver may not be ready yet, so this polls until it leaves the waiting state or
        // the caller stops the tail.
        while (job.share->state.load() == ShareState::Waiting) {
            if (stop.load()) return 0;
            std::this_thread::sleep_for(20ms);
        }
        if (job.share->state.load() != ShareState::Receiving) return 0;
        auto p = part_file_name(job.download->dest);
        if (!p) return 0;
        part = std::move(*p);
        auto meta = path_meta_nofollow(part);
        // The tail writes at the far end of the part file, so it joins in only when that file
        // already has its full size.
        if (!meta || meta->size != size) return 0;
        note_https_tail(job, c);
    }
    TailWork w(job, stop, tail_pieces(size, c), size);
    w.lane = std::to_string(job.ticket->i.front());
    w.part = std::move(part);
    std::vector<std::thread> threads;
    // Set before any thread starts: the monitor ends when this reaches 0, and a thread that
    // finished early would otherwise count down from nothing.
    w.running = c;
    for (std::uint64_t i = 0; i < c; ++i)
        threads.emplace_back([&w] {
            if (w.job.upload) upload_range(w);
            else download_range(w);
            // Done on the worker itself, since the state belongs to its thread, and before the
            // thread counts as ended.
            release_thread_tls_state();
            --w.running;
        });
    monitor(w, c);
    // After the joins no other thread is left, so `error` can be read without its lock.
    for (auto& t : threads) t.join();
    if (w.error) show_error(*w.error);
    // Bytes moved before an error or a stop are still counted in the result.
    return w.bytes.load();
}

}  // namespace ostrand
