#include "server_transfer/race/https_tail.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "api/answers.hpp"
#include "api/piece_calls.hpp"
#include "api/range_codec.hpp"
#include "api/ticket_calls.hpp"
#include "engine/data/part_file.hpp"
#include "pieces/piece_size.hpp"
#include "pieces/ranged_fetch.hpp"
#include "pieces/ranged_send.hpp"
#include "pieces/work_pool.hpp"
#include "platform/decimal.hpp"
#include "platform/fs.hpp"
#include "platform/term.hpp"
#include "server_wait/work_wait.hpp"

namespace ostrand {

namespace {

using namespace std::chrono_literals;

// What the monitor and the tail's workers of one run share.
struct TailWork {
    TailWork(const TailJob& j, const std::atomic<bool>& s, TailPieces p, std::uint64_t size)
        : job(j), stop(s), pieces(p), file_size(size), completed(p.count) {}

    const TailJob& job;
    const std::atomic<bool>& stop;
    std::atomic<bool> tail_stop{false};
    // Set once the workers are to end, for any reason: their requests under way end with it.
    std::atomic<bool> halt{false};
    const TailPieces pieces;
    const std::uint64_t file_size;
    std::string lane;
    std::filesystem::path part;  // download

    // The other route is past the next piece, and so past every lower one.
    std::atomic<bool> overtaken{false};
    TailCompleted completed;

    std::mutex error_mu;
    std::optional<Error> error;
    std::atomic<bool> failed{false};

    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> front{0};  // upload: the highest front the server reported

    bool ended() const { return halt.load() || stop.load() || tail_stop.load() || failed.load(); }

    // The first error ends the tail; one that comes of its ending is no error.
    void record(Error e) {
        std::lock_guard lock(error_mu);
        if (!error && !ended()) error = std::move(e);
        failed = true;
        halt = true;
    }

    // Whether piece n, taken from the top, is still to move: not once the other route is past it.
    bool wanted(std::uint64_t n, std::uint64_t other_front) {
        if (other_front < tail_piece_range(pieces, file_size, n).second) return true;
        overtaken = true;
        return false;
    }
};

// The pieces of the file from the top down, as the tail's workers take them.
std::deque<SendRange> pieces_from_the_top(const TailPieces& p, std::uint64_t file_size) {
    std::deque<SendRange> queue;
    for (std::uint64_t n = p.count; n > 0; --n) {
        auto [start, end] = tail_piece_range(p, file_size, n - 1);
        queue.push_back({n - 1, start, end});
    }
    return queue;
}

void raise_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    std::uint64_t cur = a.load();
    while (cur < v && !a.compare_exchange_weak(cur, v)) {
    }
}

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

// The file's pieces as the tail sends them: none the other route is past, each streamed from the
// file under the direct route's lane; the server's front in its answer raises the other route's.
// A server whose receiving session is not ready yet is asked again every 100 ms, while the
// transfer runs and for at most 30 s; a piece the tail's end cut short is no error.
class TailTarget final : public RangeTarget {
public:
    explicit TailTarget(TailWork& w) : w_(w), words_{fmt::format("cannot read {}", w.job.upload->local.string())} {}

    bool wanted(const SendRange& job) const override { return w_.wanted(job.n, w_.front.load()); }
    Result<HttpRequest> request(const SendRange& job, const File&) const override {
        return tail_range_put_request(*w_.job.api, *w_.job.ticket, w_.lane, job.start, job.end, w_.file_size);
    }
    Result<HttpResponse> send(const HttpRequest& request) const override {
        const ApiClient& api = *w_.job.api;
        std::optional<Result<HttpResponse>> last;
        bool asked = false;
        ask_while(*api.clock, [&]() -> std::optional<AskAgain> {
            if (w_.failed.load() || (std::exchange(asked, true) && w_.ended())) {
                last = fail("the tail ended");
                return std::nullopt;
            }
            auto answer = send_api_once(api, request);
            if (!answer || answer->status() == 204) {
                last = std::move(answer);
                return std::nullopt;
            }
            auto read = read_api_answer(api, std::move(*answer));
            if (read) {
                last = failf("{} did not take the range sent", api.host_label);
                return std::nullopt;
            }
            const Refusal* refused = find_refusal(read.error());
            const bool not_ready = refused && refused->code == "session_not_ready";
            last = std::unexpected(std::move(read).error());
            if (!not_ready) return std::nullopt;
            return AskAgain{.after = 100ms, .within = std::chrono::seconds(kTailNotReadyLimitS)};
        });
        return std::move(*last);
    }
    BusyRules busy() const override { return {}; }
    Result<void> judge(HttpResponse answer, const SendRange& job) const override {
        raise_to(w_.front, front_header(answer));
        w_.bytes += job.end - job.start;
        return {};
    }
    const RangeSendWords& words() const override { return words_; }

private:
    TailWork& w_;
    const RangeSendWords words_;
};

// The ticket's tail range endpoint as the ranged fetch asks it for pieces: asked once each (the
// tail is help beside the direct route, not worth a wait), under the direct route's lane; a
// request under way ends with the tail.
class TailSource final : public RangeSource {
public:
    explicit TailSource(const TailWork& w)
        : w_(w), words_{fmt::format("the download from {} broke off", w.job.api->host_label),
                        fmt::format("the download from {} broke off", w.job.api->host_label),
                        fmt::format("{} sent more than was asked for", w.job.api->host_label), {}, {}} {}

