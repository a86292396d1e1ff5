#include "pieces/ranged_fetch.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "pieces/work_pool.hpp"

namespace ostrand {

namespace {

// One buffer per body: large enough that the disk and the TLS reads, not the loop, set the pace,
// small enough for one per connection.
constexpr std::size_t kReadBuffer = 1024 * 1024;

// A body that ends short is asked again from where it ended; a server that twice in a row sends
// nothing more of it is not going to: it sends the file short for good.
constexpr int kEmptyAsks = 2;
// A job whose bodies keep ending short, each bringing more, is asked this often before the road's
// tries, which wait between them, take it over.
constexpr int kShortAsks = 4;

// A slow ask is taken over (asked again on another connection from where it reached, the slower
// answer dropped) as download accelerators do, once all of these hold: its body has run
// kTakeOverAfter, its rate is below a kSlowFactor-th of its siblings' (the median of the other
// asks under way, else of the asks that ended), and at that rate it would need longer than
// kTakeOverAfter for what it has left. A range is taken over at most kMostTakeOvers times, so a
// server that drips every answer of it is left to the low-speed floor.
constexpr std::chrono::seconds kTakeOverAfter{2};
constexpr double kSlowFactor = 8.0;
constexpr int kMostTakeOvers = 2;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point at, Clock::time_point now) {
    return std::chrono::duration<double>(now - at).count();
}

// One ask under way, as its worker writes its body and the watch looks at its pace. `mu` guards
// `written`, `limit` and the body's writes, so that a take-over cuts it exactly where its bytes
// end: no byte is written twice, none left between the two asks.
struct Running {
    Running(const RangeJob& j, std::size_t w, int g) : job(j), worker(w), generation(g), written(j.start), limit(j.end) {}

    const RangeJob job;
    const std::size_t worker;
    const int generation;        // take-overs of the range before this ask
    std::atomic<bool> cancel{false};  // its request ends (a stop, or it was taken over)
    std::atomic<bool> taken{false};
    std::mutex mu;
    std::uint64_t written;  // one past the last byte its body wrote
    std::uint64_t limit;    // its body writes nothing from here on
    std::optional<Clock::time_point> body_since;  // set when its body begins
    std::uint64_t body_from = 0;

    // Bytes a second since its body began; none before.
    std::optional<double> rate(Clock::time_point now) {
        std::lock_guard lock(mu);
        if (!body_since) return std::nullopt;
        const double secs = seconds_since(*body_since, now);
        return secs <= 0 ? 0.0 : static_cast<double>(written - body_from) / secs;
    }
};

// A range taken over, for any worker but the one whose ask was slow.
struct Retake {
    RangeJob job;
    std::size_t not_by = 0;
    int generation = 0;
};

// What the workers of one fetch share.
class Fetch {
public:
    Fetch(const RangeSource& s, RangeDest& d, const FetchWorld& w) : source(s), dest(d), world(w) {}

    const RangeSource& source;
    RangeDest& dest;
    const FetchWorld& world;
    std::atomic<bool> stopped{false};  // the stop request cut a job short

    bool stop_requested() const { return world.stop && world.stop->load(); }
    // Workers take no further job once the fetch has ended or is asked to stop.
    bool ended() const { return over_.load() || stop_requested() || (world.ended && world.ended()); }

    // The first end of the fetch, an error or a reason, is the one it reports; later ones are
    // dropped. A road that hears failures itself decides what one ends.
    void end_with(Error e) {
        if (world.failed) return world.failed(std::move(e));
        std::lock_guard lock(mu_);
        if (over_.exchange(true)) return;
        error_ = std::move(e);
    }
    void end_with(FetchEnd why, std::size_t file = 0) {
        std::lock_guard lock(mu_);
        if (over_.exchange(true)) return;
        end_ = why;
        file_ = file;
    }

    // Once every worker has ended; `all_went`: no job is left.
    Result<FetchEnd> end(bool all_went) {
        if (error_) return std::unexpected(std::move(*error_));
        if (over_.load()) return end_;
        return all_went && !stopped.load() ? FetchEnd::Whole : FetchEnd::Stopped;
    }
    // The file a Mismatch names.
    std::size_t mismatched() const { return file_; }

