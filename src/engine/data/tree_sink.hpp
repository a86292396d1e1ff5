#pragma once
// The sink of a folder: the packed payload is written into a hidden part folder by one tree
// writer thread, hashed on four threads while it arrives (what an earlier try left is read back
// at the end), resumed from a record beside the part folder, and committed by a rename onto a missing destination or a merge into an existing one.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/data/file_sink.hpp"
#include "engine/data/finish_slot.hpp"
#include "engine/data/payload.hpp"
#include "engine/data/place.hpp"
#include "engine/data/record_thread.hpp"
#include "engine/transport/sink.hpp"
#include "platform/stop_signals.hpp"
#include "platform/time_units.hpp"
#include "proto/json.hpp"
#include "proto/own_names.hpp"

namespace ostrand {

class TreeSink final : public Sink {
public:
    ~TreeSink() override;

    Result<void> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    std::unique_ptr<SinkWriter> writer() override;
    std::uint64_t progress() const override { return progress_->load(); }
    ProgressCounter progress_counter() const override { return progress_; }
    HeldList held_ranges() const override { return held_list_; }
    std::optional<KeptBytes> kept_bytes(const HeldList& ranges, std::uint64_t block,
                                        MonoTime deadline) const override;
    void mark_held(std::uint64_t, std::uint64_t) override {}
    std::uint64_t held_bytes() const override { return progress_->load(); }
    std::uint64_t held_prefix() const override { return 0; }
    void checkpoint(MonoTime now) override;
    void stop_checkpoints() override;
    std::optional<std::uint64_t> hashed_bytes() const override { return std::nullopt; }
    Result<void> finish(bool verify, bool fsync) override;
    FinishOutcome poll_finish() override;
    // On a rename onto a missing destination the folder gets `mode`'s permission bits (0777
    // without one) less the umask; received files keep the modes they were created with, and a
    // folder merged into keeps its own.
    Result<void> commit(std::optional<std::uint32_t> mode) override;
    std::string name() const override { return dest_.shown.string(); }
    void give_up() override;

    // Writes the folder's resume record (after flushing the files written since the last one);
    // none once the part folder's name reaches another folder or nothing.
    // With `sync` the files written since the last flush are flushed first, so the record
    // promises its bytes past a machine's crash; without, only past this process's end.
    Result<void> write_tree_resume(bool sync = true);
    // A stop: the record is written and the part folder let go, so that the next try, which may
    // start while this process still waits for its lanes, takes it over.
    void hand_over();
    void set_hold_folder(std::optional<std::filesystem::path> h) { hold_ = std::move(h); }
    // A set of several named sources whose destination is the folder they go into: the commit
    // places each top name there, and refuses a clash no copy of that name alone would make
    // before anything moves.
    void place_top_names_in_folder() { top_names_in_folder_ = true; }
    const std::filesystem::path& part_folder() const { return part_.shown; }

private:
    // The names the received index lists, against what the destination holds already: a folder
    // onto a file, a file onto a folder or a folder onto a link, which the commit would meet only
    // after files moved, is refused as soon as the index is read.
    Result<void> check_destination(const TreeListing& listing) const;

    friend Result<std::unique_ptr<TreeSink>> open_tree_sink(const Place&, const Place&, std::uint64_t, std::uint64_t,
                                                            bool, std::optional<std::int64_t>, bool);
    TreeSink() = default;