    HttpRequest request(const RangeJob& job) const override {
        const DownloadEntry& e = *w_.job.download;
        return tail_range_get_request(*w_.job.api, *w_.job.ticket, e.name, job.start, job.end, w_.lane, e.bytes,
                                      e.modified.value_or(0));
    }
    Result<HttpResponse> send(const HttpRequest& request) const override {
        return send_api_once(*w_.job.api, request);
    }
    BusyRules busy() const override { return {}; }
    Result<RangeAnswer> judge(HttpResponse& answer, const RangeJob& job) const override {
        const ApiClient& api = *w_.job.api;
        if (answer.status() != 206) {
            auto read = read_api_answer(api, std::move(answer));
            if (!read) return std::unexpected(std::move(read).error());
            return failf("{} did not send the range asked for", api.host_label);
        }
        OST_TRY(check_content_range(api.host_label, answer, job.start, job.end, w_.file_size));
        return RangeAnswer::Take;
    }
    const FetchWords& words() const override { return words_; }

private:
    const TailWork& w_;
    const FetchWords words_;
};

// The receiver's gate as the pieces' destination: it takes only blocks the direct route does not
// hold and adds what it took to the byte counter; a direct route that holds this far, or that no
// longer receives, needs nothing more of a piece, nor of any piece below it. Once a piece is
// whole, the finished run at the top may grow.
class TailGate final : public RangeDest {
public:
    explicit TailGate(TailWork& w) : w_(w) {}

    bool wanted(const RangeJob& job) const override {
        return w_.wanted(piece_of(job), w_.job.share->held_prefix.load());
    }
    Result<PieceLanding> land(const RangeJob& job, std::uint64_t, bool) override {
        TailShare& share = *w_.job.share;
        TailWork& w = w_;
        PieceLanding landing{BodySink{
            [&w, &share](std::uint64_t at, std::span<const std::uint8_t> bytes) -> Result<std::optional<std::uint64_t>> {
                auto took = share.write(at, bytes);
                if (!took)
                    return std::unexpected(
                        std::move(took).error().context(fmt::format("cannot write {}", w.part.string()), Retry::Local));
                if (*took) w.bytes += **took;
                return *took;
            },
            [&w, &share](std::uint64_t at) {
                return !w.ended() && share.held_prefix.load() <= at && share.state.load() == ShareState::Receiving;
            }}};
        landing.landed = [this, job](std::uint64_t reached) -> Result<void> {
            if (reached < job.end) return {};
            if (auto top = w_.completed.finish(piece_of(job)))
                lower_to(w_.job.share->tail_offset, tail_piece_range(w_.pieces, w_.file_size, *top).first);
            return {};
        };
        return landing;
    }

private:
    std::uint64_t piece_of(const RangeJob& job) const { return job.start / w_.pieces.size; }

    TailWork& w_;
};

// The other route's bytes so far, as the monitor compares them.
std::uint64_t other_progress(const TailWork& w) {
    return w.job.upload ? w.front.load() : w.job.share->held_prefix.load();
}

void note_https_tail(const TailJob& job, std::uint64_t connections) {
    if (!job.quiet) job.notice.notice(fmt::format("HTTPS moves the end of the file over {} connections", connections));
}

// Watches the workers while they run, stopping them once the tail no longer helps.
class TailMonitor {
public:
    TailMonitor(TailWork& w, std::uint64_t connections)
        : w_(w), connections_(connections), upload_(w.job.upload.has_value()), noted_(!upload_),
          next_(Clock::now() + std::chrono::milliseconds(kTailCheckMs)), last_other_(upload_ ? 0 : other_progress(w)) {}

