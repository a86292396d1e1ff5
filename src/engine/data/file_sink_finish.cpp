// The file sink's held ranges, checkpoints, finish, commit and drop.

#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/data/delta_plan.hpp"
#include "engine/data/file_sink.hpp"
#include "engine/data/file_sink_core.hpp"
#include "engine/data/part_record.hpp"
#include "engine/data/put_in_place.hpp"
#include "engine/data/resume.hpp"
#include "engine/data/tree_index.hpp"
#include "platform/dirfs.hpp"
#include "platform/file_io.hpp"
#include "platform/state_file.hpp"
#include "platform/time_units.hpp"
#include "proto/hex.hpp"

extern "C" {
#include <blake3.h>
}

namespace ostrand {

using namespace file_sink_detail;

namespace {

// Records are cheap beside the data (a small file on the record thread), and what they do not
// name a restarted receiver gets again: a written byte is named within this. Flushing the part is
// not, so the bytes a record can promise past a machine's crash lag further.
constexpr Duration kCheckpointEvery = 250 * kMs;
constexpr Duration kSyncEvery = 2 * kSec;

struct FinishArgs {
    std::optional<chan::Receiver<Result<std::string>>> digest;
    std::filesystem::path shown_part;
    std::shared_ptr<Core> core;
    std::thread writer;
    bool verify = false;
    bool fsync = false;
};

// Reads the part file back through the handle the sink wrote it with.
FinishOutcome read_back_digest(const File& part, const std::atomic<bool>& stop) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    std::vector<std::uint8_t> buf(65536);
    for (std::uint64_t at = 0;;) {
        if (stop.load()) return FinishOutcome::failed(Error::msg("the receive was dropped"));
        auto n = pread_full(part, buf, at);
        if (!n)
            return FinishOutcome::failed(
                Error::os("cannot read the file back to check it", n.error().os_errno()).retry(Retry::Local));
        if (*n == 0) break;
        blake3_hasher_update(&h, buf.data(), *n);
        at += *n;
    }
    Blake3Digest d;
    blake3_hasher_finalize(&h, d.data(), d.size());
    return FinishOutcome::with_digest(hex_encode(d));
}

FinishOutcome finish_worker(FinishArgs a) {
    Core& c = *a.core;
    if (a.writer.joinable()) a.writer.join();
    c.held.set_finished();
    if (auto e = c.ws->error())
        return FinishOutcome::failed(std::move(*e).context(fmt::format("cannot write {}", a.shown_part.string())).at(a.shown_part.string()));
    if (a.fsync) {
        if (auto r = fsync_fd(c.part.fd()); !r) return FinishOutcome::failed(std::move(r).error().context("fsync failed"));
    }
    if (!a.verify) return FinishOutcome::without_digest();
    if (a.digest) {
        auto d = a.digest->recv();
        if (!d) return FinishOutcome::failed(Error::msg("hash channel closed"));
        if (!*d) return FinishOutcome::failed(std::move(*d).error());
        return FinishOutcome::with_digest(std::move(**d));
    }
    return read_back_digest(c.part, c.stop);
}

}  // namespace

void FileSink::mark_held(std::uint64_t start, std::uint64_t end) { core_->held.insert(start, end); }

std::uint64_t FileSink::held_bytes() const {
    std::uint64_t n = 0;
    for (auto [s, e] : core_->held.snapshot()) n += e - s;
    return n;
}

std::uint64_t FileSink::held_prefix() const {
    std::lock_guard l(core_->held.mutex);
    return core_->held.prefix;
}

void FileSink::checkpoint(MonoTime now) {
    if (!checkpoints_on_) return;
    const Duration elapsed = now >= last_checkpoint_ ? now - last_checkpoint_ : Duration{};
    if (elapsed < kCheckpointEvery) return;
    last_checkpoint_ = now;
    if (now - std::min(now, last_sync_) >= kSyncEvery) {
        last_sync_ = now;
        sync_due_.store(true);
    }
    records_.request();
}

std::optional<KeptBytes> FileSink::kept_bytes(const HeldList& ranges, std::uint64_t block,
                                               MonoTime deadline) const {
    // The bytes the finished part will hold: a run the basis has still to fill is read from there.
    auto read = [this](std::uint64_t pos, std::span<std::uint8_t> dst) -> Result<void> {
        while (!dst.empty()) {
            const Reuse* in = nullptr;
            std::uint64_t len = dst.size();
            for (const Reuse& p : basis_pieces_) {
                if (p.at <= pos && pos < p.at + p.len) in = &p;
                if (p.at <= pos) continue;
                len = std::min(len, p.at - pos);
                break;
            }
            if (in) len = std::min<std::uint64_t>(dst.size(), in->at + in->len - pos);
            const auto piece = dst.first(len);
            OST_TRY(in ? pread_exact(core_->basis->fd(), piece, in->from + (pos - in->at))
                       : pread_exact(core_->part.fd(), piece, pos));
            pos += len;
            dst = dst.subspan(len);
        }
        return {};
    };
    auto d = kept_digest(ranges, read, block, deadline);
    if (!d) return std::nullopt;
    return std::move(*d);
}

void FileSink::stop_checkpoints() {
    checkpoints_on_ = false;
    records_.cancel();
}

void FileSink::give_up() {
    // Without records the drop removes the part file and whatever record a checkpoint wrote.
    if (made_here_) stop_checkpoints();
}

void FileSink::hand_over() {
    (void)write_resume_now();
    handed_over_.store(true);
    let_part_go(core_->part);
}

