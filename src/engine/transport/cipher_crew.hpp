#pragma once
// Helper threads that seal or open one lane's batch of packets beside the lane's own thread. At
// packet size one thread's AES-256-GCM reaches about two thirds of what it does on long buffers,
// and a fast lane spends most of its thread on it: a batch split over a few threads lets the lane
// run at the cipher's speed. The lane keeps every decision (packet numbers, nonces, order, what is
// sent and taken); the crew only runs the cipher over buffers the lane hands it, and a run returns
// when every item is done, so the lane sends and reads the packets exactly as it built them.
//
// Each thread works with its own copy of the key (CrewKeys): a cipher context is never shared. The
// helpers spin for a short while after work, so back-to-back batches find them awake, then sleep
// until the next batch; a crew that never gets a batch large enough starts no thread at all.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "platform/time_units.hpp"
#include "proto/crypto.hpp"

namespace ostrand {

// Fewer items than this are done on the lane's thread alone: waking a helper costs more than it
// saves on a few packets, and a lane sends 32 packets in one go only above about 1.5 Gbit/s (a
// quarter millisecond of its rate), so slower lanes never wake a helper to spin beside them.
inline constexpr std::size_t kCrewMinBatch = 32;
// Items a thread takes at a time: a few microseconds of sealing, long enough that the claims cost
// nothing beside the work, short enough that the lane, which claims what is left when it needs the
// batch, waits little for a helper's last claim.
inline constexpr std::size_t kCrewChunk = 4;
// How long a helper keeps looking for the next batch after its last: a lane at full speed hands one
// every 20-50 us, and a sleeping helper takes longer than that to wake on a virtual machine.
inline constexpr Duration kCrewSpin = 100 * kUs;
// After a batch that found the helper asleep, it looks only this long: a lane paced at a few
// Gbit/s hands a batch every quarter millisecond, and three helpers spinning most of each gap
// would burn more than a processor beside it. One batch that comes while it looks brings the
// long spin back.
inline constexpr Duration kCrewShortSpin = 10 * kUs;
// The most helpers of one lane: with three on the one-lane loopback bench the lane's own thread
// (its sends and its rate controller) is the limit again, and each helper spins a third of its time.
inline constexpr std::size_t kCrewMaxHelpers = 3;


// Whether a lane moves packets fast enough for its helpers: a lane below about 8 Gbit/s seals or
// opens on its own thread in well under half of its time, and helpers woken for it would spend
// more on waking and looking than they take off it (a lane paced at 2.7 Gbit/s used six times the
// processor time per byte with them). Decided from the packets of the last millisecond. A lane
// that its own thread holds back (behind its pacing) gets them from half that rate: held under the
// rate by sealing alone on a busy machine, it would otherwise never reach the rate that wakes them.
class CrewGate {
public:
    // Packets a second above which the helpers work: 8 Gbit/s of 1472-byte datagrams.
    static constexpr std::uint64_t kMinPacketRate = 680'000;
    static constexpr Duration kWindow = kMs;

    explicit CrewGate(std::uint64_t min_packet_rate = kMinPacketRate) : min_rate_(min_packet_rate) {}

    // `items` packets now, `behind` when the lane could not keep up; true when the helpers should
    // take them.
    bool note(std::size_t items, MonoTime now, bool behind = false) {
        window_behind_ = window_behind_ || behind;
        if (now - window_start_ >= kWindow) {
            const std::uint64_t rate = min_rate_ / (window_behind_ ? 2 : 1);
            fast_ = (window_items_ + items) * to_ns(kSec) >= rate * to_ns(now - window_start_);
            window_start_ = now;
            window_items_ = 0;
            window_behind_ = false;
        }
        window_items_ += items;
        return fast_;
    }

private:
    std::uint64_t min_rate_;
    MonoTime window_start_{};
    std::uint64_t window_items_ = 0;
    bool window_behind_ = false;
    bool fast_ = false;
};

// A lane's crew: how many helpers, and the packet rate that wakes them.
struct CrewPlan {
    std::size_t helpers = 0;
    std::uint64_t min_packet_rate = CrewGate::kMinPacketRate;
};

// The helpers one lane of `lanes` gets on `processors`: the lanes and the far side's threads come
// first, so a machine with few processors per lane gets none.
std::size_t crew_helpers_for(std::size_t lanes, std::size_t processors);

class CipherCrew {
public:
    using Job = void (*)(void* ctx, std::size_t part, std::size_t item);

