#pragma once
// The gate through which another route fills the file a receiver is filling (the HTTPS tail
// beside a UDP download, or ranges uploaded beside a UDP upload session). Each accept opens it
// onto that try's sink and held blocks. A write claims whole blocks in the block set the lanes
// claim from, so the two routes never write the same bytes, and its bytes go through the sink as
// the lanes' do, inside the sink's own check. The receiver closes the gate, waiting for a write
// under way, before the file is checked, kept or dropped: nothing lands in a file after its
// check, and nothing meant for one try lands in the next try's file.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/transport/source.hpp"
#include "platform/error.hpp"

namespace ostrand {

struct RecvShared;
class Sink;

// Joins [s, e) into a sorted list of disjoint ranges; ranges that overlap or touch become one.
void merge_range(HeldList& list, std::uint64_t s, std::uint64_t e);

// Whether the receiver takes the other route's bytes.
enum class ShareState : std::uint8_t {
    Waiting = 0,    // not accepted yet
    Receiving = 1,  // one file's part file is at its full size and receiving
    Closed = 2,     // it does not receive: a folder, an unknown size, every byte held, or the try ended
};

// How the sender learns of the tail, fixed at the accept.
enum class ShareMode : std::uint8_t {
    Unset = 0,
    Until = 1,   // the sender is told the tail with `until`
    Untold = 2,  // it is not
};

class OtherRouteRanges {
public:
    OtherRouteRanges() = default;
    OtherRouteRanges(const OtherRouteRanges&) = delete;
    OtherRouteRanges& operator=(const OtherRouteRanges&) = delete;

    // Read by the other route, written by the receiver through enter alone.
    std::atomic<ShareState> state{ShareState::Waiting};
    std::atomic<std::uint64_t> held_prefix{0};  // the sink's, copied by the lead lane
    std::atomic<ShareMode> mode{ShareMode::Unset};
    // Lowered by the other route: the start of its finished run up to the end of the file.
    std::atomic<std::uint64_t> tail_offset{UINT64_MAX};  // UINT64_MAX: none

    // The other route's write of [offset, offset + bytes.size()). Whole blocks the receiver does
    // not hold yet are written; the bytes of a block not yet whole wait here for the rest, which
    // may come from another write. Returns the bytes written now (of this write or completed by
    // it), or nothing when the gate is closed: the writer then stops. A failed write fails the
    // receiver too, since the blocks it claimed will come from nowhere else.
    Result<std::optional<std::uint64_t>> write(std::uint64_t offset, std::span<const std::uint8_t> bytes);

    // The one writer of `state`; traces the change under OSTRAND_DEBUG.
    void enter(ShareState next);
    // The receiver's side. At the accept of one file of known size: opens the gate onto this try's
    // block set (its size and held blocks already in place) and sink.
    void open(RecvShared& shared, Sink& sink);
    // Takes no further write and waits for those under way; an open gate's state becomes Closed.
    void close();
    // The ranges written since the last call, in the order written.
    HeldList take_fresh();
    // The first failed write since the gate opened.
    std::optional<Error> failure();

private:
    struct Partial {
        std::vector<std::uint8_t> bytes;  // the block's length
        HeldList have;                    // sorted, disjoint; relative to the block's start
    };
    // Keeps [s, s + d.size()) of one block; the whole block once it is complete.
    std::optional<std::vector<std::uint8_t>> keep_partial(std::uint64_t block, std::uint64_t s,
                                                          std::span<const std::uint8_t> d, std::uint64_t block_len);

    std::mutex mu_;
    std::condition_variable idle_;
    bool open_ = false;
    std::size_t writers_ = 0;  // writes under way
    RecvShared* shared_ = nullptr;
    Sink* sink_ = nullptr;
    HeldList fresh_;
    std::optional<Error> failure_;
    std::mutex partial_mu_;
    std::map<std::uint64_t, Partial> partial_;  // by block
};

}  // namespace ostrand