Result<void> FileSink::write_resume_now(bool sync) {
    if (!size_ || handed_over_.load()) return {};
    if (!still_names(part_path_, part_id_)) return {};
    ByteRanges ranges = core_->held.snapshot();
    {
        std::lock_guard l(core_->pending_mutex);
        for (auto [s, e] : core_->pending) subtract_range(ranges, s, e);
    }
    if (ranges.empty()) {
        (void)remove_record(resume_path_);
        return {};
    }
    // Held ranges only grow, so the flushed ones stay within what is written. Bytes written and
    // not flushed are named apart, for a later run on this boot only: a machine that starts again
    // may have lost them, and kept bytes that prove false cost the whole part.
    std::lock_guard l(synced_mutex_);
    if (sync) {
        OST_TRY(fsync_fd(core_->part.fd()));
        synced_ = ranges;
    }
    ResumeState st;
    st.size = *size_;
    st.mtime = mtime_;
    set_held(st, std::move(ranges), synced_);
    return write_record(resume_path_, write_resume_record(st));
}

Result<void> FileSink::finish(bool verify, bool fsync) {
    if (auto w = std::move(own_writer_)) {
        auto r = w->flush();
        w.reset();
        if (!r) return r;
    }
    core_->ws->runs.send(WriteRun{{}, 0, true});
    FinishArgs args{std::move(digest_rx_), part_.shown, core_, std::move(writer_thread_), verify, fsync};
    digest_rx_.reset();
    flush_folders_ = fsync;
    auto shared_args = std::make_shared<FinishArgs>(std::move(args));
    auto slot = FinishSlot::start("ostrand-finish", [shared_args] { return finish_worker(std::move(*shared_args)); });
    if (!slot) {
        // The writer was told to end above; it is waited for here instead.
        if (shared_args->writer.joinable()) shared_args->writer.join();
        return fail(std::move(slot).error());
    }
    finish_ = std::move(*slot);  // an earlier finish is waited for as its slot goes
    finished_ok_ = false;
    return {};
}

FinishOutcome FileSink::poll_finish() {
    FinishOutcome out = poll_finish_slot(finish_);
    if (out.ready()) finished_ok_ = out.kind != FinishOutcome::Kind::failed;
    return out;
}

Result<void> FileSink::commit(std::optional<std::uint32_t> mode) {
    if (committed_) return {};
    // A failed or unfinished receive must never replace the destination.
    if (!finished_ok_) return failf("{}: the file was not received completely, so it was not kept", part_.shown.string());
    // Part files stay owner-only until here. Like a file any program creates, the new one gets
    // the offered bits less the umask; only permission bits are ever applied.
    std::uint32_t bits = received_mode(mode, 0666);
    if (::fchmod(core_->part.fd(), static_cast<mode_t>(bits)) != 0)
        return fail_os(fmt::format("cannot set the permissions of {}", part_.shown.string()), errno);
    stop_record_.reset();  // a file in place wants no record
    // The file checked is the one put in place: never whatever has the part file's name now.
    if (handed_over_.load()) {
        if (!hold_part(core_->part)) return fail(another_copy_writing(dest_.shown, core_->part));
        handed_over_.store(false);
    }
    auto placed = put_in_place(part_, dest_, part_id_, [&] {
        committed_ = true;
        remove_seed_file(part_path_);
        if (!flush_folders_) {
            // Freeing the record's blocks can wait behind the whole file's writeback (on a file
            // system that discards as it frees): the record thread removes it while the transfer
            // ends, and the drop waits for it.
            records_.retire([this] { (void)remove_record(resume_path_); });
            return;
        }
        records_.end();
        (void)remove_record(resume_path_);
    });
    if (!placed) {
        // Another user's file came to stand at the destination: no later try gets past it, so
        // nothing of this copy stays beside it.
        if (auto refused = refuse_unreplaceable(dest_); !refused) {
            stop_checkpoints();
            return refused;
        }
        return placed;
    }
    if (!flush_folders_) return {};
    const std::filesystem::path folder = dest_.shown.parent_path().empty() ? "." : dest_.shown.parent_path();
    return with_context(sync_file(*dest_.dir), fmt::format("cannot flush the folder {}", folder.string()));
}

FileSink::~FileSink() {
    records_.end();
    if (!core_) return;
    core_->held.set_finished();
    if (!committed_) {
        core_->stop.store(true);
        if (auto w = std::move(own_writer_)) (void)w->flush();
        if (writer_thread_.joinable()) {
            core_->ws->runs.send(WriteRun{{}, 0, true});
            writer_thread_.join();
        }
        // Judged where a stop signal cannot end the process halfway: a failure that reaches here
        // just as Ctrl-C comes must still leave the record, or leave the part to the stop's own.
        auto settle = [this] {
            // A newer try of the copy that took the part file over or put it in place owns the
            // names beside it now: no record for a file already in place, and nothing of its removed.
            bool keep = (handed_over_.load() && !hold_part(core_->part)) || !still_names(part_path_, part_id_);
            handed_over_.store(false);
            if (!keep && checkpoints_on_) keep = write_resume_now().has_value() && core_->progress->load() != 0;
            if (!keep) {
                remove_quietly(part_path_);
                (void)remove_record(resume_path_);
                remove_seed_file(part_path_);
            }
        };
        if (stop_record_) stop_record_->end_with(settle);
        else settle();
    }
    stop_record_.reset();
    // A finish still running sees the stop flag and ends early.
    if (writer_thread_.joinable()) writer_thread_.join();
    finish_.reset();
}

}  // namespace ostrand
