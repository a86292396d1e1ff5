#include "engine/data/file_sink.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "engine/data/delta_plan.hpp"
#include "engine/data/file_sink_core.hpp"
#include "engine/data/part_record.hpp"
#include "engine/data/resume.hpp"
#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "platform/state_file.hpp"
#include "platform/text.hpp"
#include "proto/hex.hpp"

namespace ostrand {

using namespace file_sink_detail;

std::uint64_t WriterShared::buffer_limit() const {
    return std::max(kRunBufferFloor, 2 * writers.load() + kRunWorkingSet);
}

void WriterShared::set_error(Error e) {
    std::lock_guard l(error_mutex);
    failure = std::move(e);
}

std::optional<Error> WriterShared::error() {
    std::lock_guard l(error_mutex);
    return failure;
}

Error WriterShared::writer_error() {
    if (auto e = error()) {
        if (failures_named) return std::move(*e);
        return std::move(*e).context(fmt::format("cannot write {}", part_path.string())).at(part_path.string());
    }
    return Error::msg("writer stopped");
}

void HeldRanges::insert_locked(std::uint64_t a, std::uint64_t b) {
    if (a <= prefix) {
        prefix = std::max(prefix, b);
    } else {
        auto [it, fresh] = ranges.try_emplace(a, b);
        if (!fresh) it->second = std::max(it->second, b);
    }
    while (!ranges.empty() && ranges.begin()->first <= prefix) {
        prefix = std::max(prefix, ranges.begin()->second);
        ranges.erase(ranges.begin());
    }
}

void HeldRanges::insert(std::uint64_t a, std::uint64_t b) {
    {
        std::lock_guard l(mutex);
        insert_locked(a, b);
    }
    cv.notify_one();
}

void HeldRanges::set_finished() {
    {
        std::lock_guard l(mutex);
        finished = true;
    }
    cv.notify_all();
}

ByteRanges HeldRanges::snapshot() {
    std::lock_guard l(mutex);
    return snapshot_ranges(prefix, ranges);
}

RunWriter::RunWriter(std::shared_ptr<WriterShared> shared) : shared_(std::move(shared)) { ++shared_->writers; }

RunWriter::~RunWriter() {
    (void)flush();
    --shared_->writers;
}

Result<void> RunWriter::write(std::uint64_t o, std::span<const std::uint8_t> bytes) {
    auto fits = [&](const std::optional<WriteRun>& r) {
        return r && o == r->offset + r->buf.size() && r->buf.size() + bytes.size() <= kRunBufferBytes;
    };
    for (auto* r : {&forward_, &backfill_}) {
        if (fits(*r)) {
            (*r)->buf.insert((*r)->buf.end(), bytes.begin(), bytes.end());
            return {};
        }
    }
    if (shared_->error()) return std::unexpected(shared_->writer_error());
    std::vector<std::uint8_t> buf;
    std::optional<std::vector<std::uint8_t>> got;
    if (shared_->pool.try_recv(got) == chan::Status::item) {
        buf = std::move(*got);
    } else {
        bool allocate = false;
        std::uint64_t made = shared_->buffers_made.load();
        const std::uint64_t limit = shared_->buffer_limit();
        while (made < limit) {
            if (shared_->buffers_made.compare_exchange_weak(made, made + 1)) {
                allocate = true;
                break;
            }
        }
        if (allocate) {
            buf.reserve(std::max(kRunBufferBytes, bytes.size()));
        } else {
            // The writer closes the pool when it fails: its failure is the cause, not a slow disk.
            const chan::Status got_one = shared_->pool.recv_for(got, std::chrono::seconds(30));
            if (got_one == chan::Status::closed || shared_->error()) return std::unexpected(shared_->writer_error());
            if (got_one != chan::Status::item) return fail("the disk did not accept data for 30 s");
            buf = std::move(*got);
        }
    }
    buf.assign(bytes.begin(), bytes.end());
    bool behind = forward_ && o < forward_->offset + forward_->buf.size();
    auto& slot = behind ? backfill_ : forward_;
    std::optional<WriteRun> old = std::exchange(slot, WriteRun{std::move(buf), o, false});
    if (old && !old->buf.empty() && !shared_->runs.send(std::move(*old)))
        return std::unexpected(shared_->writer_error());
    return {};
}

Result<void> RunWriter::flush() {
    for (auto* r : {&forward_, &backfill_}) {
        std::optional<WriteRun> run = std::exchange(*r, std::nullopt);
        if (run && !run->buf.empty() && !shared_->runs.send(std::move(*run))) {
            forward_.reset();
            backfill_.reset();
            return std::unexpected(shared_->writer_error());
        }
    }
    return {};
}

namespace {

void collect(Core& c, const std::vector<SubtreeEntry>& entries) {
    if (entries.empty()) return;
    std::lock_guard l(c.hashes_mutex);
    for (const auto& e : entries) collect_subtree_hashes(c.hashes, e);
}

void hash_worker(std::shared_ptr<Core> c, chan::Receiver<WriteRun> jobs, chan::Sender<Buffer> pool) {
    while (auto run = jobs.recv()) {
        // A stopped sink only drains its queue, so that its owner's join is quick.
        if (c->stop.load()) continue;
        auto entries = hash_subtrees(run->offset, run->buf, c->size);
        c->hashed.fetch_add(run->buf.size());
        run->buf.clear();
        pool.send(std::move(run->buf));
        collect(*c, entries);
    }
}

void fail_background(Core& c, Error e) {
    c.ws->set_error(std::move(e));
    c.stop.store(true);
    remove_seed_file(c.part_path);
}

// Copies the runs the basis fills into the part, hashing them as they go when verifying.
void copy_worker(std::shared_ptr<Core> c) {
    std::vector<std::uint8_t> buf;
    buf.reserve(kCopyPiece);
    while (!c->stop.load()) {
        BasisJob job;
        {
            std::lock_guard l(c->jobs_mutex);
            if (c->jobs.empty()) return;
            job = c->jobs.back();
            c->jobs.pop_back();
        }
        if (c->warm_copies) {
            // Writes into a file are taken one at a time, and a write that must first make
            // each page of the part and read each page of the old file spends that time
            // holding the others up: the pages come in here, on each copying thread.
            warm_page_cache(c->basis->fd(), job.basis_offset, job.end - job.start);
            warm_page_cache(c->part.fd(), job.start, job.end - job.start);
        }
        for (std::uint64_t u = job.start; u < job.end;) {
            if (c->stop.load()) return;
            std::uint64_t v = std::min(job.end, (u / kCopyPiece + 1) * kCopyPiece);
            buf.resize(v - u);
            auto r = pread_exact(c->basis->fd(), buf, u + (job.basis_offset - job.start));
            if (r) r = pwrite_all(c->part.fd(), std::span<const std::uint8_t>(buf), u);
            if (!r) {
                fail_background(*c, std::move(r).error().context("cannot take bytes from the old file"));
                return;
            }
            if (c->verify) collect(*c, hash_subtrees(u, buf, c->size));
            u = v;
        }
        {
            std::lock_guard l(c->pending_mutex);
            subtract_range(c->pending, job.start, job.end);
        }
        if (c->verify) c->hashed.fetch_add(job.end - job.start);
    }
}

struct DiskWriterArgs {
    std::shared_ptr<Core> core;
    chan::Receiver<WriteRun> runs;
    std::optional<chan::Sender<WriteRun>> hash_jobs;
    chan::Sender<Buffer> pool;
    std::vector<std::thread> copiers;
    std::vector<std::thread> hashers;
    std::optional<chan::Sender<Result<std::string>>> digest;
};

void disk_writer(DiskWriterArgs a) {
    Core& c = *a.core;
    // After a failure: the copiers see the stop flag, the hashers the closed job channel.
    auto let_go = [&] {
        a.runs.reset();
        a.hash_jobs.reset();
        for (auto& t : a.copiers) t.join();
        for (auto& t : a.hashers) t.join();
    };
    while (auto run = a.runs.recv()) {
        if (run->end) break;
        // Nothing reads a fresh part's pages in ahead of this: reading ahead a hole only zero-fills
        // pages that the write then fills again, which cost other threads about what it spared this one.
        auto r = pwrite_all(c.part.fd(), std::span<const std::uint8_t>(run->buf), run->offset);
        if (!r) {
            c.ws->set_error(
                std::move(r).error().context(fmt::format("write failed at byte {}", run->offset), Retry::Local));
            c.stop.store(true);
            let_go();
            return;
        }
        std::uint64_t len = run->buf.size();
        c.progress->fetch_add(len);
        c.held.insert(run->offset, run->offset + len);
        if (c.verify) c.kept.wrote(run->offset, run->offset + len);
        if (a.hash_jobs) {
            a.hash_jobs->send(std::move(*run));
        } else {
            run->buf.clear();
            a.pool.send(std::move(run->buf));
        }
    }
    a.runs.reset();
    a.hash_jobs.reset();
    for (auto& t : a.copiers) t.join();
    if (!c.verify) return;
    for (auto& t : a.hashers) t.join();
    if (auto e = c.ws->error()) {
        a.digest->send(fail(std::move(*e)));
        return;
    }
    if (c.stop.load()) return;
    std::uint64_t upto;
    {
        std::lock_guard l(c.held.mutex);
        upto = c.held.prefix;
    }
    // What the part kept from before is read back now, so the digest is of the bytes as they
    // are to be put in place, not as they were when the part was opened.
    ByteRanges kept = c.kept.ranges();
    subtract_range(kept, upto, UINT64_MAX);
    auto read_back = hash_read_back(kept, {.total = c.size,
                                           .reader = [&c] { return fd_reader(c.part.fd()); },
                                           .hashes = &c.hashes,
                                           .hashes_mutex = &c.hashes_mutex,
                                           .hashed = &c.hashed,
                                           .stopped = [&c] { return c.stop.load(); }});
    if (!read_back) {
        a.digest->send(fail(std::move(read_back).error().context("hash failed")));
        return;
    }
    if (c.stop.load()) return;
    SubtreeHashes hashes;
    {
        std::lock_guard l(c.hashes_mutex);
        hashes = std::move(c.hashes);
    }
    // Without every byte up to the offered size the digest covers the gap-free prefix.
    if (!c.size || upto != *c.size) hashes.set_total(upto);
    std::vector<std::uint8_t> buf;
    buf.reserve(4 << 20);
    auto d = root_from_subtrees(hashes, upto, fd_reader(c.part.fd()), buf);
    if (d) {
        a.digest->send(hex_encode(*d));
    } else {
        a.digest->send(std::unexpected(std::move(d).error()));
    }
}

void cut_jobs(std::vector<BasisJob>& jobs, std::uint64_t start, std::uint64_t end, std::uint64_t basis_from) {
    for (std::uint64_t s = start; s < end;) {
        std::uint64_t e = std::min(end, (s / kJobSpan + 1) * kJobSpan);
        jobs.push_back({basis_from + (s - start), s, e});
        s = e;
    }
}

// Threads for the copy jobs: one per core and per job, at most this many.
constexpr std::size_t kMaxCopiers = 8;
// Threads hashing the written runs when the file is verified.
constexpr int kHashers = 4;

// The part file beside the destination, reused when its resume record allows, and the byte
// ranges it already holds.
struct OpenedPart {
    Place place;                       // the part file, through its folder's descriptor
    std::filesystem::path path;        // the same as a path the system resolves through that descriptor
    std::filesystem::path record_path;
    File file;
    ByteRanges held;
    ByteRanges synced;  // of those, what its record says was flushed
    bool fresh = true;  // made by this run
};

Result<OpenedPart> open_part(const Place& destination, std::optional<std::uint64_t> size,
                             std::optional<std::int64_t> mtime, bool resume) {
    const std::string& name = destination.name;
    if (name.empty() || name == "." || name == "..") return fail(fmt::format("bad file name {}", destination.shown.string()), Retry::Final);
    OST_TRY(refuse_link_at(destination));
    OST_TRY(refuse_unreplaceable(destination));
    OpenedPart o;
    o.place = OST_TRY(part_place_of(destination));
    o.path = o.place.path();
    o.record_path = resume_path_of(o.path);
    // The record is read, and removed, only once the part file is held: until then it may be
    // another copy's.
    std::optional<ResumeState> record;
    auto take_over = [&](const File&) {
        remove_dead_writers_temps(o.record_path);
        if (resume && size) record = read_resume_record(o.path, o.record_path, *size, mtime);
        return record && !held_by_record(*record).empty();
    };
    OST_TRY(refuse_foreign_entry(resume_place_of(o.place)));
    auto opened = take_part(o.place, destination.shown, PartKind::file, take_over);
    if (!opened)
        return fail(std::move(opened).error().context(fmt::format("cannot create {}", o.place.shown.string()),
                                                      Retry::Local));
    (void)remove_record(resume_place_of(o.place));
    if (record && !opened->fresh) {
        o.held = held_by_record(*record);
        o.synced = std::move(record->ranges);
    }
    o.fresh = opened->fresh;
    o.file = std::move(opened->file);
    return o;
}

std::vector<Reuse> plan_basis_copies(Core& c, const std::filesystem::path& part, std::optional<std::uint64_t> size,
                                     std::optional<std::int64_t> mtime, bool resume, const ByteRanges& held) {
    std::vector<Reuse> pieces;
    if (resume && size && mtime) {
        if (auto seed = open_seed_basis(part, *size, *mtime)) {
            pieces = queue_reuse_runs(runs_still_missing(seed->runs, held)).pending;
            c.basis = std::move(seed->basis);
            for (const auto& p : pieces) c.pending.emplace_back(p.at, p.at + p.len);
        }
    } else {
        remove_seed_file(part);
    }
    return pieces;
}

// What the part holds and what the basis will fill count as held from the start; their snapshot.
ByteRanges prime_held(Core& c, const ByteRanges& held) {
    for (auto [s, e] : held) c.held.insert_locked(s, e);
    for (auto [s, e] : c.pending) c.held.insert_locked(s, e);
    ByteRanges snap = snapshot_ranges(c.held.prefix, c.held.ranges);
    std::uint64_t progress = 0;
    for (auto [s, e] : snap) progress += e - s;
    c.progress->store(progress);
    return snap;
}

// The copies from the basis, the latest first. The held ranges are hashed only at the finish,
// when nothing but what is on disk then can count.
void queue_copy_jobs(Core& c, const ByteRanges& held, const std::vector<Reuse>& pieces) {
    if (c.verify) {
        c.hashes.set_total(c.size);
        c.kept = KeptRanges(held);
    }
    for (const auto& p : pieces) cut_jobs(c.jobs, p.at, p.at + p.len, p.from);
    std::sort(c.jobs.begin(), c.jobs.end(), [](const BasisJob& x, const BasisJob& y) { return x.start > y.start; });
}

// A thread that cannot be started ends the opening: those already running are stopped and
// joined (hashers once their job channel is closed).
void abandon(Core& c, std::vector<std::thread>& ts) {
    c.stop.store(true);
    for (auto& t : ts) t.join();
    ts.clear();
}

Result<std::vector<std::thread>> start_copiers(const std::shared_ptr<Core>& c) {
    std::vector<std::thread> copiers;
    std::size_t n =
        std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), c->jobs.size(), kMaxCopiers});
    for (std::size_t i = 0; i < n; ++i) {
        auto t = spawn_named("ostrand-copy", [c] { copy_worker(c); });
        if (!t) {
            abandon(*c, copiers);
            return fail(std::move(t).error());
        }
        copiers.push_back(std::move(*t));
    }
    return copiers;
}