    // The asks under way and the ranges taken over, under `pool`.
    std::mutex pool;
    std::condition_variable changed;  // a worker ended its job, or a range was taken over
    std::vector<std::shared_ptr<Running>> running;
    std::deque<Retake> retakes;
    std::size_t workers = 1;
    bool takes_over = false;  // the destination writes each byte once, at its offset
    double ended_bytes = 0;   // the bodies of the asks that ended: their bytes and seconds
    double ended_secs = 0;

private:
    std::mutex mu_;
    std::atomic<bool> over_{false};
    std::optional<Error> error_;
    FetchEnd end_ = FetchEnd::Whole;
    std::size_t file_ = 0;
};

Result<HttpResponse> ask(const Fetch& run, const RangeJob& job, const std::atomic<bool>* cancel) {
    HttpRequest request = run.source.request(job);
    request.cancel = cancel;
    return send_while_busy(run.source.busy(), BusyWorld{*run.world.clock, run.world.notice, run.world.tries, run.world.stop},
                           [&] { return run.source.send(request); });
}

// How one ask of a job's bytes from `job.start` on ended, when it did not fail.
struct Asked {
    std::uint64_t reached = 0;  // one past the last byte that landed
    bool short_body = false;    // the body ended before the job did
    bool over = false;          // the fetch is over for this job (a stop, or the answer ended it)
};

// The ask `r` in the fetch's table while it runs; once it ends, its body's pace joins that of the
// asks that ended, unless it was taken over.
class Registered {
public:
    Registered(Fetch& run, std::shared_ptr<Running> r) : run_(run), r_(std::move(r)) {
        std::lock_guard lock(run_.pool);
        run_.running.push_back(r_);
    }
    ~Registered() {
        std::lock_guard lock(run_.pool);
        std::erase(run_.running, r_);
        std::lock_guard body(r_->mu);
        if (!r_->body_since || r_->taken.load()) return;
        run_.ended_bytes += static_cast<double>(r_->written - r_->body_from);
        run_.ended_secs += seconds_since(*r_->body_since, run_.world.clock->steady());
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

private:
    Fetch& run_;
    std::shared_ptr<Running> r_;
};

// `landing`'s sink as ask `r` writes it: each write under `r.mu`, none at or past its limit (which
// a take-over lowers to what it wrote), and the run's pace drawn outside that lock.
void watch_body(Fetch& run, Running& r, PieceLanding& landing, std::uint64_t start) {
    {
        std::lock_guard lock(r.mu);
        r.body_since = run.world.clock->steady();
        r.body_from = start;
        r.written = start;
    }
    landing.sink.write = [&r, write = std::move(landing.sink.write)](
                             std::uint64_t at, std::span<const std::uint8_t> bytes) -> Result<std::optional<std::uint64_t>> {
        std::lock_guard lock(r.mu);
        if (at >= r.limit) return std::optional<std::uint64_t>();
        auto took = write(at, bytes);
        if (took && *took) r.written = at + bytes.size();
        return took;
    };
    landing.sink.wanted = [&r, wanted = std::move(landing.sink.wanted)](std::uint64_t at) {
        return !r.taken.load() && wanted(at);
    };
    if (RatePacer* pacer = run.world.pacer; pacer && pacer->paces()) {
        landing.sink.write = [pacer, stop = run.world.stop, write = std::move(landing.sink.write)](
                                 std::uint64_t at, std::span<const std::uint8_t> bytes) {
            pacer->take(bytes.size(), stop);
            return write(at, bytes);
        };
        landing.sink.most = pacer->step();
    }
}

// One ask of `r.job`: its answer judged, its body written where the road's destination says, and
// what landed noted. A body that ran past the job's end, or came short, passes: its bytes count for
// nothing, or for what arrived, and the caller asks again. An ask taken over ends quietly where
// it was cut.
Result<Asked> ask_once(Fetch& run, Running& r) {
    const RangeJob& job = r.job;
    const FetchWords& words = run.source.words();
    auto asked = ask(run, job, &r.cancel);
    // A request the stop cut short leaves its range to a later run.
    if (!asked && run.stop_requested()) {
        run.stopped = true;
        return Asked{.reached = job.start, .over = true};
    }
    HttpResponse answer = OST_TRY(std::move(asked));
    std::uint64_t start = job.start;
    switch (OST_TRY(run.source.judge(answer, job))) {
    case RangeAnswer::Take: break;
    case RangeAnswer::Whole: start = 0; break;
    case RangeAnswer::RangesIgnored: run.end_with(FetchEnd::RangesIgnored); return Asked{.reached = job.start, .over = true};
    case RangeAnswer::Changed: run.end_with(FetchEnd::Changed); return Asked{.reached = job.start, .over = true};
    }
    PieceLanding landing = OST_TRY(run.dest.land(job, start, start != job.start));
    watch_body(run, r, landing, start);
    const BodyCopied body = OST_TRY(copy_body(answer, start, job.end, words.broke_off, landing.sink));
    if (body.how == BodyEnd::TooLong) {
        // Bytes past the range may be another range's: none of this answer is kept.
        landing.overran();
        return fail(words.too_long, Retry::Again);
    }
    OST_TRY(landing.landed(body.reached));
    if (body.how == BodyEnd::Stopped && body.reached < job.end) {
        if (!r.taken.load()) run.stopped = true;
        return Asked{.reached = body.reached, .over = true};
    }
    return Asked{.reached = body.reached, .short_body = body.reached < job.end};
}

// A job asked until its bytes are all there: a body that comes short is asked again from where
// it ended, on this connection and at once, while each ask brings more; one that brings nothing
// twice in a row is the server's lasting fault, said once with the road's words.
Result<void> fetch_job(Fetch& run, const RangeJob& job, std::size_t worker, int generation) {
    if (!run.dest.wanted(job)) return {};
    const FetchWords& words = run.source.words();
    RangeJob rest = job;
    for (int asks = 1, empty_asks = 0;; ++asks) {
        auto r = std::make_shared<Running>(rest, worker, generation);
        const Registered registered(run, r);
        const Asked asked = OST_TRY(ask_once(run, *r));
        if (asked.over || !asked.short_body) return {};
        empty_asks = asked.reached == rest.start ? empty_asks + 1 : 0;
        if (empty_asks >= kEmptyAsks) {
            if (words.kept_short) return fail(words.kept_short(job.file, asked.reached), Retry::Final);
            return fail(words.cut_short_at ? words.cut_short_at(asked.reached) : words.cut_short, Retry::Final);
        }
        // Whatever else ends the fetch leaves the rest to a later run.
        if (run.ended()) {
            run.stopped = true;
            return {};
        }
        // A body cut short again and again, however much each brings, is left to the road's tries,
        // which wait between them.
        if (asks >= kShortAsks)
            return fail(words.cut_short_at ? words.cut_short_at(asked.reached) : words.cut_short, Retry::Again);
        rest.start = asked.reached;
    }
}

// The median of `rates`; none when empty.
std::optional<double> median(std::vector<double> rates) {
    if (rates.empty()) return std::nullopt;
    std::nth_element(rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2), rates.end());
    return rates[rates.size() / 2];
}

// Whether ask `r`, at `rate`, is slow enough beside `siblings` to be taken over (see kSlowFactor).
bool slow_beside(Running& r, double rate, double siblings, Clock::time_point now) {
    if (r.generation >= kMostTakeOvers || r.taken.load() || siblings <= 0 || rate * kSlowFactor >= siblings) return false;
    std::lock_guard lock(r.mu);
    if (!r.body_since || now - *r.body_since < kTakeOverAfter || r.written >= r.limit) return false;
    const double left = static_cast<double>(r.limit - r.written);
    return rate <= 0 || left / rate > static_cast<double>(kTakeOverAfter.count());
}

// Ask `r` cut where its bytes end, and the rest of its range left to another worker. Under `run.pool`.
void take_over(Fetch& run, Running& r) {
    std::uint64_t from = 0;
    {
        std::lock_guard lock(r.mu);
        r.limit = r.written;
        from = r.written;
    }
    r.taken = true;
    r.cancel = true;
    run.retakes.push_back(Retake{RangeJob{r.job.file, from, r.job.end}, r.worker, r.generation + 1});
    run.changed.notify_all();
}

// The watch's look at the asks under way: a stop reaches their requests, and a slow one is taken
// over.
void look_at_asks(Fetch& run) {
    std::lock_guard lock(run.pool);
    if (run.stop_requested())
        for (auto& r : run.running) r->cancel = true;
    if (!run.takes_over || run.workers < 2 || run.ended()) return;
    const Clock::time_point now = run.world.clock->steady();
    std::vector<std::pair<Running*, double>> paced;
    for (auto& r : run.running)
        if (auto rate = r->rate(now)) paced.emplace_back(r.get(), *rate);
    const double ended = run.ended_secs > 0 ? run.ended_bytes / run.ended_secs : 0;
    for (auto& [r, rate] : paced) {
        std::vector<double> others;
        for (auto& [o, o_rate] : paced)
            if (o != r && !o->taken.load()) others.push_back(o_rate);
        if (slow_beside(*r, rate, median(std::move(others)).value_or(ended), now)) take_over(run, *r);
    }
}

// The next job for worker `me`: a range taken over from another worker first, then the queue's
// front. Under `run.pool`.
std::optional<Retake> next_job(Fetch& run, std::deque<RangeJob>& queue, std::size_t me) {
    for (auto it = run.retakes.begin(); it != run.retakes.end(); ++it) {
        if (it->not_by == me && run.workers > 1) continue;
        Retake r = *it;
        run.retakes.erase(it);
        return r;
    }
    if (queue.empty()) return std::nullopt;
    Retake r{queue.front(), me, 0};
    queue.pop_front();
    return r;
}

// Runs the jobs of `queue`, and the ranges taken over meanwhile, on up to `workers` workers (no
// more than there are jobs); a job's failure ends the fetch like any other end, so the first of
// them is the one reported. A worker with nothing to take waits while another's ask may still be
// taken over. The watch (the road's, then the look at the asks) runs on this thread every
// kWatchEvery and once after the last worker ended. Ranges taken over that no worker took go back
// to the queue's front, with the jobs no worker took.
void run_jobs(Fetch& run, std::deque<RangeJob>& queue, std::size_t workers) {
    const std::size_t n = std::min(std::max<std::size_t>(workers, 1), queue.size());
    if (n == 0) return;
    run.workers = n;
    std::size_t busy = 0, alive = n;  // under run.pool
    auto worker = [&](std::size_t me) {
        std::unique_lock lock(run.pool);
        while (!run.ended()) {
            auto item = next_job(run, queue, me);
            if (!item) {
                if (busy == 0) break;
                run.changed.wait_for(lock, kWatchEvery);
                continue;
            }
            ++busy;
            lock.unlock();
            if (auto r = fetch_job(run, item->job, me, item->generation); !r) run.end_with(std::move(r).error());
            lock.lock();
            --busy;
            run.changed.notify_all();
        }
        --alive;
        run.changed.notify_all();
        lock.unlock();
        release_thread_tls_state();
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < n; ++i) threads.emplace_back(worker, i);
        std::unique_lock lock(run.pool);
        while (alive > 0) {
            run.changed.wait_for(lock, kWatchEvery);
            lock.unlock();
            if (run.world.watch) run.world.watch();
            look_at_asks(run);
            lock.lock();
        }
    }
    for (auto it = run.retakes.rbegin(); it != run.retakes.rend(); ++it) queue.push_front(it->job);
    run.retakes.clear();
}