    // The part folder, held for this run; everything inside is reached through it. First, so that
    // it is closed last.
    std::shared_ptr<const File> part_dir_;
    std::optional<std::int64_t> mtime_;
    std::optional<chan::Receiver<Result<std::string>>> hash_rx_;
    Place dest_, part_;
    // The part folder and its record, reached through the part folder's parent's descriptor, and
    // its index, through its own.
    std::filesystem::path part_path_, record_, index_file_;
    FileMeta part_id_;  // the part folder as made: the names beside it are ours while they reach it
    HeldList held_list_;
    std::optional<std::filesystem::path> hold_;
    std::unique_ptr<RunWriter> own_writer_;
    std::shared_ptr<TreeRecvState> recv_;
    std::shared_ptr<WriterShared> ws_;
    ProgressCounter progress_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<HeldRanges> received_ = std::make_shared<HeldRanges>();
    std::uint64_t size_ = 0, index_len_ = 0;
    MonoTime last_checkpoint_;
    std::thread writer_thread_;
    std::unique_ptr<FinishSlot> finish_;
    bool checkpoints_on_ = false;
    bool made_here_ = false;  // this run made the part folder; an earlier run's was taken over otherwise
    bool committed_ = false;
    bool finished_ok_ = false;
    bool moving_started_ = false;  // a commit began moving files: resume is over for good
    bool flush_folders_ = false;   // --fsync: the commit flushes the folders it changed
    bool top_names_in_folder_ = false;
    std::atomic<bool> handed_over_{false};  // hand_over let the part folder go
    // One record at a time: a record's files are those marked since the last one began, so a
    // second one written meanwhile would claim bytes the first is still flushing.
    std::mutex record_mutex_;
    MonoTime last_sync_;
    std::atomic<bool> sync_due_{true};
    ByteRanges synced_;  // held when the files were last flushed (under record_mutex_)
    RecordThread records_{[this] { (void)write_tree_resume(sync_due_.exchange(false)); }};
    // A stop signal ends the process before this sink is dropped: the record is written then.
    std::optional<StopWork> stop_record_;
};

// Opens the sink of one folder offer, writing into `part_folder` (reused from its record when
// `resume` allows and the record matches).
Result<std::unique_ptr<TreeSink>> open_tree_sink(const Place& destination, const Place& part_folder,
                                                 std::uint64_t size, std::uint64_t index_len, bool verify,
                                                 std::optional<std::int64_t> mtime, bool resume);
// The same for paths the user named (their folders reached with links followed; the part
// folder's parent is created when missing).
Result<std::unique_ptr<TreeSink>> open_tree_sink(const std::filesystem::path& destination,
                                                 const std::filesystem::path& part_folder, std::uint64_t size,
                                                 std::uint64_t index_len, bool verify,
                                                 std::optional<std::int64_t> mtime, bool resume);

// The bits each received folder was sent with, by its path in the tree.
using FolderModes = std::map<std::filesystem::path, std::uint32_t>;

// Moves every file of folder `src` into folder `dst` (creating folders as needed; `src_shown` and
// `dst_shown` name them in messages); a file whose path exists in `dst` goes to the same path
// under `hold` when given. Names reserved for this program are never moved, and a link in the
// destination is never descended through: what goes below it is held, or without `hold` the merge
// is refused (link_in_destination). A folder it makes gets its bits from `modes` when listed there.
// With `flush`, every folder that received a file is flushed to disk.
Result<void> merge_tree_into(const File& src, const std::filesystem::path& src_shown, const File& dst,
                             const std::filesystem::path& dst_shown,
                             const std::optional<std::filesystem::path>& hold, bool flush = false,
                             const FolderModes* modes = nullptr);

// The entries of folder `src` about to be placed in folder `dst` (`dst_shown` in messages): a
// folder onto anything but a folder ("... is not a directory; a folder cannot be copied onto a
// file"), or a file onto a folder ("... is a directory; a file cannot be copied onto a folder"), is a
// final refusal; a folder onto a link is link_in_destination.
Result<void> check_top_names(const File& src, const File& dst, const std::filesystem::path& dst_shown);

// Puts file `src` onto `dst`, replacing what is there atomically; never deletes `dst` first.
Result<void> move_into_place(const std::filesystem::path& src, const std::filesystem::path& dst);
// The same for file `sname` of folder `sdir` onto `dname` of `ddir` (neither name followed when it
// is a link); `spath` and `dpath` name the two in messages.
Result<void> move_into_place(const File& sdir, const std::string& sname, const File& ddir, const std::string& dname,
                             const std::filesystem::path& spath, const std::filesystem::path& dpath);

}  // namespace ostrand