// The hashers of a verified file, the channel of the runs they hash and the one of the digest.
struct Hashing {
    std::vector<std::thread> hashers;
    std::optional<chan::Sender<WriteRun>> jobs;
    std::optional<chan::Sender<Result<std::string>>> digest_tx;
    std::optional<chan::Receiver<Result<std::string>>> digest_rx;
};

Result<Hashing> start_hashers(const std::shared_ptr<Core>& c, std::vector<std::thread>& copiers,
                              const chan::Sender<Buffer>& pool_tx) {
    Hashing h;
    auto [htx, hrx] = chan::make<WriteRun>();
    for (int i = 0; i < kHashers; ++i) {
        auto t = spawn_named("ostrand-hash", [c, hrx, pool_tx] { hash_worker(c, hrx, pool_tx); });
        if (!t) {
            htx.reset();
            abandon(*c, copiers);
            abandon(*c, h.hashers);
            return fail(std::move(t).error());
        }
        h.hashers.push_back(std::move(*t));
    }
    h.jobs = std::move(htx);
    auto [dtx, drx] = chan::make<Result<std::string>>(1);
    h.digest_tx = std::move(dtx);
    h.digest_rx = std::move(drx);
    return h;
}

// The disk writer, handed every other thread to join when it ends; on failure they are stopped
// and joined here.
Result<std::thread> start_disk_writer(DiskWriterArgs args) {
    auto shared_args = std::make_shared<DiskWriterArgs>(std::move(args));
    auto writer = spawn_named("ostrand-write", [shared_args] { disk_writer(std::move(*shared_args)); });
    if (!writer) {
        shared_args->hash_jobs.reset();
        abandon(*shared_args->core, shared_args->copiers);
        abandon(*shared_args->core, shared_args->hashers);
        return fail(std::move(writer).error());
    }
    return std::move(*writer);
}

}  // namespace