    void look() {
        // A runner that stops the tail, or a receiver whose try is over, ends the requests too.
        if (w_.stop.load() || w_.tail_stop.load() ||
            (!upload_ && w_.job.share->state.load() != ShareState::Receiving))
            w_.halt = true;
        const std::uint64_t tail = w_.bytes.load();
        if (!noted_ && tail > 0) {
            note_https_tail(w_.job, connections_);
            noted_ = true;
        }
        if (Clock::now() < next_ || (upload_ && tail == 0)) return;
        next_ = Clock::now() + std::chrono::milliseconds(kTailCheckMs);
        const std::uint64_t other = other_progress(w_);
        const std::uint64_t h = tail - last_tail_;
        const std::uint64_t o = other >= last_other_ ? other - last_other_ : 0;
        last_tail_ = tail;
        last_other_ = other;
        switch (tail_verdict(h, o, first_)) {
        case TailVerdict::Undecided: break;
        case TailVerdict::GoOn: first_ = false; break;
        case TailVerdict::Stop:
            w_.tail_stop = true;
            w_.halt = true;
            break;
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    TailWork& w_;
    const std::uint64_t connections_;
    const bool upload_;
    bool noted_;
    bool first_ = true;
    Clock::time_point next_;
    std::uint64_t last_tail_ = 0;
    std::uint64_t last_other_;
};

}  // namespace

std::uint64_t tail_connections(std::uint64_t lanes) { return workers_for(lanes, kTailWorkers); }

TailPieces tail_pieces(std::uint64_t file_size, std::uint64_t connections) {
    TailPieces p;
    p.size = range_piece_size(file_size, connections);
    p.count = file_size / p.size + (file_size % p.size != 0 ? 1 : 0);
    return p;
}

std::pair<std::uint64_t, std::uint64_t> tail_piece_range(const TailPieces& p, std::uint64_t file_size, std::uint64_t n) {
    return {n * p.size, std::min(file_size, (n + 1) * p.size)};
}

TailVerdict tail_verdict(std::uint64_t tail, std::uint64_t other, bool first_decision) {
    if (tail == 0 && other == 0) return TailVerdict::Undecided;
    if (first_decision) return tail > other ? TailVerdict::GoOn : TailVerdict::Stop;
    // tail >= 0.1 * (tail + other), in whole numbers
    const unsigned __int128 t = tail, o = other;
    return t * 10 >= t + o ? TailVerdict::GoOn : TailVerdict::Stop;
}

std::optional<std::uint64_t> TailCompleted::finish(std::uint64_t n) {
    std::lock_guard lock(mu_);
    if (n >= done_.size() || done_[n]) return std::nullopt;
    done_[n] = true;
    const std::uint64_t before = top_;
    while (top_ > 0 && done_[top_ - 1]) --top_;
    if (top_ == before) return std::nullopt;
    return top_;
}

std::uint64_t run_https_tail(const TailJob& job, const std::atomic<bool>& stop) {
    if (!job.api || !job.ticket || job.upload.has_value() == job.download.has_value()) return 0;
    if (job.ticket->lane_ids.empty()) return 0;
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
        if (size == 0 || !job.facts.offers("multi-route")) return 0;
    } else {
        if (!job.share) return 0;
        size = job.download->bytes;
        if (size == 0 || !job.facts.offers("multi-route")) return 0;
        watch_until(*job.api->clock, [&] { return stop.load() || job.share->state.load() != ShareState::Waiting; });
        if (stop.load()) return 0;
        if (job.share->state.load() != ShareState::Receiving) return 0;
        // The part the receiving sink chose beside the destination.
        auto dest = place_of_path(job.download->dest);
        if (!dest) return 0;
        auto p = part_file_name(*dest->dir, job.download->dest);
        if (!p) return 0;
        part = std::move(*p);
        auto meta = path_meta_nofollow(part);
        if (!meta || meta->size != size) return 0;
        note_https_tail(job, c);
    }
    TailWork w(job, stop, tail_pieces(size, c), size);
    w.lane = std::to_string(job.ticket->lane_ids.front());
    w.part = std::move(part);
    std::deque<SendRange> queue = pieces_from_the_top(w.pieces, size);
    TailMonitor monitor(w, c);
    auto ended = [&w] { return w.ended() || w.overtaken.load(); };
    auto watch = [&monitor] { monitor.look(); };
    if (job.upload) {
        TailTarget target(w);
        (void)ranged_send(target, job.upload->local, queue, c,
                          RangeSendWorld{.clock = job.api->clock, .cancel = &w.halt, .ended = ended, .watch = watch,
                                    .failed = [&w](Error e) { w.record(std::move(e)); },
                                    .tries = job.api->tries});
    } else {
        std::deque<RangeJob> jobs;
        for (const SendRange& piece : queue) jobs.push_back({0, piece.start, piece.end});
        TailGate gate(w);
        (void)fetch_ranges(TailSource(w), gate, jobs, c,
                           FetchWorld{.clock = job.api->clock, .stop = &w.halt, .ended = ended, .watch = watch,
                                      .failed = [&w](Error e) { w.record(std::move(e)); },
                                      .tries = job.api->tries});
    }
    if (w.error) show_error(*w.error);
    return w.bytes.load();
}

}  // namespace ostrand