    // `helpers` threads at most, started at the first batch that wants them.
    explicit CipherCrew(std::size_t helpers);
    ~CipherCrew();
    CipherCrew(const CipherCrew&) = delete;
    CipherCrew& operator=(const CipherCrew&) = delete;

    // Threads that may run one batch's items: the caller (part 0) and each helper.
    std::size_t parts() const { return helpers_wanted_ + 1; }
    // Whether a batch of n items is spread at all; otherwise run() stays on the caller.
    bool spreads(std::size_t n) const { return helpers_wanted_ > 0 && n >= kCrewMinBatch && n <= kIndexMask; }
    // Calls job(ctx, part, i) once for every i in [0, n), spread over the caller and the helpers,
    // and returns when all are done. Two calls of one part never overlap; a small batch (or a crew
    // without helpers) runs on the caller alone.
    void run(std::size_t n, Job job, void* ctx) {
        start(n, job, ctx);
        finish();
    }
    // The same in two steps, so the caller can do other work while the helpers begin: start hands
    // the batch out and returns; finish takes part in what is left and returns when all is done.
    // One batch at a time: every start is followed by its finish before the next start.
    void start(std::size_t n, Job job, void* ctx);
    void finish();

private:
    // The cursor packs the batch's generation, its size and the next unclaimed item, so a claim
    // made with a stale view of one batch can never take an item of the next.
    static constexpr unsigned kIndexBits = 20;
    static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
    static std::uint64_t pack(std::uint64_t gen, std::uint64_t n, std::uint64_t next) {
        return gen << (2 * kIndexBits) | n << kIndexBits | next;  // the generation wraps harmlessly
    }
    // Claims up to kCrewChunk items of the current batch and runs them; false when none was left.
    bool work_once(std::size_t part);
    void helper(std::size_t part);
    void start_helpers();

    const std::size_t helpers_wanted_;
    bool started_ = false;
    std::vector<std::jthread> threads_;
    std::uint64_t generation_ = 0;       // the caller's
    // Apart, so that the claims, the counts of finished items and the caller's fields never share
    // a cache line.
    alignas(64) std::atomic<std::uint64_t> cursor_{0};
    alignas(64) std::atomic<std::size_t> done_{0};  // items of the current batch finished
    alignas(64) std::atomic<std::size_t> sleepers_{0};
    std::atomic<bool> stop_{false};
    // Set by the caller before the cursor publishes a batch, read by a helper only after its
    // claim on that batch succeeded, while the caller waits for the claimed items.
    alignas(64) Job job_ = nullptr;
    void* ctx_ = nullptr;
    std::size_t batch_ = 0;  // the started batch's items
    bool spread_ = false;    // whether it went to the helpers
};

// A copy of a lane's key per part of a crew. The lane's thread sets the key of a new epoch aside
// (outside a run); each part's thread makes its own copy from it at its next item. A copy made by
// the thread that uses it lies in that thread's own memory: copies made together on one thread
// lie side by side, and the cipher state each packet writes could share a cache line with the
// next thread's. The lane's own keys are never touched during a run.
class CrewKeys {
public:
    // The key of `epoch` for every part from now on. Call on the lane's thread, outside a run.
    void prepare(const PacketKey& key, std::uint64_t epoch, std::size_t parts);
    // Part `part`'s copy; called only on the thread that runs that part, inside a run.
    PacketKey& of(std::size_t part) {
        Copy& c = copies_[part];
        if (c.made_of != version_) {
            c.key = source_->clone();
            c.made_of = version_;
        }
        return *c.key;
    }

private:
    struct Copy {
        std::optional<PacketKey> key;
        std::uint64_t made_of = 0;  // the version it was made from
    };
    std::optional<std::uint64_t> epoch_;
    std::optional<PacketKey> source_;  // read by every part's thread, used by none
    std::uint64_t version_ = 0;        // 0: no source yet
    std::vector<Copy> copies_;
};

}  // namespace ostrand