// The part files of a fetch, by file: given all at once, or made as the fetch comes to them and
// let go once placed. Made and let go on the fetch's own thread, between batches of jobs, so the
// workers of a batch only ever see its files made.
class PartSlots {
public:
    explicit PartSlots(std::vector<std::unique_ptr<FetchPart>>& given) : live_(given.size()) {
        for (std::size_t i = 0; i < given.size(); ++i) {
            sizes_.push_back(given[i]->size());
            live_[i] = given[i].get();
        }
    }
    explicit PartSlots(const FetchFiles& files)
        : files_(&files), sizes_(files.sizes), live_(files.sizes.size()), owned_(files.sizes.size()) {}

    std::size_t count() const { return sizes_.size(); }
    std::uint64_t size(std::size_t file) const { return sizes_[file]; }
    FetchPart& at(std::size_t file) const { return *live_.at(file); }
    // Whether a further file may be made now: the given form has them all made.
    bool room() const { return !files_ || open_ < kFilesAtOnce; }

    // File `file`'s part, made when the fetch first comes to it.
    Result<FetchPart*> make(std::size_t file) {
        if (live_[file] || !files_) return live_[file];
        owned_[file] = OST_TRY(files_->make(file));
        live_[file] = owned_[file].get();
        ++open_;
        return live_[file];
    }
    // File `file` took its name; from any worker.
    void placed(std::size_t file, bool verified) {
        std::lock_guard lock(mu_);
        placed_.push_back(file);
        if (!verified) unchecked_.push_back(file);
    }
    // The part files placed so far are let go (only those this fetch made).
    void let_go_placed() {
        std::lock_guard lock(mu_);
        for (; released_ < placed_.size(); ++released_) {
            const std::size_t file = placed_[released_];
            if (!owned_.empty() && owned_[file]) {
                owned_[file].reset();
                live_[file] = nullptr;
                --open_;
            }
        }
    }
    // A part file this fetch made that holds nothing was never begun: nothing of it stays.
    void drop_unbegun() {
        for (auto& part : owned_)
            if (part && part->held().empty()) part->drop();
    }
    void tell(FetchOutcome& out) {
        std::lock_guard lock(mu_);
        out.placed = placed_.size();
        out.unchecked = unchecked_;
        std::sort(out.unchecked.begin(), out.unchecked.end());
    }

private:
    const FetchFiles* files_ = nullptr;
    std::vector<std::uint64_t> sizes_;
    std::vector<FetchPart*> live_;
    std::vector<std::unique_ptr<FetchPart>> owned_;
    std::size_t open_ = 0;
    std::mutex mu_;  // guards placed_ and unchecked_
    std::vector<std::size_t> placed_;
    std::vector<std::size_t> unchecked_;
    std::size_t released_ = 0;
};