void remove_seed_file(const std::filesystem::path& part) { remove_seed_plan(part); }

Result<std::unique_ptr<FileSink>> open_receive_writer(const std::filesystem::path& destination,
                                                      std::optional<std::uint64_t> size, bool verify,
                                                      std::optional<std::int64_t> mtime, bool resume) {
    const std::filesystem::path shown_part = OST_TRY(part_file_name(destination));
    auto place = place_of_path(destination);
    if (!place)
        return fail(std::move(place).error().context(fmt::format("cannot create {}", shown_part.string()), Retry::Local));
    return open_receive_writer(*place, size, verify, mtime, resume);
}

Result<std::unique_ptr<FileSink>> open_receive_writer(const Place& destination, std::optional<std::uint64_t> size,
                                                      bool verify, std::optional<std::int64_t> mtime, bool resume) {
    OpenedPart part = OST_TRY(open_part(destination, size, mtime, resume));
    auto c = std::make_shared<Core>();
    c->size = size;
    c->part_path = part.path;
    c->part = std::move(part.file);
    c->verify = verify;
    const std::vector<Reuse> pieces = plan_basis_copies(*c, part.path, size, mtime, resume, part.held);
    const bool plan = c->basis.has_value();
    c->warm_copies = plan && !on_remote_file_system(c->part.fd());
    FileMeta part_id =
        OST_TRY(with_context(file_meta(c->part), fmt::format("cannot use {}", part.place.shown.string())));
    if (size && ::ftruncate(c->part.fd(), static_cast<off_t>(*size)) != 0) {
        if (errno == EFBIG || errno == EINVAL) return fail(offer_past_file_size(destination.name, *size));
        return fail_os(fmt::format("cannot size {}", part.place.shown.string()), errno, Retry::Local);
    }
    // The disk writer is one thread, and a block the file system reserves as it writes costs it
    // more than one set aside here for the whole part at once.
    if (size) reserve_file_blocks(c->part.fd(), *size);
    ByteRanges snap = prime_held(*c, part.held);

    auto [run_tx, run_rx] = chan::make<WriteRun>();
    auto [pool_tx, pool_rx] = chan::make<Buffer>();
    c->ws = std::make_shared<WriterShared>();
    c->ws->runs = run_tx;
    c->ws->pool = pool_rx;
    c->ws->part_path = part.place.shown;
    queue_copy_jobs(*c, part.held, pieces);

    std::vector<std::thread> copiers = OST_TRY(start_copiers(c));
    Hashing hashing;
    if (verify) hashing = OST_TRY(start_hashers(c, copiers, pool_tx));
    std::thread writer = OST_TRY(start_disk_writer(DiskWriterArgs{c,
                                                                  std::move(run_rx),
                                                                  std::move(hashing.jobs),
                                                                  pool_tx,
                                                                  std::move(copiers),
                                                                  std::move(hashing.hashers),
                                                                  std::move(hashing.digest_tx)}));
    pool_tx.reset();

    std::unique_ptr<FileSink> sink(new FileSink());
    sink->size_ = size;
    sink->mtime_ = mtime;
    sink->dest_ = destination;
    sink->part_ = part.place;
    sink->part_path_ = part.path;
    sink->resume_path_ = part.record_path;
    sink->part_id_ = part_id;
    sink->synced_ = std::move(part.synced);
    sink->held_list_ = plan ? snap : part.held;
    sink->basis_pieces_ = pieces;
    sink->own_writer_ = std::make_unique<RunWriter>(c->ws);
    sink->core_ = std::move(c);
    sink->digest_rx_ = std::move(hashing.digest_rx);
    sink->writer_thread_ = std::move(writer);
    sink->checkpoints_on_ = size.has_value() && mtime.has_value();
    sink->made_here_ = part.fresh;
    if (sink->checkpoints_on_) sink->stop_record_.emplace([s = sink.get()] { s->hand_over(); });
    return sink;
}

Result<void> FileSink::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (!own_writer_) return failf("{}: written after the finish began", part_.shown.string());
    return own_writer_->write(offset, bytes);
}

std::unique_ptr<SinkWriter> FileSink::writer() { return std::make_unique<RunWriter>(core_->ws); }

std::uint64_t FileSink::progress() const { return core_->progress->load(); }

ProgressCounter FileSink::progress_counter() const { return core_->progress; }

std::uint64_t FileSink::run_buffers_made() const { return core_->ws->buffers_made.load(); }

std::optional<std::uint64_t> FileSink::hashed_bytes() const {
    if (!core_->verify) return std::nullopt;
    return core_->hashed.load();
}

}  // namespace ostrand
