#pragma once
// The sink of one file: receiving threads gather blocks into 1 MiB runs, one disk writer writes
// them into the part file beside the destination, four hashing threads hash the written runs as
// BLAKE3 subtrees, and at the end what the part kept from an earlier try and the gaps are read
// back for the digest. Resume records
// are rewritten at checkpoints by a thread of their own; commit renames the part file onto the
// destination.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "engine/data/delta_plan.hpp"
#include "engine/data/finish_slot.hpp"
#include "engine/data/part_file.hpp"
#include "engine/data/place.hpp"
#include "engine/data/record_thread.hpp"
#include "engine/data/treehash.hpp"
#include "engine/transport/channel.hpp"
#include "engine/transport/sink.hpp"
#include "platform/fs.hpp"
#include "platform/stop_signals.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

inline constexpr std::size_t kRunBufferBytes = 1 << 20;
// Runs on their way to the disk beside those the writers hold: enough to keep the disk writer
// busy. A deeper queue only lets the receivers run further ahead of a disk they cannot outpace
// anyway, while every buffer in it falls out of the cache before the writer and the hashers read
// it again (on loopback with 8 lanes, 264 buffers in all cost twice the time and 2.5 times the
// receiver's CPU of 32).
inline constexpr std::uint64_t kRunWorkingSet = 16;
// The fewest run buffers a sink may make: with up to 8 writers the limit stays here.
inline constexpr std::uint64_t kRunBufferFloor = 32;

// A run of contiguous bytes at `offset`; `end` marks the end of the run channel.
struct WriteRun {
    std::vector<std::uint8_t> buf;
    std::uint64_t offset = 0;
    bool end = false;
};

// State shared by a sink, its writers and its disk writer thread.
struct WriterShared {
    chan::Sender<WriteRun> runs;
    chan::Receiver<std::vector<std::uint8_t>> pool;
    std::filesystem::path part_path;
    // The failures stored name what failed themselves (a folder's files), so part_path is not told.
    bool failures_named = false;
    std::atomic<std::uint64_t> buffers_made{0};
    std::atomic<std::uint64_t> writers{0};  // RunWriters alive on this state
    std::mutex error_mutex;
    std::optional<Error> failure;  // the latest failure of a background thread

    // Every writer may hold a forward and a back-fill run while it waits for a buffer, so there
    // are always buffers beyond two per writer: otherwise writers that each hold two wait on one
    // another for good.
    std::uint64_t buffer_limit() const;
    void set_error(Error e);
    std::optional<Error> error();
    // The part path, ": " and the stored failure (the failure alone when it names what failed),
    // else "writer stopped".
    Error writer_error();
};

// The bytes held: [0, prefix) plus the map's ranges beyond it.
struct HeldRanges {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t prefix = 0;
    std::map<std::uint64_t, std::uint64_t> ranges;
    bool finished = false;

    // Caller holds the mutex.
    void insert_locked(std::uint64_t a, std::uint64_t b);
    void insert(std::uint64_t a, std::uint64_t b);
    void set_finished();
    ByteRanges snapshot();
};

// The per-thread writer of the file and tree sinks: a forward run and a back-fill run.
class RunWriter final : public SinkWriter {
public:
    explicit RunWriter(std::shared_ptr<WriterShared> shared);
    RunWriter(const RunWriter&) = delete;
    RunWriter& operator=(const RunWriter&) = delete;
    ~RunWriter() override;
    Result<void> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    Result<void> flush() override;

private:
    std::shared_ptr<WriterShared> shared_;
    std::optional<WriteRun> forward_;
    std::optional<WriteRun> backfill_;
};

namespace file_sink_detail {
struct Core;
}  // namespace file_sink_detail

class FileSink final : public Sink {
public:
    ~FileSink() override;