// The roads' part files as a fetch's destination: each body is written at its offset into its part
// file, synced and then noted in the part file's record; the piece that makes a file whole has it
// read back against the server's checksum and renamed into place.
class PartFiles final : public RangeDest {
public:
    PartFiles(PartSlots& parts, const FetchWorld& world) : parts_(parts), world_(world) {}

    // The fetch whose ends a file's read-back reports; set before any job runs.
    Fetch* run = nullptr;
    std::atomic<std::uint64_t> held{0};  // bytes on disk of every file the fetch came to

    // A part file that holds every byte: read back against the server's checksum, then moved into
    // place.
    Result<void> finish_file(std::size_t file) {
        FetchPart& part = parts_.at(file);
        switch (OST_TRY(part.check_whole(world_.stop))) {
        case WholeCheck::Stopped: run->stopped = true; return {};
        case WholeCheck::Differs: run->end_with(FetchEnd::Mismatch, file); return {};
        case WholeCheck::Same: break;
        }
        OST_TRY(part.place_whole());
        parts_.placed(file, part.verified());
        return {};
    }

    // What an earlier run left of a file the fetch comes to counts as held.
    void came_to(std::uint64_t bytes) {
        const std::uint64_t now = held.fetch_add(bytes) + bytes;
        if (world_.progress) world_.progress(now);
    }

