#pragma once
// The sender's memory of one lane: the sent-packet log indexed by packet number, the round-trip
// estimate, the packet and time loss rules, the probe timeout and the queue of blocks to send
// again. Pure state driven by the caller's clock; nothing here touches a socket.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "engine/transport/bits.hpp"
#include "platform/time_units.hpp"
#include "proto/wire.hpp"

namespace ostrand {

inline constexpr std::uint64_t kNoBlock = UINT64_MAX;
// A packet is lost once a packet sent this many numbers after it is acknowledged.
inline constexpr std::uint64_t kPacketThreshold = 3;

// The acknowledged-block set and counters shared by every lane of a sending transfer.
struct AckedBlocks {
    std::uint64_t block_size = 0;
    // Lane 0 sets the totals at eof of a time-limited source while other lanes read them.
    std::atomic<std::uint64_t> total_blocks{UINT64_MAX};
    std::atomic<std::uint64_t> total_bytes{UINT64_MAX};
    BlockBits bits;
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> bytes{0};

    std::uint64_t block_len(std::uint64_t block) const;
    // True when this call was the first to mark it. The counters never pass known totals, so a
    // lane still settling acks after `settle_all` cannot count a block twice.
    bool mark(std::uint64_t block);
    // Blocks first marked by one acknowledgement, counted at once: a fast lane settles dozens of
    // blocks per acknowledgement, and two shared counters updated per block cost more than the
    // bits themselves.
    struct Tally {
        std::uint64_t blocks = 0;
        std::uint64_t bytes = 0;
    };
    // The bit alone; a first mark goes to `t`, which `count` then adds to the counters.
    bool mark(std::uint64_t block, Tally& t);
    void count(const Tally& t);
    // The receiver holds everything: counters jump to the totals while other lanes may still mark.
    void settle_all(std::uint64_t sent_bytes);
};

struct SentPacket {
    enum State : std::uint8_t { InFlight = 0, Settled = 1, Lost = 2, ControlUnacked = 3 };
    std::uint64_t block = kNoBlock;
    MonoTime sent{};
    std::uint32_t size = 0;  // block length + 76 for data; 0 otherwise
    std::uint8_t state = Settled;
};

struct AckOutcome {
    bool ignored = false;       // names a packet never sent
    MonoTime sample_sent{};     // send time of the packet that gave an RTT sample; MonoTime{} = none
    std::uint64_t newly_acked = 0;
    std::uint32_t newly_lost = 0;
};

class SentTracker {
public:
    static constexpr Duration kInitialSrtt = 300 * kMs;
    static constexpr Duration kInitialRttVar = 150 * kMs;

    SentTracker(AckedBlocks& acked, MonoTime now);

    void record_sent(std::uint64_t pn, const SentPacket& p);
    // next_pn: the lane's next packet number (acks naming it or beyond are ignored).
    AckOutcome process_ack(const AckPacket& ack, std::uint64_t next_pn, MonoTime now);
    std::uint32_t detect_losses(MonoTime now);

    void queue_retransmit(std::uint64_t block);
    std::optional<std::uint64_t> pop_retransmit();
    bool retransmit_empty() const { return heap_.empty(); }

    // Once per pass while bytes are in flight; true when the timer fired.
    bool probe_check(MonoTime now);
    std::optional<MonoTime> probe_deadline() const;
    // Every processed acknowledgement restarts the loss timer.
    void on_ack_processed(MonoTime now) {
        loss_timer_base = now;
        pto_count = 0;
    }

    std::uint64_t bytes_in_flight() const { return in_flight_; }
    std::uint64_t log_base() const { return base_; }
    std::size_t log_size() const { return log_.size(); }
    const SentPacket& entry(std::uint64_t pn) const { return log_[pn - base_]; }

    // Round-trip state.
    Duration srtt = kInitialSrtt;
    Duration rttvar = kInitialRttVar;
    Duration min_rtt = Duration::max();
    Duration latest_rtt{};
    bool has_sample = false;
    // The least round trip of an acknowledged control packet, less its acknowledgement's delay;
    // zero = none. Kept apart from the samples: before data it is all a lane knows of the path.
    Duration control_rtt{};
    std::optional<std::uint64_t> largest_acked;
    MonoTime loss_timer_base{};
    std::uint32_t pto_count = 0;
    std::uint32_t probe_allowance = 0;

    // Counters.
    std::uint64_t lost = 0;
    std::uint64_t spurious = 0;
    std::optional<Duration> smallest_sample;
    double rtt_sum = 0;  // ns, summed in a double: a long transfer's samples outgrow no count
    std::uint64_t rtt_samples = 0;

    void rtt_sample(Duration latest, Duration ack_delay);
    void note_control_rtt(MonoTime now, MonoTime sent, Duration ack_delay);

private:
    Duration pto_period() const;
    void declare_lost(SentPacket& p);

    AckedBlocks& acked_;
    std::deque<SentPacket> log_;
    std::uint64_t base_ = 0;
    std::uint64_t in_flight_ = 0;
    std::vector<std::uint64_t> heap_;  // min-heap
    BitSet queued_;
};

}  // namespace ostrand
