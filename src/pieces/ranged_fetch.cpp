#include "pieces/ranged_fetch.hpp"

#include <algorithm>
#include <deque>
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
    Fetch(const RangeSource& s, std::vector<std::unique_ptr<FetchPart>>& p, const FetchWorld& w)
        : source(s), parts(p), world(w) {}

    const RangeSource& source;
    std::vector<std::unique_ptr<FetchPart>>& parts;
    const FetchWorld& world;
    std::atomic<std::uint64_t> held{0};  // bytes on disk of every file
    std::atomic<bool> stopped{false};    // the stop request cut a job short

    bool stop_requested() const { return world.stop && world.stop->load(); }
    // Workers take no further job once the fetch has ended or is asked to stop.
    bool ended() const { return over_.load() || stop_requested(); }

    void arrived(std::uint64_t n) {
        const std::uint64_t now = held.fetch_add(n) + n;
        if (world.progress) world.progress(now);
    }
    // What `part` held counts no more.
    void forget(FetchPart& part) { held -= part.forget(); }

    // The first end of the fetch, an error or a reason, is the one it reports; later ones are
    // dropped.
    void end_with(Error e) {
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

    // Once every worker has ended.
    Result<FetchOutcome> outcome(FetchOutcome out, bool queue_empty) {
        if (error_) return std::unexpected(std::move(*error_));
        out.fetched = held.load() - out.held_before;
        if (over_.load()) {
            out.end = end_;
            out.mismatched = file_;
        } else {
            out.end = queue_empty && !stopped.load() ? FetchEnd::Whole : FetchEnd::Stopped;
        }
        return out;
    }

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
    return send_while_busy(run.source.busy(), BusyWorld{*run.world.clock, run.world.notice},
                           [&] { return run.source.send(request); });
}

// A part file that holds every byte: read back against the server's checksum, then moved into
// place.
Result<void> finish_file(Fetch& run, std::size_t file) {
    FetchPart& part = *run.parts.at(file);
    switch (OST_TRY(part.check_whole(run.world.stop))) {
    case WholeCheck::Stopped: run.stopped = true; return {};
    case WholeCheck::Differs: run.end_with(FetchEnd::Mismatch, file); return {};
    case WholeCheck::Same: break;
    }
    return part.place_whole();
}

Result<void> fetch_job(Fetch& run, const RangeJob& job) {
    FetchPart& part = *run.parts.at(job.file);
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
    case RangeAnswer::Whole:
        start = 0;
        run.forget(part);
        break;
    case RangeAnswer::RangesIgnored: run.end_with(FetchEnd::RangesIgnored); return {};
    case RangeAnswer::Changed: run.end_with(FetchEnd::Changed); return {};
    }
    OST_TRY(part.begin(start));
    File out = OST_TRY(part.open_for_writing());
    const BodyCopied body = OST_TRY(copy_body(answer, start, job.end, words.broke_off,
                                              part_file_sink(part, out, run.world.stop,
                                                             [&run](std::uint64_t n) { run.arrived(n); })));
    if (body.how == BodyEnd::TooLong) {
        out.reset();
        if (part.drops_overrun()) part.drop();
        return fail(words.too_long);
    }
    if (body.how == BodyEnd::Ended && body.reached < job.end)
        return fail(words.cut_short_at ? words.cut_short_at(body.reached) : words.cut_short);
    if (body.reached < job.end) run.stopped = true;
    if (body.reached == start && start < job.end) return {};
    // A record claims only what is on disk.
    if (auto synced = datasync_file(out); !synced) return std::unexpected(part.local_failure("write", std::move(synced).error()));
    out.reset();
    if (!OST_TRY(part.note(start, body.reached))) return {};
    return finish_file(run, job.file);
}

}  // namespace

std::vector<RangeJob> range_jobs(std::size_t file, std::uint64_t size, const ByteRanges& held, std::uint64_t piece) {
    // A file of no bytes is one piece of none, asked for all the same: the answer says whether the
    // server has it.
    if (size == 0) return {RangeJob{file, 0, 0}};
    std::vector<RangeJob> jobs;
    for (std::uint64_t w = 0; w < size; w += piece) {
        const std::uint64_t wend = std::min(w + piece, size);
        std::uint64_t pos = w;
        for (auto [s, e] : held) {
            if (e <= pos) continue;
            if (s >= wend) break;
            if (s > pos) jobs.push_back({file, pos, s});
            pos = e;
            if (pos >= wend) break;
        }
        if (pos < wend) jobs.push_back({file, pos, wend});
    }
    return jobs;
}

Result<FetchOutcome> ranged_fetch(const RangeSource& source, std::vector<std::unique_ptr<FetchPart>>& parts,
                                  std::uint64_t piece, std::size_t workers, const FetchWorld& world) {
    Fetch run(source, parts, world);
    std::deque<RangeJob> queue;
    FetchOutcome out;
    for (std::size_t i = 0; i < parts.size() && !run.ended(); ++i) {
        const ByteRanges held = parts[i]->held();
        out.held_before += covered(held);
        const auto jobs = range_jobs(i, parts[i]->size(), held, piece);
        if (jobs.empty()) OST_TRY(finish_file(run, i));
        queue.insert(queue.end(), jobs.begin(), jobs.end());
    }
    if (world.progress) world.progress(out.held_before);
    run.held = out.held_before;
    // A job's failure ends the fetch like any other end, so the first of them is the one reported.
    (void)run_workers(
        workers, queue,
        [&run](const RangeJob& job) -> Result<void> {
            if (auto r = fetch_job(run, job); !r) run.end_with(std::move(r).error());
            return {};
        },
        [&run] { return run.ended(); });
    return run.outcome(out, queue.empty());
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
        auto got = answer.read(buf);
        if (!got) {
            if (sink.wanted(copied.reached)) return std::unexpected(std::move(got).error().context(std::string(broke_off)));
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