    Result<PieceLanding> land(const RangeJob& job, std::uint64_t start, bool whole) override {
        FetchPart& part = parts_.at(job.file);
        // What the part file held counts no more.
        if (whole) held -= part.forget();
        OST_TRY(part.begin(start));
        auto out = std::make_shared<File>(OST_TRY(part.open_for_writing()));
        PieceLanding landing{part_file_sink(part, *out, world_.stop, [this](std::uint64_t n) { arrived(n); })};
        landing.overran = [&part, out] {
            out->reset();
            if (part.drops_overrun()) part.drop();
        };
        landing.landed = [this, &part, out, job, start](std::uint64_t reached) -> Result<void> {
            if (reached == start && start < job.end) return {};
            // A record claims only what is on disk.
            if (auto synced = datasync_file(*out); !synced)
                return std::unexpected(part.local_failure("write", std::move(synced).error()));
            out->reset();
            if (!OST_TRY(part.note(start, reached))) return {};
            return finish_file(job.file);
        };
        return landing;
    }

private:
    void arrived(std::uint64_t n) {
        const std::uint64_t now = held.fetch_add(n) + n;
        if (world_.progress) world_.progress(now);
    }

    PartSlots& parts_;
    const FetchWorld& world_;
};

// The jobs of piece [w, wend) of file `file`: what `held` lacks there.
void piece_jobs(std::size_t file, std::uint64_t w, std::uint64_t wend, const ByteRanges& held, std::vector<RangeJob>& out) {
    std::uint64_t pos = w;
    for (auto [s, e] : held) {
        if (e <= pos) continue;
        if (s >= wend) break;
        if (s > pos) out.push_back({file, pos, s});
        pos = e;
        if (pos >= wend) break;
    }
    if (pos < wend) out.push_back({file, pos, wend});
}

