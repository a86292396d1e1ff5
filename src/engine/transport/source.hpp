#pragma once
// What a transfer reads from. The send side starts a source with its block size, takes data in
// runs of 736 blocks through one SourceReader per lane (or in order through `read`, for the
// streams), tells it the receiver's held ranges, and asks it for the BLAKE3 digest at the end.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace ostrand {

inline constexpr std::uint64_t kRunBlocks = 736;

// Sorted, non-overlapping [start, end) byte ranges.
using HeldList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct RunClaim {
    enum class Kind { run, pending, end };
    Kind kind = Kind::end;
    std::uint64_t first = 0;  // first block index
    std::uint64_t count = 0;  // blocks in the run

    static RunClaim make_run(std::uint64_t first, std::uint64_t count) { return {Kind::run, first, count}; }
    static RunClaim pending() { return {Kind::pending, 0, 0}; }
    static RunClaim end() { return {Kind::end, 0, 0}; }
};

class SourceReader {
public:
    virtual ~SourceReader() = default;
    // The next run (runs come out in increasing order across all readers, each once), pending
    // when none is ready yet, end when the source is exhausted, or a reading error.
    virtual Result<RunClaim> next_run() = 0;
    // Bytes [offset, offset + dst.size()) of the run in hand.
    virtual Result<void> read_in_hand(std::uint64_t offset, std::span<std::uint8_t> dst) = 0;
    // Bytes anywhere in the source, read again (resends).
    virtual Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> dst) = 0;
};

class Source {
public:
    virtual ~Source() = default;
    virtual std::optional<std::uint64_t> size() const = 0;
    virtual std::string name() const = 0;
    virtual bool synthetic() const = 0;
    // Starts the reading machinery; must come before `reader` and `read`.
    virtual Result<void> start(std::uint64_t block_size) = 0;
    // The receiver's held ranges; runs wholly inside one are skipped. An empty list changes nothing.
    virtual void set_held(const HeldList& held) = 0;
    // Lower-case hex BLAKE3 of the source's bytes in `ranges`, one range after the other, to check
    // what the receiver says it kept; none when the source cannot tell (nothing kept is then trusted).
    virtual std::optional<std::string> kept_digest(const HeldList& ranges) {
        (void)ranges;
        return std::nullopt;
    }
    // In-order read for the streams: true when the bytes were copied, false when not ready yet.
    virtual Result<bool> read(std::uint64_t offset, std::span<std::uint8_t> dst) = 0;
    virtual Result<std::unique_ptr<SourceReader>> reader() = 0;
    // Ends a synthetic source at once; the blocks handed out so far. Others: 0.
    virtual std::uint64_t stop() = 0;
    // Releases the reading machinery (waits for it) and gives the lower-case hex BLAKE3-256
    // digest of what was read, when one was computed. Called once.
    virtual Result<std::optional<std::string>> finish() = 0;
    virtual std::optional<std::uint32_t> mode() const = 0;
    virtual std::optional<std::int64_t> mtime() const = 0;
    virtual std::uint64_t index_len() const = 0;
    virtual bool is_tree() const = 0;
    // A set of several named sources whose top names go into the receiver's destination folder.
    virtual bool into_folder() const { return false; }
    // What a folder's listing left out for its names, one sentence for each group: the offer
    // carries it for the receiver to end its copy failing with. Nothing for other sources.
    virtual std::vector<std::string> left_out() const { return {}; }
};

}  // namespace ostrand
