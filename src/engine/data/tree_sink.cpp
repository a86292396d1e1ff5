#include "engine/data/tree_sink.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <functional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

#include "engine/data/part_record.hpp"
#include "engine/data/read_back.hpp"
#include "engine/data/resume.hpp"
#include "engine/data/tree_sink_core.hpp"
#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "platform/retry_class.hpp"
#include "platform/state_file.hpp"
#include "proto/hex.hpp"

namespace ostrand {

using namespace tree_sink_detail;

namespace {

constexpr std::size_t kHashReadBuffer = 4u << 20;

struct HashBundle {
    std::vector<std::thread> threads;
    std::shared_ptr<HashBox> box;
    chan::Sender<Result<std::string>> result;
};

void tree_hash_worker(std::uint64_t S, chan::Receiver<WriteRun> jobs, chan::Sender<Buffer> pool,
                      std::shared_ptr<HashBox> box, std::shared_ptr<WriterShared> ws) {
    while (auto run = jobs.recv()) {
        // A failed sink only drains its queue, so that the writer's join is quick.
        if (ws->error()) continue;
        auto entries = hash_subtrees(run->offset, run->buf, S);
        run->buf.clear();
        pool.send(std::move(run->buf));
        std::lock_guard l(box->mutex);
        if (box->record)
            for (auto& en : entries) collect_subtree_hashes(*box->record, en);
    }
}

// A write that failed, told by the file's own path in the folder `shown` (the folder itself when
// no one file failed): where in the payload or in which part it happened is no concern of the user.
// The file keeps its path in the folder, all the far side is told of it.
Error write_failure(Error e, const std::filesystem::path& shown, Retry mark) {
    const std::string file(e.path());
    const std::string where =
        fmt::format("cannot write {}", (file.empty() ? shown : shown / std::filesystem::path(file)).string());
    if (e.os_errno() == 0) return std::move(e).context(where, mark).at(file);
    return Error::os(where, e.os_errno()).retry(mark).at(file);
}

// The error a run that could not be taken leaves the sink with.
Error run_failure(Error e, const std::filesystem::path& shown) {
    // A refusal of what the peer sent (a name in its index) is no failed write: its words stay.
    if (e.has(ErrorKind::Final)) return e;
    // A system call that failed here failed on this disk.
    Retry mark = retry_class(e);
    if (e.os_errno() != 0) mark = is_final(mark) ? Retry::LocalFinal : Retry::Local;
    return write_failure(std::move(e), shown, mark);
}

// The destination check, made once: as soon as the whole index has arrived.
struct DestinationCheck {
    std::function<Result<void>(const TreeListing&)> check;
    bool done = false;
};

// Takes one run into the part folder and gives the ranges it wrote, or the error the sink is left
// with. The index's names meet the destination before any file byte of the run is written: the
// run's index bytes are taken alone first.
Result<ByteRanges> accept_run(TreeRecvState& recv, const WriteRun& run, SlotCache& cache,
                              DestinationCheck& destination, const std::filesystem::path& shown) {
    const std::uint64_t p = run.offset;
    const std::span<const std::uint8_t> all(run.buf);
    const std::size_t head = p < recv.index_len ? std::min<std::uint64_t>(all.size(), recv.index_len - p) : 0;
    Result<ByteRanges> r = ByteRanges{};
    if (head > 0) r = accept_tree_bytes(recv, all.first(head), p, cache);
    if (r && !destination.done) {
        if (auto listing = recv.current()) {
            destination.done = true;
            OST_TRY(destination.check(*listing));
        }
    }
    if (r && head < all.size()) {
        auto more = accept_tree_bytes(recv, all.subspan(head), p + head, cache);
        if (more) r->insert(r->end(), more->begin(), more->end());
        else r = std::unexpected(std::move(more).error());
    }
    if (!r) return fail(run_failure(std::move(r).error(), shown));
    return r;
}

// Where the runs the writer has written go next.
struct WrittenRuns {
    ProgressCounter progress;
    std::shared_ptr<HeldRanges> received;
    chan::Sender<Buffer>& pool;
    chan::Sender<WriteRun>& hash_jobs;
    bool hashed = false;  // a verified folder: each run goes on to the hashing threads
    KeptRanges& kept;
};

// Writes the runs until the last; false once one failed, its error left in `ws`.
bool write_runs(chan::Receiver<WriteRun>& runs, TreeRecvState& recv, WriterShared& ws, SlotCache& cache,
                DestinationCheck& destination, WrittenRuns out) {
    while (auto run = runs.recv()) {
        if (run->end) break;
        auto r = accept_run(recv, *run, cache, destination, ws.part_path);
        if (!r) {
            ws.set_error(std::move(r).error());
            return false;
        }
        // Only bytes on disk count: a resume record must never claim what still waits in memory.
        for (auto [a, b] : *r) {
            out.progress->fetch_add(b - a);
            out.received->insert(a, b);
        }
        if (out.hashed) {
            out.kept.wrote(run->offset, run->offset + run->buf.size());
            out.hash_jobs.send(std::move(*run));
        } else {
            run->buf.clear();
            out.pool.send(std::move(run->buf));
        }
    }
    return true;
}

// The subtree hashes the hashing threads gathered (none, for a payload of `payload_size` bytes, when
// they kept no record).
SubtreeHashes gathered_subtrees(HashBox& box, std::uint64_t payload_size) {
    SubtreeHashes rec(payload_size);
    std::lock_guard l(box.mutex);
    if (box.record) rec = std::move(*box.record);
    box.record.reset();
    return rec;
}

// Drops the subtrees a payload of `T` bytes does not have whole, or has at another alignment.
void keep_subtrees_within(SubtreeHashes& rec, std::uint64_t T) {
    if (rec.total && *rec.total == T) return;
    rec.set_total(T);
    std::erase_if(rec.map, [&](const auto& kv) {
        std::uint64_t o = kv.first, m = kv.second.second;
        if (o + m > T) return true;
        return !((std::has_single_bit(m) && o % m == 0) || o + m == T);
    });
}

// The hex BLAKE3 of the folder's payload, once every run is written and hashed: the files kept
// from an earlier try are read back now, as they are to be put in place.
Result<std::string> tree_digest(HashBundle& bundle, const std::shared_ptr<TreeRecvState>& recv,
                                const std::shared_ptr<WriterShared>& ws, HeldRanges& received,
                                const KeptRanges& kept) {
    if (auto e = ws->error()) return fail(std::move(*e));
    std::uint64_t T = 0;
    {
        std::lock_guard l(received.mutex);
        T = received.prefix;
    }
    SubtreeHashes rec = gathered_subtrees(*bundle.box, recv->payload_size);
    ByteRanges back = kept.ranges();
    subtract_range(back, T, UINT64_MAX);
    std::mutex rec_mutex;
    auto read_back = hash_read_back(back, {.total = rec.total,
                                           .reader = [recv] { return tree_payload_reader(recv); },
                                           .hashes = &rec,
                                           .hashes_mutex = &rec_mutex,
                                           .stopped = [&ws] { return ws->error().has_value(); }});
    if (!read_back) return fail(std::move(read_back).error().context("hash failed"));
    if (auto e = ws->error()) return fail(std::move(*e));
    keep_subtrees_within(rec, T);
    std::vector<std::uint8_t> buf(kHashReadBuffer);
    auto root = OST_TRY(root_from_subtrees(rec, T, tree_payload_reader(recv), buf));
    return hex_encode(root);
}

void tree_write_worker(chan::Receiver<WriteRun> runs, std::shared_ptr<TreeRecvState> recv,
                       std::shared_ptr<WriterShared> ws, ProgressCounter progress,
                       std::shared_ptr<HeldRanges> received, chan::Sender<Buffer> pool,
                       chan::Sender<WriteRun> hash_jobs, std::optional<HashBundle> bundle, KeptRanges kept,
                       std::function<Result<void>(const TreeListing&)> check_destination) {
    SlotCache cache;
    DestinationCheck destination{std::move(check_destination)};
    const bool written = write_runs(runs, *recv, *ws, cache, destination,
                                    {progress, received, pool, hash_jobs, bundle.has_value(), kept});
    cache.close();
    runs.reset();
    hash_jobs.reset();
    if (!written || !bundle) {
        // The hashing threads end once the job channel, closed above, is drained.
        if (bundle)
            for (auto& t : bundle->threads) t.join();
        return;
    }
    for (auto& t : bundle->threads)
        if (t.joinable()) t.join();
    bundle->result.send(tree_digest(*bundle, recv, ws, *received, kept));
}

// A staged file that another name reaches too (a hard link made to it while no copy ran) is never
// written in place: our name for it goes, the other file keeps its bytes, and the bytes the record
// held for it are received again into a fresh file.
void set_aside_linked_files(const TreeListing& l, ByteRanges& ranges) {
    const std::uint64_t il = l.index_len();
    auto held = ranges.begin();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> dropped;
    for (const auto& s : l.slots) {
        const std::uint64_t a = il + s.start, b = a + s.size;
        while (held != ranges.end() && held->second <= a) ++held;
        if (s.size == 0 || held == ranges.end() || held->first >= b) continue;
        auto root = open_dir_nofollow(l.roots[s.root]);
        if (!root) continue;
        auto parent = open_dirs_beneath(*root, s.path.parent_path(), false);
        if (!parent) continue;
        const std::string leaf = s.path.filename().native();
        struct stat st {};
        if (::fstatat(parent->fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_nlink <= 1) continue;
        remove_at(*parent, leaf);
        dropped.emplace_back(a, b);
    }
    for (auto [a, b] : dropped) subtract_range(ranges, a, b);
}

// The inside of a part folder held open, through its own descriptor (as Place::path_of reaches an
// entry): the kernel takes the path to that folder whatever its name comes to reach.
std::filesystem::path inside_of(const File& dir) { return fmt::format("/proc/self/fd/{}/.", dir.fd()); }

struct Reused {
    std::shared_ptr<TreeListing> listing;
    ByteRanges ranges;
    ByteRanges flushed;                // of those, what the record says was flushed
    std::set<std::size_t> unflushed;   // the slots holding the others
};

// The part of `ranges` that `within` holds too.
ByteRanges held_within(ByteRanges ranges, const ByteRanges& within) {
    std::uint64_t from = 0;
    for (auto [s, e] : within) {
        subtract_range(ranges, from, s);
        from = e;
    }
    subtract_range(ranges, from, UINT64_MAX);
    return ranges;
}

// The slots an earlier run wrote and did not flush: the first flush of this one takes them too.
std::set<std::size_t> slots_touching(const TreeListing& l, ByteRanges ranges, const ByteRanges& flushed) {
    for (auto [s, e] : flushed) subtract_range(ranges, s, e);
    std::set<std::size_t> out;
    const std::uint64_t il = l.index_len();
    for (std::size_t i = 0; i < l.slots.size(); ++i) {
        const std::uint64_t a = il + l.slots[i].start, b = a + l.slots[i].size;
        for (auto [s, e] : ranges)
            if (s < b && a < e) {
                out.insert(i);
                break;
            }
    }
    return out;
}

// What an earlier run left in the part folder `inside` (held, and fit to be taken over), when its
// record beside it at `record` matches the offer.
std::optional<Reused> try_reuse(const std::filesystem::path& inside, const std::filesystem::path& record,
                                std::uint64_t size, std::uint64_t L, std::optional<std::int64_t> mtime) {
    auto text = refuse_foreign_part(record);
    if (!text) return std::nullopt;
    auto rec = read_part_record(*text);
    if (!rec || rec->size != size || rec->index_len != L) return std::nullopt;
    if (!rec->mtime || !mtime || *rec->mtime != *mtime) return std::nullopt;
    auto index = refuse_foreign_part(inside / std::string(kTreeIndexFileName), L);
    if (!index || index->size() != L) return std::nullopt;
    auto listing = read_tree_index(*index, inside, size);
    if (!listing) return std::nullopt;
    ByteRanges held = held_by_record(*rec);
    set_aside_linked_files(*listing, held);
    if (held.empty()) return std::nullopt;
    ByteRanges flushed = held_within(std::move(rec->ranges), held);
    std::set<std::size_t> unflushed = slots_touching(*listing, held, flushed);
    return Reused{std::make_shared<TreeListing>(std::move(*listing)), std::move(held), std::move(flushed),
                  std::move(unflushed)};
}

struct TakenPart {
    std::shared_ptr<const File> dir;
    FileMeta id;
    std::optional<Reused> reused;
    bool fresh = true;  // made by this run
};

// The part folder, made fresh or, with `resume` and a record there that matches the offer, taken
// over with what it held; the record goes either way (checkpoints write it anew). The part
// folder's name and its record are reached through its parent's descriptor; what is inside
// through the part folder's own, whatever its name comes to reach.
Result<TakenPart> take_part_folder(const Place& destination, const Place& part_folder,
                                   const std::filesystem::path& record, std::uint64_t size, std::uint64_t L,
                                   std::optional<std::int64_t> mtime, bool resume) {
    std::optional<Reused> reused;
    auto take_over = [&](const File& held) {
        remove_dead_writers_temps(record);
        if (resume) reused = try_reuse(inside_of(held), record, size, L, mtime);
        return reused.has_value();
    };
    OST_TRY(refuse_foreign_entry(resume_place_of(part_folder)));
    auto opened = take_part(part_folder, destination.shown, PartKind::folder, take_over);
    if (!opened)
        return std::unexpected(
            std::move(opened).error().context(fmt::format("cannot create {}", part_folder.shown.string()), Retry::Local));
    (void)remove_record(record);
    if (opened->fresh) reused.reset();
    auto part_id = file_meta(opened->file);
    if (!part_id)
        return std::unexpected(std::move(part_id).error().context(
            fmt::format("cannot create {}", part_folder.shown.string()), Retry::Local));
    return TakenPart{std::make_shared<const File>(std::move(opened->file)), *part_id, std::move(reused),
                     opened->fresh};
}

// The four hashing threads of a verified folder. When one cannot start, those started are stopped
// and joined.
Result<HashBundle> start_tree_hashers(std::uint64_t size, const chan::Receiver<WriteRun>& jobs_rx,
                                      const chan::Sender<Buffer>& pool_tx, chan::Sender<WriteRun>& jobs_tx,
                                      const std::shared_ptr<WriterShared>& ws) {
    HashBundle bundle;
    bundle.box = std::make_shared<HashBox>();
    bundle.box->record.emplace(size);
    for (int i = 0; i < 4; ++i) {
        auto t = spawn_named("ostrand-thash", [size, jobs_rx = jobs_rx, pool_tx = pool_tx, box = bundle.box,
                                               ws]() mutable {
            tree_hash_worker(size, std::move(jobs_rx), std::move(pool_tx), box, ws);
        });
        if (!t) {
            ws->set_error(Error::msg("cannot start the hashing threads"));
            jobs_tx.reset();
            for (auto& th : bundle.threads) th.join();
            return fail(std::move(t).error());
        }
        bundle.threads.push_back(std::move(*t));
    }
    return bundle;
}

}  // namespace

Result<std::unique_ptr<TreeSink>> open_tree_sink(const std::filesystem::path& destination,
                                                 const std::filesystem::path& part, std::uint64_t size,
                                                 std::uint64_t L, bool verify, std::optional<std::int64_t> mtime,
                                                 bool resume) {
    auto cannot_create = [&](Error e) {
        return fail(std::move(e).context(fmt::format("cannot create {}", part.string()), Retry::Local));
    };
    if (auto parent = part.parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return cannot_create(Error::os(ec.value()));
    }
    auto part_place = place_of_path(part);
    if (!part_place) return cannot_create(std::move(part_place).error());
    if (part_place->name == ".") return cannot_create(Error::msg("not a private folder"));
    part_place->refuse_link = true;
    auto dest_place = place_of_path(destination);
    if (!dest_place) return fail(std::move(dest_place).error().context(fmt::format("cannot use {}", destination.string())));
    return open_tree_sink(*dest_place, *part_place, size, L, verify, mtime, resume);
}

namespace {

// What the writer knows of the payload as it arrives: where the index goes and, when a part is
// taken up again, the listing the earlier run had and the bytes it never flushed.
std::shared_ptr<TreeRecvState> receive_state(std::uint64_t L, std::uint64_t size, const std::filesystem::path& inside,
                                             const std::filesystem::path& index_file,
                                             const std::optional<Reused>& reused) {
    auto recv = std::make_shared<TreeRecvState>();
    recv->index_len = L;
    recv->payload_size = size;
    recv->part_folder = inside;
    recv->index_file = index_file;
    if (reused) {
        recv->listing = reused->listing;
        recv->index_buf = reused->listing->index;
        recv->index_prefix = L;
        recv->mark_dirty(reused->unflushed);
    }
    return recv;
}

}  // namespace

Result<std::unique_ptr<TreeSink>> open_tree_sink(const Place& destination, const Place& part_folder,
                                                 std::uint64_t size, std::uint64_t L, bool verify,
                                                 std::optional<std::int64_t> mtime, bool resume) {
    // The peer names the index length; memory for it grows only as its bytes arrive.
    if (L > kMaxTreeIndexLen) return failf("a tree index of {} bytes is more than ostrand accepts", L);
    if (L == 0 || L > size) return fail(fmt::format("bad tree index length {}", L), Retry::Final);
    OST_TRY(refuse_link_at(destination));
    const auto part = part_folder.path();
    const auto record = resume_path_of(part);
    TakenPart taken = OST_TRY(take_part_folder(destination, part_folder, record, size, L, mtime, resume));
    const std::optional<Reused>& reused = taken.reused;
    auto part_dir = taken.dir;
    const auto inside = inside_of(*part_dir);
    const auto index_file = inside / std::string(kTreeIndexFileName);

    std::unique_ptr<TreeSink> sink(new TreeSink());
    sink->part_dir_ = part_dir;
    sink->part_id_ = taken.id;
    sink->dest_ = destination;
    sink->part_ = part_folder;
    sink->part_path_ = part;
    sink->record_ = record;
    sink->index_file_ = index_file;
    sink->size_ = size;
    sink->index_len_ = L;
    sink->mtime_ = mtime;
    sink->checkpoints_on_ = mtime.has_value();
    sink->made_here_ = taken.fresh;
    if (reused) {
        for (auto [s, e] : reused->ranges) sink->received_->insert(s, e);
        sink->synced_ = reused->flushed;
    }
    sink->held_list_ = sink->received_->snapshot();
    std::uint64_t held = 0;
    for (auto [s, e] : sink->held_list_) held += e - s;
    sink->progress_->store(held);

    auto ws = std::make_shared<WriterShared>();
    auto [runs_tx, runs_rx] = chan::make<WriteRun>();
    auto [pool_tx, pool_rx] = chan::make<tree_sink_detail::Buffer>();
    ws->runs = std::move(runs_tx);
    ws->pool = std::move(pool_rx);
    ws->part_path = destination.shown;
    // The user knows a file by its path in the folder, never by the part it is received in.
    ws->failures_named = true;
    sink->ws_ = ws;
    auto [jobs_tx, jobs_rx] = chan::make<WriteRun>();

    auto recv = receive_state(L, size, inside, index_file, reused);
    sink->recv_ = recv;

    std::optional<HashBundle> bundle;
    if (verify) {
        bundle = OST_TRY(start_tree_hashers(size, jobs_rx, pool_tx, jobs_tx, ws));
        auto [res_tx, res_rx] = chan::make<Result<std::string>>(1);
        bundle->result = std::move(res_tx);
        sink->hash_rx_ = std::move(res_rx);
    }
    jobs_rx.reset();
    auto w = spawn_named("ostrand-twrite", [runs_rx, recv, ws, progress = sink->progress_, received = sink->received_,
                                            pool_tx, jobs_tx, bundle = std::move(bundle),
                                            kept = KeptRanges(sink->held_list_), s = sink.get()]() mutable {
        // The sink outlives its writer thread: its drop and its finish join it.
        tree_write_worker(std::move(runs_rx), recv, ws, progress, received, std::move(pool_tx), std::move(jobs_tx),
                          std::move(bundle), std::move(kept),
                          [s](const TreeListing& l) { return s->check_destination(l); });
    });
    if (!w) return fail(std::move(w).error());
    sink->writer_thread_ = std::move(*w);
    sink->own_writer_ = std::make_unique<RunWriter>(ws);
    if (sink->checkpoints_on_) sink->stop_record_.emplace([s = sink.get()] { s->hand_over(); });
    return sink;
}

std::optional<KeptBytes> TreeSink::kept_bytes(const HeldList& ranges, std::uint64_t block,
                                               MonoTime deadline) const {
    SlotCache cache;
    auto read = [&](std::uint64_t pos, std::span<std::uint8_t> dst) {
        return read_tree_payload_range(*recv_, pos, dst, cache);
    };
    auto d = kept_digest(ranges, read, block, deadline);
    if (!d) return std::nullopt;
    return std::move(*d);
}

Result<void> TreeSink::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (!own_writer_) return fail("tree written after the finish began");
    return own_writer_->write(offset, bytes);
}

std::unique_ptr<SinkWriter> TreeSink::writer() { return std::make_unique<RunWriter>(ws_); }

}  // namespace ostrand