// Whether `held` (in order) covers every byte of a file of `size` bytes.
bool holds_whole(const ByteRanges& held, std::uint64_t size) {
    std::uint64_t pos = 0;
    for (auto [s, e] : held) {
        if (s > pos) break;
        pos = std::max(pos, e);
    }
    return pos >= size;
}

// Jobs are cut this many pieces at a time, so that what a fetch keeps in memory follows the pieces
// under way, not the sizes it was given.
constexpr std::uint64_t kPiecesAtOnce = 16384;

// The files' jobs in order, cut a batch at a time; a file's part is made when the cursor comes to
// it, and one its part already holds whole is checked and placed there, before any request.
class JobCursor {
public:
    JobCursor(PartSlots& parts, PartFiles& files, std::uint64_t piece) : parts_(parts), files_(files), piece_(piece) {}

    std::uint64_t held_before = 0;  // what the part files held as the cursor came to them

    // The jobs of up to kPiecesAtOnce further pieces, of no more files than may be made at once;
    // none once every file is cut.
    Result<std::vector<RangeJob>> next() {
        std::vector<RangeJob> jobs;
        for (std::uint64_t pieces = 0; file_ < parts_.count() && pieces < kPiecesAtOnce;) {
            const std::uint64_t size = parts_.size(file_);
            if (at_ == 0) {
                if (!parts_.room() && !jobs.empty()) break;
                if (!OST_TRY(come_to_file())) continue;
            }
            if (size == 0) {
                jobs.push_back({file_, 0, 0});
                ++pieces;
                next_file();
                continue;
            }
            for (; at_ < size && pieces < kPiecesAtOnce; ++pieces) {
                const std::uint64_t end = size - at_ > piece_ ? at_ + piece_ : size;
                piece_jobs(file_, at_, end, held_, jobs);
                at_ = end;
            }
            if (at_ >= size) next_file();
        }
        return jobs;
    }

private:
    // Makes the current file's part; false when it was already whole (now placed) and the cursor
    // went on to the next file.
    Result<bool> come_to_file() {
        FetchPart& part = *OST_TRY(parts_.make(file_));
        held_ = part.held();
        const std::uint64_t bytes = covered(held_);
        held_before += bytes;
        files_.came_to(bytes);
        // A file its part file holds whole has no job.
        if (parts_.size(file_) == 0 || !holds_whole(held_, parts_.size(file_))) return true;
        OST_TRY(files_.finish_file(file_));
        next_file();
        return false;
    }

    void next_file() {
        ++file_;
        at_ = 0;
        held_.clear();
    }

    PartSlots& parts_;
    PartFiles& files_;
    const std::uint64_t piece_;
    std::size_t file_ = 0;
    std::uint64_t at_ = 0;  // where the file's next piece starts
    ByteRanges held_;       // of file_, as the fetch came to it
};

