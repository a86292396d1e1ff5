#pragma once
// Where a transfer writes to. The receiving side writes through one SinkWriter per receiving
// thread, checkpoints as often as it likes, then calls `finish` once, `poll_finish` until an
// outcome arrives, and `commit` or `stop_checkpoints` before dropping the sink.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/transport/source.hpp"
#include "platform/error.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

// The largest file here: the largest offset the system takes.
inline constexpr std::uint64_t kLargestFileSize = INT64_MAX;

// An offer of `size` bytes for the file offered as `name` that no file here can hold, past
// kLargestFileSize or past what the file system takes: "cannot receive {name}: the offered size
// {size} bytes is more than a file here can hold", final. Every road refuses such an offer in
// these words before anything is made.
Error offer_past_file_size(std::string_view name, std::uint64_t size);
// That refusal when `size` is past kLargestFileSize.
Result<void> check_offer_size(std::string_view name, std::optional<std::uint64_t> size);

class SinkWriter {
public:
    // Dropping a file or tree sink's writer flushes it and ignores the result.
    virtual ~SinkWriter() = default;
    // May return before the bytes are on disk; a disk failure shows in a later call.
    virtual Result<void> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    // Hands everything held back on to the sink.
    virtual Result<void> flush() = 0;
};

struct FinishOutcome {
    enum class Kind { not_ready, digest, no_digest, failed };
    Kind kind = Kind::not_ready;
    std::string digest;          // 64 lower-case hex digits with Kind::digest
    std::optional<Error> error;  // with Kind::failed

    static FinishOutcome not_ready() { return {}; }
    static FinishOutcome with_digest(std::string d) { return {Kind::digest, std::move(d), std::nullopt}; }
    static FinishOutcome without_digest() { return {Kind::no_digest, {}, std::nullopt}; }
    static FinishOutcome failed(Error e) { return {Kind::failed, {}, std::move(e)}; }
    bool ready() const { return kind != Kind::not_ready; }
};

using ProgressCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// How long a receiver reads its kept bytes back for the accept: the sender's check of them takes
// about as long, and both stay well inside the other side's 30 s of patience.
inline constexpr Duration kKeptRead = 5 * kSec;

// Held bytes read back: the ranges read, in order, and the lower-case hex BLAKE3 of their bytes one
// range after the other.
struct KeptBytes {
    HeldList ranges;
    std::string digest;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual Result<void> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    virtual std::unique_ptr<SinkWriter> writer() = 0;
    virtual std::uint64_t progress() const = 0;
    virtual ProgressCounter progress_counter() const = 0;
    // What the target held when the sink was opened; does not change as data arrives.
    virtual HeldList held_ranges() const = 0;
    // The target's bytes in `ranges` (a subset of held_ranges) read back for the accept's digest of
    // what was kept, until `deadline` (kNever: none) passes: the ranges then end at a multiple of
    // `block` from their start, and what is left out is not offered as kept. None when they cannot
    // be read.
    virtual std::optional<KeptBytes> kept_bytes(const HeldList& ranges, std::uint64_t block,
                                                MonoTime deadline) const {
        (void)ranges, (void)block, (void)deadline;
        return std::nullopt;
    }
    // [start, end) reached the target by another route.
    virtual void mark_held(std::uint64_t start, std::uint64_t end) = 0;
    virtual std::uint64_t held_bytes() const = 0;
    virtual std::uint64_t held_prefix() const = 0;
    // Writes the resume record when 2 s have passed since the last one.
    virtual void checkpoint(MonoTime now) = 0;
    virtual void stop_checkpoints() = 0;
    // Bytes hashed so far for the check; none when the sink does not hash.
    virtual std::optional<std::uint64_t> hashed_bytes() const = 0;
    // Starts the end of the transfer in the background; never waits for the disk.
    virtual Result<void> finish(bool verify, bool fsync) = 0;
    // Never blocks; each outcome is reported once.
    virtual FinishOutcome poll_finish() = 0;
    // Keeps the result; `mode` is the offered permission bits (only 0777 of them are applied).
    // A second call after a success does nothing.
    virtual Result<void> commit(std::optional<std::uint32_t> mode) = 0;
    virtual std::string name() const = 0;
    // The copy was refused for good, by any route: what this sink made itself (a part it made fresh and its
    // records) is removed when it is dropped, never kept for a next run to trip over; what it took
    // over from an earlier run stays as it is.
    virtual void give_up() {}
};

// Inclusive (first, last) block indices of the blocks lying wholly inside `ranges`; a range that
// reaches the file's end also covers the partial last block.
std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks_within_ranges(const HeldList& ranges,
                                                                          std::uint64_t block_size,
                                                                          std::uint64_t file_size);

}  // namespace ostrand
