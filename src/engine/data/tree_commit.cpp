// Resume records, finish and commit of the tree sink, and placing finished files.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/data/part_file.hpp"
#include "engine/data/part_record.hpp"
#include "engine/data/tree_sink.hpp"
#include "engine/data/tree_sink_core.hpp"
#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/state_file.hpp"
#include "platform/time_units.hpp"
#include "proto/hex.hpp"

namespace ostrand {

using namespace tree_sink_detail;

namespace {

// As a file's: records cheap and often, flushes of the written files seldom.
constexpr Duration kRecordEvery = 250 * kMs;
constexpr Duration kFlushEvery = 2 * kSec;

struct FinishInputs {
    std::optional<chan::Receiver<Result<std::string>>> hash_rx;
    std::shared_ptr<HeldRanges> received;
    std::shared_ptr<WriterShared> ws;
    std::shared_ptr<TreeRecvState> recv;
    std::thread writer;
    bool verify = false;
    bool fsync = false;
};

Result<FinishOutcome> tree_finish_worker(FinishInputs& in) {
    if (in.writer.joinable()) in.writer.join();
    in.received->set_finished();
    if (in.ws->error()) return fail(in.ws->writer_error());
    if (in.fsync) {
        if (auto l = in.recv->current()) {
            SlotCache cache;
            for (const auto& s : l->slots) {
                if (s.size == 0) continue;
                OST_TRY(open_tree_file(l->roots[s.root], s.path, false, cache));
                OST_TRY_CTX(sync_file(cache.file), "fsync failed");
            }
        }
    }
    if (in.verify && in.hash_rx) {
        auto msg = in.hash_rx->recv();
        in.hash_rx.reset();
        if (!msg) return fail("hash channel closed");
        if (!*msg) return std::unexpected(std::move(*msg).error());
        return FinishOutcome::with_digest(std::move(**msg));
    }
    return FinishOutcome::without_digest();
}

// Renames, or across file systems copies to a temporary beside the target, flushes it and renames
// it over: the target always holds the old or the new content in full.
Result<void> move_at(const File& sdir, const std::string& sname, const File& ddir, const std::string& dname,
                     const std::filesystem::path& spath, const std::filesystem::path& dpath) {
    auto moved = rename_at(sdir, sname, ddir, dname);
    if (moved) return {};
    int e = moved.error().os_errno();
    auto cannot = [&](int err) {
        return fail_os(fmt::format("cannot move {} to {}", spath.string(), dpath.string()), err, Retry::Local);
    };
    if (e != EXDEV) return cannot(e);
    int in = ::openat(sdir.fd(), sname.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return cannot(errno);
    File src(in);
    std::array<std::uint8_t, 8> rnd{};
    random_bytes(rnd);
    const std::string tmp = move_temp_name(dname, hex_encode(rnd));
    struct stat ss {};
    if (::fstat(src.fd(), &ss) != 0) return cannot(errno);
    // The copy gets the bits the file was given; it is written through this handle whatever they are.
    int out = ::openat(ddir.fd(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ss.st_mode & 0777);
    if (out < 0) return cannot(errno);
    File dst(out);
    auto copy = [&]() -> Result<void> {
        std::vector<std::uint8_t> buf(1 << 20);
        for (;;) {
            auto n = OST_TRY(read_full(src, buf));
            if (n == 0) break;
            OST_TRY(write_all(dst, std::span(buf).first(n)));
        }
        OST_TRY(sync_file(dst));
        return rename_at(ddir, tmp, ddir, dname);
    };
    if (auto r = copy(); !r) {
        ::unlinkat(ddir.fd(), tmp.c_str(), 0);
        return std::unexpected(std::move(r).error().context(
            fmt::format("cannot move {} to {}", spath.string(), dpath.string()), Retry::Local));
    }
    if (::unlinkat(sdir.fd(), sname.c_str(), 0) != 0) return std::unexpected(Error::os(errno));
    return {};
}

Result<File> open_parent(const std::filesystem::path& p) {
    auto parent = p.parent_path();
    int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::os(errno));
    return File(fd);
}

struct Hold {
    File root;
    std::filesystem::path path;
};

Error cannot_set_mode(const std::filesystem::path& p, int err) {
    return Error::os(err).context(fmt::format("cannot set the permissions of {}", p.string()), Retry::Local);
}

// Gives each received file of the tree below `root` its own bits; a link there is never followed.
Result<void> apply_file_modes(const File& root, const std::filesystem::path& shown, const TreeListing& l) {
    for (const auto& s : l.slots) {
        File f = OST_TRY(open_file_below(root, s.path, OpenFor::reading));
        if (::fchmod(f.fd(), static_cast<mode_t>(received_mode(s.mode, 0666))) != 0)
            return std::unexpected(cannot_set_mode(shown / s.path, errno));
    }
    return {};
}

// Gives each received folder below `root` its own bits once all it holds is in, the deepest first:
// a folder its owner may not write (0500) is no longer written into, nor passed through on the way.
Result<void> apply_folder_modes(const File& root, const std::filesystem::path& shown, const TreeListing& l) {
    std::vector<const FolderRec*> order;
    for (const auto& f : l.folders) order.push_back(&f);
    auto depth = [](const FolderRec* f) { return std::distance(f->path.begin(), f->path.end()); };
    std::stable_sort(order.begin(), order.end(), [&](auto* a, auto* b) { return depth(a) > depth(b); });
    for (const FolderRec* f : order) {
        File d = OST_TRY(open_dirs_beneath(root, f->path, false));
        if (::fchmod(d.fd(), static_cast<mode_t>(received_mode(f->mode, 0777))) != 0)
            return std::unexpected(cannot_set_mode(shown / f->path, errno));
    }
    return {};
}

// A folder the merge makes is the owner's alone while it fills, and gets its own bits (those it was
// sent with in `modes`, else a new folder's) once its contents are in.
Result<void> merge_at(const File& sdir, const std::filesystem::path& spath, const File& ddir,
                      const std::filesystem::path& dpath, const std::filesystem::path& rel, Hold* hold, bool flush,
                      const FolderModes* modes) {
    auto names = OST_TRY(list_dir_fd(sdir));
    bool moved = false;
    for (const auto& name : names) {
        if (is_own_name(name)) continue;
        struct stat ss {};
        if (::fstatat(sdir.fd(), name.c_str(), &ss, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(Error::os(errno));
        struct stat ds {};
        bool d_exists = ::fstatat(ddir.fd(), name.c_str(), &ds, AT_SYMLINK_NOFOLLOW) == 0;
        if (S_ISDIR(ss.st_mode)) {
            File sub = OST_TRY(open_dir_at(sdir, name));
            if (d_exists && S_ISLNK(ds.st_mode)) {
                // A link in the destination is a clash: never merge through it.
                if (!hold) return std::unexpected(link_in_destination(dpath / name));
                File hd = OST_TRY(open_dirs_beneath(hold->root, rel / name, true));
                OST_TRY(merge_at(sub, spath / name, hd, hold->path / rel / name, rel / name, nullptr, flush, nullptr));
                continue;
            }
            bool made = false;
            if (!d_exists) {
                made = ::mkdirat(ddir.fd(), name.c_str(), 0700) == 0;
                if (!made && errno != EEXIST) return std::unexpected(Error::os(errno));
                moved = true;
            }
            File dd = OST_TRY(open_dir_at(ddir, name));
            OST_TRY(merge_at(sub, spath / name, dd, dpath / name, rel / name, hold, flush, modes));
            if (made) {
                std::optional<std::uint32_t> sent;
                if (modes)
                    if (auto m = modes->find(rel / name); m != modes->end()) sent = m->second;
                if (::fchmod(dd.fd(), static_cast<mode_t>(received_mode(sent, 0777))) != 0)
                    return std::unexpected(cannot_set_mode(dpath / name, errno));
            }
            continue;
        }
        if (hold && d_exists) {
            File hd = OST_TRY(open_dirs_beneath(hold->root, rel, true));
            OST_TRY(move_at(sdir, name, hd, name, spath / name, hold->path / rel / name));
            if (flush) OST_TRY_CTX(sync_file(hd), fmt::format("cannot flush the folder {}", (hold->path / rel).string()));
            continue;
        }
        OST_TRY(move_at(sdir, name, ddir, name, spath / name, dpath / name));
        moved = true;
    }
    if (flush && moved) OST_TRY_CTX(sync_file(ddir), fmt::format("cannot flush the folder {}", dpath.string()));
    return {};
}

// The two clashes of a name with what the destination already holds, worded alike wherever a
// folder's names meet it; final, as no new try changes what is on this disk.
Error folder_onto_file(const std::filesystem::path& at) {
    return Error::final_refusal(fmt::format("{} is not a directory; a folder cannot be copied onto a file", at.string()))
        .retry(Retry::LocalFinal)
        .at(at.string());
}

Error file_onto_folder(const std::filesystem::path& at) {
    return Error::final_refusal(fmt::format("{} is a directory; a file cannot be copied onto a folder", at.string()))
        .retry(Retry::LocalFinal)
        .at(at.string());
}

}  // namespace

Result<void> check_top_names(const File& src, const File& dst, const std::filesystem::path& dst_shown) {
    auto names = OST_TRY(list_dir_fd(src));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (is_own_name(name)) continue;
        struct stat ss {};
        if (::fstatat(src.fd(), name.c_str(), &ss, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(Error::os(errno));
        struct stat ds {};
        if (::fstatat(dst.fd(), name.c_str(), &ds, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return fail_os(fmt::format("cannot use {}", (dst_shown / name).string()), errno, Retry::Local);
        }
        const auto at = dst_shown / name;
        if (S_ISDIR(ss.st_mode) && S_ISLNK(ds.st_mode)) return std::unexpected(link_in_destination(at));
        if (S_ISDIR(ss.st_mode) && !S_ISDIR(ds.st_mode)) return fail(folder_onto_file(at));
        if (!S_ISDIR(ss.st_mode) && S_ISDIR(ds.st_mode)) return fail(file_onto_folder(at));
    }
    return {};
}

Result<void> move_into_place(const std::filesystem::path& src, const std::filesystem::path& dst) {
    File sdir = OST_TRY(open_parent(src));
    File ddir = OST_TRY(open_parent(dst));
    return move_at(sdir, src.filename().string(), ddir, dst.filename().string(), src, dst);
}

Result<void> move_into_place(const File& sdir, const std::string& sname, const File& ddir, const std::string& dname,
                             const std::filesystem::path& spath, const std::filesystem::path& dpath) {
    return move_at(sdir, sname, ddir, dname, spath, dpath);
}

namespace {

Result<std::optional<Hold>> open_hold(const std::optional<std::filesystem::path>& hold) {
    if (!hold) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(*hold, ec);
    if (ec) return std::unexpected(Error::os(ec.value()));
    return Hold{OST_TRY(open_dir(*hold)), *hold};
}

// The folder at `dst` to merge into: opened without following a link there when `dst` refuses
// one, else as the user named it. Nothing there: none.
Result<std::optional<File>> open_merge_target(const Place& dst) {
    const int nofollow = dst.refuse_link ? O_NOFOLLOW : 0;
    const int fd = ::openat(dst.dir->fd(), dst.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
    if (fd >= 0) return std::optional<File>(File(fd));
    const int e = errno;
    if (e == ENOENT) return std::optional<File>();
    OST_TRY(refuse_link_at(dst));
    return fail_os(fmt::format("cannot merge into {}", dst.shown.string()), e, Retry::Local);
}

// The names of a received index by the folder they sit in (the top's is empty), each marked a
// folder or a file: every folder a path passes through is one.
using IndexNames = std::map<std::filesystem::path, std::map<std::string, bool>>;

IndexNames index_names(const TreeListing& l) {
    IndexNames below;
    auto add = [&](const std::filesystem::path& p, bool folder) {
        std::filesystem::path rel;
        for (auto c = p.begin(); c != p.end(); ++c) {
            const bool last = std::next(c) == p.end();
            below[rel][c->native()] |= folder || !last;
            rel /= *c;
        }
    };
    for (const auto& f : l.folders) add(f.path, true);
    for (const auto& s : l.slots) add(s.path, false);
    return below;
}

// What the merge would meet below `dir` (reached through held folders, no link followed): the
// clashes merge_at would find only after files moved. With a hold folder, a file onto a folder
// and a folder onto a link go there instead, so they are no clash.
Result<void> check_index_names_at(const IndexNames& below, const std::filesystem::path& rel, const File& dir,
                                  const std::filesystem::path& shown, bool held_aside) {
    auto names = below.find(rel);
    if (names == below.end()) return {};
    for (const auto& [name, folder] : names->second) {
        const auto at = shown / name;
        struct stat ds {};
        if (::fstatat(dir.fd(), name.c_str(), &ds, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return fail_os(fmt::format("cannot use {}", at.string()), errno, Retry::Local);
        }
        if (!folder) {
            if (S_ISDIR(ds.st_mode) && !held_aside) return fail(file_onto_folder(at));
            // Another user's entry in a shared folder (a file, a link) that this user may not
            // replace is said now, as for a single file, not as the placing's bare refusal.
            if (!S_ISDIR(ds.st_mode)) OST_TRY(refuse_unreplaceable(Place::borrowed(dir, name, at)));
            continue;
        }
        if (S_ISLNK(ds.st_mode)) {
            if (held_aside) continue;
            return fail(link_in_destination(at).retry(Retry::LocalFinal).at(at.string()));
        }
        if (!S_ISDIR(ds.st_mode)) return fail(folder_onto_file(at));
        File sub = OST_TRY_CTX(open_dir_at(dir, name), fmt::format("cannot use {}", at.string()), Retry::Local);
        OST_TRY(check_index_names_at(below, rel / name, sub, at, held_aside));
    }
    return {};
}

}  // namespace

Result<void> TreeSink::check_destination(const TreeListing& l) const {
    auto dst = OST_TRY(open_merge_target(dest_));
    if (!dst) return {};  // renamed onto a missing destination: nothing there to meet
    return check_index_names_at(index_names(l), {}, *dst, dest_.shown, hold_.has_value());
}

Result<void> merge_tree_into(const File& src, const std::filesystem::path& src_shown, const File& dst,
                             const std::filesystem::path& dst_shown,
                             const std::optional<std::filesystem::path>& hold, bool flush,
                             const FolderModes* modes) {
    auto h = OST_TRY(open_hold(hold));
    return merge_at(src, src_shown, dst, dst_shown, {}, h ? &*h : nullptr, flush, modes);
}

void TreeSink::checkpoint(MonoTime now) {
    if (!checkpoints_on_) return;
    const Duration elapsed = now > last_checkpoint_ ? now - last_checkpoint_ : Duration{};
    if (elapsed < kRecordEvery) return;
    last_checkpoint_ = now;
    if (now - std::min(now, last_sync_) >= kFlushEvery) {
        last_sync_ = now;
        sync_due_.store(true);
    }
    records_.request();
}

void TreeSink::stop_checkpoints() {
    checkpoints_on_ = false;
    records_.cancel();
}

Result<void> TreeSink::write_tree_resume(bool sync) {
    // The ranges first, then the files written so far: every range in the snapshot was written
    // before its slot was marked, so flushing the marked slots puts the whole snapshot on disk.
    std::lock_guard records(record_mutex_);
    if (handed_over_.load() || !still_names(part_path_, part_id_)) return {};
    ByteRanges snap = received_->snapshot();
    if (snap.empty()) {
        (void)remove_record(record_);
        return {};
    }
    std::set<std::size_t> dirty = sync ? recv_->take_dirty() : std::set<std::size_t>{};
    if (auto l = recv_->current(); l && sync) {
        for (std::size_t i : dirty) {
            const FileSlot& s = l->slots[i];
            SlotCache cache;
            auto flushed = open_tree_file(l->roots[s.root], s.path, false, cache);
            if (flushed) flushed = sync_file(cache.file);
            if (!flushed) {
                recv_->mark_dirty(dirty);
                return std::unexpected(std::move(flushed).error().context(
                    fmt::format("cannot flush {}", (l->roots[s.root] / s.path).string())));
            }
        }
    }
    if (sync) synced_ = snap;
    ResumeState st{.size = size_, .mtime = mtime_, .index_len = index_len_};
    set_held(st, std::move(snap), synced_);
    return write_record(record_, write_resume_record(st));
}

void TreeSink::give_up() {
    // Without records the drop removes the part folder and whatever record a checkpoint wrote.
    if (made_here_) stop_checkpoints();
}

void TreeSink::hand_over() {
    (void)write_tree_resume();
    handed_over_.store(true);
    let_part_go(*part_dir_);
}

Result<void> TreeSink::finish(bool verify, bool fsync) {
    if (own_writer_) {
        auto w = std::move(own_writer_);
        OST_TRY(w->flush());
    }
    ws_->runs.send(WriteRun{{}, 0, true});
    auto in = std::make_shared<FinishInputs>();
    in->hash_rx = std::move(hash_rx_);
    hash_rx_.reset();
    in->received = received_;
    in->ws = ws_;
    in->recv = recv_;
    in->writer = std::move(writer_thread_);
    in->verify = verify;
    in->fsync = fsync;
    flush_folders_ = fsync;
    auto slot = FinishSlot::start("ostrand-tfinish", [in] {
        auto r = tree_finish_worker(*in);
        return r ? std::move(*r) : FinishOutcome::failed(std::move(r).error());
    });
    if (!slot) {
        // The writer was told to end above; it is waited for here instead.
        if (in->writer.joinable()) in->writer.join();
        return fail(std::move(slot).error());
    }
    finish_ = std::move(*slot);  // an earlier finish is waited for as its slot goes
    return {};
}

FinishOutcome TreeSink::poll_finish() {
    FinishOutcome out = poll_finish_slot(finish_);
    if (out.ready())
        finished_ok_ = out.kind == FinishOutcome::Kind::digest || out.kind == FinishOutcome::Kind::no_digest;
    return out;
}

Result<void> TreeSink::commit(std::optional<std::uint32_t> mode) {
    if (committed_) return {};
    // A failed or unfinished receive must never reach the destination.
    if (!finished_ok_) return failf("{}: the folder was not received completely, so it was not kept", part_.shown.string());
    stop_record_.reset();  // no record may be written once files move
    records_.end();
    // The folder checked is the one put in place: never whatever has the part folder's name now.
    if (handed_over_.load()) {
        if (!hold_part(*part_dir_)) return fail(another_copy_writing(dest_.shown, *part_dir_));
        handed_over_.store(false);
    }
    if (!still_names(part_path_, part_id_))
        return failf("{} was replaced while the folder arrived, so it was not kept", part_.shown.string());
    if (top_names_in_folder_) {
        auto into = OST_TRY(open_merge_target(dest_));
        if (!into) return failf("{} was removed while the files arrived", dest_.shown.string());
        File staged = OST_TRY(open_dir_at(*part_dir_, "."));
        OST_TRY(check_top_names(staged, *into, dest_.shown));
    }
    // What the index meets is looked at again just before anything moves: a folder below swapped
    // for a link since the index arrived is refused with nothing placed, not halfway through.
    if (const auto l = recv_->current()) OST_TRY(check_destination(*l));
    remove_quietly(index_file_);
    (void)remove_record(record_);
    // From here files move out of the part folder; a later resume could write over them.
    moving_started_ = true;
    checkpoints_on_ = false;
    File src = OST_TRY(open_dir_at(*part_dir_, "."));
    // The files get their own bits (less the umask) while the part folder still keeps them to
    // its owner; the folders theirs once all they hold is in.
    const auto listing = recv_->current();
    if (listing) OST_TRY(apply_file_modes(src, part_.shown, *listing));
    // Through the folders opened when the sink was: a folder on the way swapped for a link since
    // then leads nowhere, and a link at the destination itself is refused where it must be.
    auto dst = OST_TRY(open_merge_target(dest_));
    if (!dst) {
        auto where = [&] { return fmt::format("cannot rename {} to {}", part_.shown.string(), dest_.shown.string()); };
        if (dest_.name == ".") return fail(Error::msg("rename destination has no name").context(where()));
        if (auto r = rename_noreplace_at(*part_.dir, part_.name, *dest_.dir, dest_.name); !r)
            return std::unexpected(std::move(r).error().context(where()));
        committed_ = true;
        // Whatever renamed over the destination since is not what was checked.
        if (!still_names(dest_.path(), part_id_))
            return failf("{} was replaced as it was put in place", dest_.shown.string());
        // The part folder was made owner-only; in place, it gets the offered bits last.
        if (listing) OST_TRY(apply_folder_modes(src, dest_.shown, *listing));
        if (::fchmod(src.fd(), static_cast<mode_t>(received_mode(mode, 0777))) != 0)
            return std::unexpected(cannot_set_mode(dest_.shown, errno));
    } else {
        FolderModes modes;
        if (listing)
            for (const auto& f : listing->folders) modes.emplace(f.path, f.mode);
        OST_TRY(merge_tree_into(src, part_.shown, *dst, dest_.shown, hold_, flush_folders_, &modes));
        if (still_names(part_path_, part_id_)) remove_tree_at(*part_.dir, part_.name);
    }
    committed_ = true;
    if (!flush_folders_) return {};
    auto flush = [](const Place& p) {
        const auto folder = p.name == "." || p.shown.parent_path().empty() ? p.shown : p.shown.parent_path();
        return with_context(sync_file(*p.dir), fmt::format("cannot flush the folder {}", folder.string()));
    };
    OST_TRY(flush(dest_));
    return flush(part_);
}

TreeSink::~TreeSink() {
    records_.end();
    if (!ws_) return;
    // A finish still running stops at its next look at the error and is joined below.
    if (!committed_ && finish_) ws_->set_error(Error::msg("the receive was dropped"));
    if (!committed_) {
        if (auto w = std::move(own_writer_)) (void)w->flush();
        if (writer_thread_.joinable()) {
            ws_->runs.send(WriteRun{{}, 0, true});
            writer_thread_.join();
        }
        // Judged where a stop signal cannot end the process halfway, as a file's sink does.
        auto settle = [this] {
            // A newer try of the copy that took the part folder over or put it in place owns the
            // names beside it now: no record for a folder already in place, and nothing of its removed.
            bool keep = (handed_over_.load() && !hold_part(*part_dir_)) || !still_names(part_path_, part_id_);
            handed_over_.store(false);
            if (!keep && checkpoints_on_ && !moving_started_)
                keep = write_tree_resume().has_value() && progress_->load() != 0;
            if (!keep) {
                remove_tree_at(*part_.dir, part_.name);
                (void)remove_record(record_);
            }
        };
        if (stop_record_) stop_record_->end_with(settle);
        else settle();
    }
    stop_record_.reset();
    received_->set_finished();
    finish_.reset();
}

}  // namespace ostrand
