#pragma once
// The read-ahead of the file and tree sources: four reader threads read runs of a byte stream (a
// file, or a folder's packed payload) ahead of the lanes within a process-wide budget of read
// buffers (hashing each run as BLAKE3 subtrees while it is hot, when asked), one merge thread puts
// them back in order and hands them out through a bounded channel, to per-lane readers or to the
// in-order read of the streams, and at the end joins the subtrees into the stream's hash.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/data/treehash.hpp"
#include "engine/transport/channel.hpp"
#include "engine/transport/source.hpp"

namespace ostrand {

// Bytes of read buffers allocated by all sources of the process.
std::atomic<std::uint64_t>& source_buffer_bytes();
// Reading far ahead gains nothing once the lanes keep up; a smaller set of buffers stays in the
// cache between the read, the hash and the seal, and fresh pages (a zeroing fault each) are few.
inline constexpr std::uint64_t kSourceBufferBudget = 64ull << 20;

// Reads bytes [pos, pos + dst.size()) of the stream; the error as the source words it.
using StreamRead = std::function<Result<void>(std::span<std::uint8_t> dst, std::uint64_t pos)>;

struct ReadAheadPlan {
    std::uint64_t size = 0;  // bytes in the stream
    std::uint64_t block_size = 0;
    bool hash = false;       // BLAKE3 of the whole stream, from the subtrees of every run
    bool read_held = false;  // held runs are read (and hashed) too, though not handed out
    // Makes the reading function of one reader thread, so each may keep its own state.
    std::function<StreamRead()> thread_read{};
    std::string_view reader_thread = "ostrand-read";
    std::string_view merge_thread = "ostrand-merge";
};

// How the errors of one kind of source read.
struct ReadAheadTexts {
    std::string_view not_started;   // `read` or `reader` before `start`, or after `stop`
    std::string_view ended_early;   // the stream ended before the bytes of an in-order read
    std::string_view outside_hint;  // appended to "byte N is outside the chunk in hand"
};

namespace read_ahead_detail {

struct Chunk {
    std::vector<std::uint8_t> buf;
    std::uint64_t pos = 0;
    std::uint64_t length = 0;
    std::optional<Error> err;
};

struct RunState {
    std::uint64_t run_bytes = 0;
    // Bytes of one buffer: a run, or the whole stream when it is shorter (never 0).
    std::uint64_t buffer_bytes = 0;
    std::atomic<std::uint64_t> accounted{0};  // buffers counted in source_buffer_bytes now
    std::atomic<bool> stop{false};
    std::atomic<bool> drain{false};  // nobody takes runs any more; read on for the digest alone
    ~RunState();
    void free_buffer(std::vector<std::uint8_t>& buf);
};

struct Held {
    std::mutex mutex;
    std::optional<HeldList> list;
    std::atomic<bool> skipped{false};  // a held run went unread, so no digest of the whole
};

// The subtree hashes of the runs read so far, when hashing.
struct Hashes {
    std::mutex mutex;
    SubtreeHashes subtrees;
};

}  // namespace read_ahead_detail

class ReadAhead {
public:
    explicit ReadAhead(ReadAheadTexts texts);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Stops any earlier start and reads the stream anew.
    Result<void> start(ReadAheadPlan plan);
    // Runs wholly inside one of these ranges are not handed out; an empty list changes nothing.
    void set_held(const HeldList& held);
    // In-order read: true when the bytes were copied, false when they are not ready yet.
    Result<bool> read(std::uint64_t pos, std::span<std::uint8_t> dst);
    // A lane's reader; `read_at` serves its resends.
    Result<std::unique_ptr<SourceReader>> reader(StreamRead read_at);
    // Stops the threads and waits for them.
    void stop();
    // Like `stop`, but when hashing the readers first read and hash what nobody took (held runs
    // at the end, say), so the digest is of the whole stream.
    void finish();
    // After `stop`: the digest of the whole stream, when it was hashed to its end.
    std::optional<Blake3Digest> digest() const { return digest_ ? *digest_ : std::nullopt; }
    // A held run was skipped while hashing, so there is no digest of the whole.
    bool skipped_held() const { return held_->skipped.load(); }

private:
    using Chunk = read_ahead_detail::Chunk;
    ReadAheadTexts texts_;
    std::shared_ptr<read_ahead_detail::Held> held_;
    std::uint64_t block_size_ = 0;
    bool hash_ = false;
    chan::Receiver<Chunk> chunks_;
    chan::Sender<std::vector<std::uint8_t>> pool_;
    std::shared_ptr<read_ahead_detail::RunState> run_state_;
    std::shared_ptr<std::optional<Blake3Digest>> digest_;
    std::thread merge_;
    std::vector<std::thread> readers_;
    std::optional<Chunk> kept_;  // chunk of the in-order `read`
};

}  // namespace ostrand