    Result<void> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    std::unique_ptr<SinkWriter> writer() override;
    std::uint64_t progress() const override;
    ProgressCounter progress_counter() const override;
    HeldList held_ranges() const override { return held_list_; }
    std::optional<KeptBytes> kept_bytes(const HeldList& ranges, std::uint64_t block,
                                        MonoTime deadline) const override;
    void mark_held(std::uint64_t start, std::uint64_t end) override;
    std::uint64_t held_bytes() const override;
    std::uint64_t held_prefix() const override;
    void checkpoint(MonoTime now) override;
    // No record after this one; a record already being written still completes.
    void stop_checkpoints() override;
    std::optional<std::uint64_t> hashed_bytes() const override;
    Result<void> finish(bool verify, bool fsync) override;
    FinishOutcome poll_finish() override;
    Result<void> commit(std::optional<std::uint32_t> mode) override;
    std::string name() const override { return dest_.shown.string(); }
    void give_up() override;

    // Writes the resume record from the current held ranges, flushing the part file first with
    // `sync` (the record's written bytes outlive this process without it, its flushed ones the
    // machine); none once the part file's name reaches another file or nothing.
    Result<void> write_resume_now(bool sync = true);
    // A stop: the record is written and the part file let go, so that the next try, which may
    // start while this process still waits for its lanes, takes it over.
    void hand_over();
    const std::filesystem::path& part_path() const { return part_.shown; }
    // Run buffers allocated so far (never above the limit).
    std::uint64_t run_buffers_made() const;

private:
    friend Result<std::unique_ptr<FileSink>> open_receive_writer(const Place&, std::optional<std::uint64_t>, bool,
                                                                 std::optional<std::int64_t>, bool);
    FileSink() = default;

    std::optional<std::uint64_t> size_;
    std::optional<std::int64_t> mtime_;
    Place dest_;
    Place part_;
    std::filesystem::path part_path_;    // the part file, reached through the folder's descriptor
    std::filesystem::path resume_path_;  // its record, the same way
    FileMeta part_id_;                   // the part file as opened: its names are ours while they reach it
    HeldList held_list_;
    std::vector<Reuse> basis_pieces_;  // held ranges the basis fills after the opening, ascending
    std::unique_ptr<RunWriter> own_writer_;
    std::shared_ptr<file_sink_detail::Core> core_;
    std::optional<chan::Receiver<Result<std::string>>> digest_rx_;
    MonoTime last_checkpoint_;
    std::thread writer_thread_;
    std::unique_ptr<FinishSlot> finish_;
    MonoTime last_sync_;
    std::atomic<bool> sync_due_{true};  // the next record flushes the part first
    std::mutex synced_mutex_;
    ByteRanges synced_;  // held when the part was last flushed
    RecordThread records_{[this] { (void)write_resume_now(sync_due_.exchange(false)); }};
    // A stop signal ends the process before this sink is dropped: the record is written then.
    std::optional<StopWork> stop_record_;
    bool checkpoints_on_ = false;
    bool made_here_ = false;  // this run made the part file; an earlier run's was taken over otherwise
    bool committed_ = false;
    bool finished_ok_ = false;  // the last reported outcome was a success
    std::atomic<bool> handed_over_{false};  // hand_over let the part file go
    bool flush_folders_ = false;  // --fsync: the commit flushes the folders it changed
};

// Opens the sink of one file offer: the part file beside `destination` (reused from a resume
// record when `resume` allows), an optional delta plan, and the writer, hashing and copying
// threads.
Result<std::unique_ptr<FileSink>> open_receive_writer(const Place& destination, std::optional<std::uint64_t> size,
                                                      bool verify, std::optional<std::int64_t> mtime, bool resume);
// The same for a destination path the user named (its folder reached with links followed).
Result<std::unique_ptr<FileSink>> open_receive_writer(const std::filesystem::path& destination,
                                                      std::optional<std::uint64_t> size, bool verify,
                                                      std::optional<std::int64_t> mtime, bool resume);

// Deletes part + ".seed", ignoring every error.
void remove_seed_file(const std::filesystem::path& part);

}  // namespace ostrand