// The fetch of every file of `parts`: batch after batch of jobs until every job went, the fetch
// ended, or a job was left over.
Result<FetchOutcome> fetch_parts(const RangeSource& source, PartSlots& parts, std::uint64_t piece, std::size_t workers,
                                 const FetchWorld& world) {
    PartFiles files(parts, world);
    Fetch run(source, files, world);
    files.run = &run;
    run.takes_over = true;
    JobCursor cursor(parts, files, std::max<std::uint64_t>(piece, 1));
    std::deque<RangeJob> queue;
    bool cut_all = false;  // every job was cut: a stop asked for after the last of them ended stops nothing
    while (!run.ended()) {
        std::vector<RangeJob> jobs = OST_TRY(cursor.next());
        if (jobs.empty()) {
            cut_all = true;
            break;
        }
        queue.assign(jobs.begin(), jobs.end());
        run_jobs(run, queue, workers);
        parts.let_go_placed();
        if (!queue.empty()) break;
    }
    FetchOutcome out;
    out.end = OST_TRY(run.end(cut_all && queue.empty()));
    out.mismatched = run.mismatched();
    out.held_before = cursor.held_before;
    out.fetched = files.held.load() - out.held_before;
    parts.tell(out);
    return out;
}

}  // namespace

std::vector<RangeJob> range_jobs(std::size_t file, std::uint64_t size, const ByteRanges& held, std::uint64_t piece) {
    // A file of no bytes is one piece of none, asked for all the same: the answer says whether the
    // server has it.
    if (size == 0) return {RangeJob{file, 0, 0}};
    std::vector<RangeJob> jobs;
    for (std::uint64_t w = 0; w < size; w = size - w > piece ? w + piece : size)
        piece_jobs(file, w, size - w > piece ? w + piece : size, held, jobs);
    return jobs;
}

Result<FetchEnd> fetch_ranges(const RangeSource& source, RangeDest& dest, std::deque<RangeJob>& queue,
                              std::size_t workers, const FetchWorld& world) {
    Fetch run(source, dest, world);
    run_jobs(run, queue, workers);
    return run.end(queue.empty());
}

Result<FetchOutcome> ranged_fetch(const RangeSource& source, std::vector<std::unique_ptr<FetchPart>>& parts,
                                  std::uint64_t piece, std::size_t workers, const FetchWorld& world) {
    PartSlots slots(parts);
    return fetch_parts(source, slots, piece, workers, world);
}

Result<FetchOutcome> ranged_fetch(const RangeSource& source, const FetchFiles& files, std::uint64_t piece,
                                  std::size_t workers, const FetchWorld& world) {
    PartSlots slots(files);
    auto out = fetch_parts(source, slots, piece, workers, world);
    slots.drop_unbegun();
    return out;
}

Result<BodyCopied> copy_body(HttpResponse& answer, std::uint64_t at, std::uint64_t end, std::string_view broke_off,
                             const BodySink& sink) {
    std::vector<std::uint8_t> buf(kReadBuffer);
    BodyCopied copied{at, BodyEnd::Ended};
    for (;;) {
        if (!sink.wanted(copied.reached)) {
            copied.how = BodyEnd::Stopped;
            return copied;
        }
        const std::size_t most = sink.most > 0 ? std::min(sink.most, buf.size()) : buf.size();
        auto got = answer.read(std::span(buf).first(most));
        if (!got) {
            if (sink.wanted(copied.reached))
                return std::unexpected(std::move(got).error().context(std::string(broke_off), Retry::Again));
            copied.how = BodyEnd::Stopped;
            return copied;
        }
        if (*got == 0) return copied;
        if (*got > end - copied.reached) {
            copied.how = BodyEnd::TooLong;
            return copied;
        }
        if (!OST_TRY(sink.write(copied.reached, std::span<const std::uint8_t>(buf.data(), *got)))) {
            copied.how = BodyEnd::Stopped;
            return copied;
        }
        copied.reached += *got;
    }
}

BodySink part_file_sink(const FetchPart& part, const File& out, const std::atomic<bool>* stop,
                        std::function<void(std::uint64_t)> arrived) {
    return BodySink{
        [&part, &out, arrived = std::move(arrived)](std::uint64_t at, std::span<const std::uint8_t> bytes)
            -> Result<std::optional<std::uint64_t>> {
            if (auto wrote = pwrite_all(out, bytes, at); !wrote)
                return std::unexpected(part.local_failure("write", std::move(wrote).error()));
            arrived(bytes.size());
            return std::optional<std::uint64_t>(bytes.size());
        },
        [stop](std::uint64_t) { return !(stop && stop->load()); }};
}

}  // namespace ostrand
