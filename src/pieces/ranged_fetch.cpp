#include "pieces/ranged_fetch.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "pieces/work_pool.hpp"

namespace ostrand {

namespace {

// One buffer per body: large enough that the disk and the TLS reads, not the loop, set the pace,
// small enough for one per connection.
constexpr std::size_t kReadBuffer = 1024 * 1024;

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

private:
    std::mutex mu_;
    std::atomic<bool> over_{false};
    std::optional<Error> error_;
    FetchEnd end_ = FetchEnd::Whole;
    std::size_t file_ = 0;
};

Result<HttpResponse> ask(const Fetch& run, const RangeJob& job) {
    HttpRequest request = run.source.request(job);
    request.cancel = run.world.stop;
    return send_while_busy(run.source.busy(), BusyWorld{*run.world.clock, run.world.notice, run.world.tries},
                           [&] { return run.source.send(request); });
}

Result<void> fetch_job(Fetch& run, const RangeJob& job) {
    if (!run.dest.wanted(job)) return {};
    const FetchWords& words = run.source.words();
    auto asked = ask(run, job);
    // A request the stop cut short leaves its range to a later run.
    if (!asked && run.stop_requested()) {
        run.stopped = true;
        return {};
    }
    HttpResponse answer = OST_TRY(std::move(asked));
    std::uint64_t start = job.start;
    switch (OST_TRY(run.source.judge(answer, job))) {
    case RangeAnswer::Take: break;
    case RangeAnswer::Whole: start = 0; break;
    case RangeAnswer::RangesIgnored: run.end_with(FetchEnd::RangesIgnored); return {};
    case RangeAnswer::Changed: run.end_with(FetchEnd::Changed); return {};
    }
    PieceLanding landing = OST_TRY(run.dest.land(job, start, start != job.start));
    if (RatePacer* pacer = run.world.pacer; pacer && pacer->paces()) {
        landing.sink.write = [pacer, stop = run.world.stop, write = std::move(landing.sink.write)](
                                 std::uint64_t at, std::span<const std::uint8_t> bytes) {
            pacer->take(bytes.size(), stop);
            return write(at, bytes);
        };
        landing.sink.most = pacer->step();
    }
    const BodyCopied body = OST_TRY(copy_body(answer, start, job.end, words.broke_off, landing.sink));
    if (body.how == BodyEnd::TooLong) {
        landing.overran();
        // A server that answers a range with other bytes is no passing fault.
        return fail(words.too_long, Retry::Final);
    }
    // A body cut short passes: a later try asks again from what is on disk.
    if (body.how == BodyEnd::Ended && body.reached < job.end)
        return fail(words.cut_short_at ? words.cut_short_at(body.reached) : words.cut_short, Retry::Again);
    if (body.reached < job.end) run.stopped = true;
    return landing.landed(body.reached);
}

// Runs the jobs of `queue` on up to `workers` workers; a job's failure ends the fetch like any
// other end, so the first of them is the one reported.
void run_jobs(Fetch& run, std::deque<RangeJob>& queue, std::size_t workers) {
    (void)run_workers(
        workers, queue,
        [&run](const RangeJob& job) -> Result<void> {
            if (auto r = fetch_job(run, job); !r) run.end_with(std::move(r).error());
            return {};
        },
        [&run] { return run.ended(); }, run.world.watch);
}

// The roads' part files as a fetch's destination: each body is written at its offset into its part
// file, synced and then noted in the part file's record; the piece that makes a file whole has it
// read back against the server's checksum and renamed into place.
class PartFiles final : public RangeDest {
public:
    PartFiles(std::vector<std::unique_ptr<FetchPart>>& parts, const FetchWorld& world) : parts_(parts), world_(world) {}

    // The fetch whose ends a file's read-back reports; set before any job runs.
    Fetch* run = nullptr;
    std::atomic<std::uint64_t> held{0};  // bytes on disk of every file

    // A part file that holds every byte: read back against the server's checksum, then moved into
    // place.
    Result<void> finish_file(std::size_t file) {
        FetchPart& part = *parts_.at(file);
        switch (OST_TRY(part.check_whole(world_.stop))) {
        case WholeCheck::Stopped: run->stopped = true; return {};
        case WholeCheck::Differs: run->end_with(FetchEnd::Mismatch, file); return {};
        case WholeCheck::Same: break;
        }
        return part.place_whole();
    }

    Result<PieceLanding> land(const RangeJob& job, std::uint64_t start, bool whole) override {
        FetchPart& part = *parts_.at(job.file);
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

    std::vector<std::unique_ptr<FetchPart>>& parts_;
    const FetchWorld& world_;
};

}  // namespace

namespace {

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

// The files' jobs in order, cut a batch at a time.
class JobCursor {
public:
    JobCursor(const std::vector<std::unique_ptr<FetchPart>>& parts, std::uint64_t piece) : parts_(parts), piece_(piece) {}

    // The jobs of up to kPiecesAtOnce further pieces; none once every file is cut.
    std::vector<RangeJob> next() {
        std::vector<RangeJob> jobs;
        for (std::uint64_t pieces = 0; file_ < parts_.size() && pieces < kPiecesAtOnce;) {
            const std::uint64_t size = parts_[file_]->size();
            if (at_ == 0) held_ = parts_[file_]->held();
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
    void next_file() {
        ++file_;
        at_ = 0;
        held_.clear();
    }

    const std::vector<std::unique_ptr<FetchPart>>& parts_;
    const std::uint64_t piece_;
    std::size_t file_ = 0;
    std::uint64_t at_ = 0;  // where the file's next piece starts
    ByteRanges held_;       // of file_, as the fetch began
};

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
    PartFiles files(parts, world);
    Fetch run(source, files, world);
    files.run = &run;
    FetchOutcome out;
    for (std::size_t i = 0; i < parts.size() && !run.ended(); ++i) {
        const ByteRanges held = parts[i]->held();
        out.held_before += covered(held);
        // A file its part file holds whole has no job.
        if (parts[i]->size() > 0 && holds_whole(held, parts[i]->size())) OST_TRY(files.finish_file(i));
    }
    if (world.progress) world.progress(out.held_before);
    files.held = out.held_before;
    JobCursor cursor(parts, std::max<std::uint64_t>(piece, 1));
    std::deque<RangeJob> queue;
    std::vector<RangeJob> jobs = cursor.next();
    // Every job was cut: a stop asked for after the last of them ended stops nothing.
    bool cut_all = jobs.empty();
    while (!cut_all && !run.ended()) {
        queue.assign(jobs.begin(), jobs.end());
        run_jobs(run, queue, workers);
        if (!queue.empty()) break;
        jobs = cursor.next();
        cut_all = jobs.empty();
    }
    out.end = OST_TRY(run.end(cut_all && queue.empty()));
    out.mismatched = run.mismatched();
    out.fetched = files.held.load() - out.held_before;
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
