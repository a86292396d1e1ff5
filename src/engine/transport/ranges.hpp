#pragma once
// The receiving lane's acknowledgement state: which packet numbers arrived (as ascending,
// disjoint, non-touching inclusive ranges), the smallest one-way delay sample since the last
// acknowledgement, what is owed to the next one, and the receive window. Building the payload is
// separate from sending it so a failed send leaves everything owed for the next try.

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/time_units.hpp"
#include "proto/wire.hpp"

namespace ostrand {

class ReceivedRanges {
public:
    struct Insert {
        bool fresh = false;    // false: already received, or below the forget floor
        bool largest = false;  // the new largest number
    };
    Insert insert(std::uint64_t pn);
    // Received before, or below the forget floor.
    bool contains(std::uint64_t pn) const;
    // Drops front ranges ending below `threshold`, always keeping one.
    void forget_below(std::uint64_t threshold);

    bool empty() const { return r_.empty(); }
    std::size_t size() const { return r_.size(); }
    std::uint64_t largest() const { return r_.back().hi; }
    std::uint64_t floor() const { return floor_; }
    const std::deque<AckRange>& ranges() const { return r_; }

private:
    std::deque<AckRange> r_;
    std::uint64_t floor_ = 0;
};

struct ReceiveWindow {
    std::uint64_t limit = 0;
    std::uint64_t threshold = 0;
};
inline ReceiveWindow receive_window(std::uint64_t base_window, std::uint64_t progress) {
    return {progress + base_window, base_window / 8};
}

class AckState {
public:
    static constexpr std::size_t kMaxRanges = 200;

    AckState(std::uint64_t base_window, MonoTime now) : window_(base_window), t_largest_(now), t_last_ack_(now) {}

    // A packet with a new number (any type).
    ReceivedRanges::Insert on_packet(std::uint64_t pn, MonoTime now);
    // A data packet counted by the lane: its one-way sample and datagram length.
    void on_data(std::uint32_t sample, std::size_t datagram_len);
    void note_delay_sample(std::uint32_t sample);

    bool due(bool window_open, std::uint64_t progress, MonoTime now) const;
    std::uint32_t data_owed() const { return data_owed_; }
    std::uint32_t packets_owed() const { return packets_owed_; }

    // Builds the payload; false when nothing was ever received (nothing to send).
    // clock_us: the lane's microsecond clock read now.
    bool build(std::uint64_t progress, MonoTime now, std::uint32_t clock_us, std::size_t datagram_size,
               std::vector<std::uint8_t>& payload);
    // After a successful send of what build made.
    void sent(MonoTime now);

    const ReceivedRanges& received() const { return ranges_; }
    std::uint64_t bytes_received() const { return bytes_received_; }
    std::uint64_t acks_sent() const { return acks_sent_; }
    void set_last_limit(std::uint64_t l) { last_limit_ = l; }
    bool has_sample() const { return has_sample_; }
    std::uint32_t sample() const { return sample_; }

private:
    std::uint64_t report_floor() const { return acked_largest_.size() == 3 ? acked_largest_.front() + 1 : 0; }

    std::uint64_t window_;
    ReceivedRanges ranges_;
    std::deque<std::uint64_t> acked_largest_;
    std::uint32_t packets_owed_ = 0;
    std::uint32_t data_owed_ = 0;
    bool has_sample_ = false;
    std::uint32_t sample_ = 0;
    std::uint64_t bytes_received_ = 0;
    MonoTime t_largest_;
    MonoTime t_last_ack_;
    std::uint64_t last_limit_ = 0;
    std::uint64_t acks_sent_ = 0;
    // What build prepared, applied by sent().
    std::uint64_t pending_largest_ = 0;
    std::uint64_t pending_limit_ = 0;
    std::uint64_t pending_floor_ = 0;
    std::vector<AckRange> scratch_;
};

}  // namespace ostrand
