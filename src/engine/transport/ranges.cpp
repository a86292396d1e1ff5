/*
 * Records which packet numbers a lane has received and turns them into acknowledgement payloads.
 * Arrivals pass through on_packet and, for counted data, on_data, which raise the owed counts; due
 * weighs those counts, the time since the last acknowledgement and the window's growth. build then
 * prepares a payload and remembers what it reported, and sent applies that, so no other build may
 * come between a payload and its sent.
 */
#include "engine/transport/ranges.hpp"

#include <algorithm>

#include "platform/time_units.hpp"

namespace ostrand {

namespace {

// A number not seen before, beyond every one seen, or below the largest (late or reordered).
constexpr ReceivedRanges::Insert kNewLargest{.fresh = true, .largest = true};
constexpr ReceivedRanges::Insert kNewBelow{.fresh = true, .largest = false};

}  // namespace

ReceivedRanges::Insert ReceivedRanges::insert(std::uint64_t pn) {
    if (pn < floor_) return {};
    if (r_.empty()) {
        r_.push_back({pn, pn});
        return kNewLargest;
    }
    AckRange& last = r_.back();
    if (pn == last.hi + 1) {
        last.hi = pn;
        return kNewLargest;
    }
    if (pn > last.hi + 1) {
        r_.push_back({pn, pn});
        return kNewLargest;
    }
    // Late or reordered: search downwards, where such numbers usually land.
    std::size_t i = r_.size();
    while (i > 0 && r_[i - 1].lo > pn) --i;
    if (i == 0) {
        if (r_.front().lo == pn + 1)
            r_.front().lo = pn;
        else
            r_.push_front({pn, pn});
        return kNewBelow;
    }
    // The highest range starting at or below pn, so its upper end alone tells whether pn is a
    // duplicate.
    AckRange& lower = r_[i - 1];
    if (lower.hi >= pn) return {};
    AckRange& upper = r_[i];  // exists: pn <= last.hi and lower is not the last range covering pn
    bool joins_lower = lower.hi + 1 == pn;
    bool joins_upper = upper.lo == pn + 1;
    // With 1-3 and 5-7 held, 4 touches both: lower becomes 1-7 and upper must go, or the ranges
    // would overlap.
    if (joins_lower && joins_upper) {
        lower.hi = upper.hi;
        r_.erase(r_.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (joins_lower) {
        lower.hi = pn;
    } else if (joins_upper) {
        upper.lo = pn;
    } else {
        r_.insert(r_.begin() + static_cast<std::ptrdiff_t>(i), AckRange{pn, pn});
    }
    return kNewBelow;
}

bool ReceivedRanges::contains(std::uint64_t pn) const {
    if (pn < floor_) return true;
    for (auto it = r_.rbegin(); it != r_.rend(); ++it) {
        if (it->lo <= pn) return it->hi >= pn;
    }
    return false;
}

// Gaps below the new floor count as received from then on: with 1-3, 5-7 and 9-9, threshold 8
// leaves 9-9 and floor 8, so a late 4 is no longer fresh.
void ReceivedRanges::forget_below(std::uint64_t threshold) {
    while (r_.size() >= 2 && r_.front().hi < threshold) {
        floor_ = r_.front().hi + 1;
        r_.pop_front();
    }
}

ReceivedRanges::Insert AckState::on_packet(std::uint64_t pn, MonoTime now) {
    auto ins = ranges_.insert(pn);
    if (ins.fresh) {
        ++packets_owed_;
        if (ins.largest) t_largest_ = now;
    }
    return ins;
}

void AckState::note_delay_sample(std::uint32_t sample) {
    // The signed difference keeps the minimum right across a 32-bit wrap: 5 after 0xFFFFFFFE
    // differs by +7, so the older sample stays.
    if (!has_sample_ || static_cast<std::int32_t>(sample - sample_) < 0) sample_ = sample;
    has_sample_ = true;
}

void AckState::on_data(std::uint32_t sample, std::size_t datagram_len) {
    note_delay_sample(sample);
    ++data_owed_;
    bytes_received_ += datagram_len;
}

bool AckState::due(bool window_open, std::uint64_t progress, MonoTime now) const {
    bool grew = false;
    if (window_open) {
        auto w = receive_window(window_, progress);
        // With a base window of 800, the limit must have risen by at least 100 since the last
        // acknowledgement sent.
        grew = w.limit >= last_limit_ + w.threshold;
    }
    if (packets_owed_ > 0) return data_owed_ >= 32 || now - t_last_ack_ >= kMs || grew;
    return grew;
}

bool AckState::build(std::uint64_t progress, MonoTime now, std::uint32_t clock_us, std::size_t datagram_size,
                     std::vector<std::uint8_t>& payload) {
    if (ranges_.empty()) return false;
    // After three acknowledgements with largest numbers 10, 20 and 30 the floor is 11, so a range
    // 8-14 is reported as 11-14.
    const std::uint64_t floor = report_floor();
    scratch_.clear();
    const auto& r = ranges_.ranges();
    for (auto it = r.rbegin(); it != r.rend() && scratch_.size() < kMaxRanges; ++it) {
        if (it->hi < floor) break;
        scratch_.push_back({std::max(it->lo, floor), it->hi});
    }
    auto w = receive_window(window_, progress);
    AckPacket a;
    a.largest = ranges_.largest();
    a.ack_delay = static_cast<std::uint32_t>((now > t_largest_ ? now - t_largest_ : Duration{}) / kUs);
    a.receiver_clock = clock_us;
    a.bytes_received = bytes_received_;
    a.delay_sample = has_sample_ ? sample_ : 0;
    // A sample noted without counted data still gives a count of 1; without a sample both fields
    // are 0.
    a.packet_count = has_sample_ ? std::max<std::uint32_t>(data_owed_, 1) : 0;
    a.receive_limit = w.limit;
    payload.clear();
    write_ack_payload(payload, a, scratch_, datagram_size);
    pending_largest_ = a.largest;
    pending_limit_ = w.limit;
    pending_floor_ = floor;
    return true;
}

void AckState::sent(MonoTime now) {
    ++acks_sent_;
    last_limit_ = pending_limit_;
    acked_largest_.push_back(pending_largest_);
    if (acked_largest_.size() > 3) acked_largest_.pop_front();
    // The margin lets numbers up to 100'000 below the reported floor still arrive as fresh; the
    // test keeps the subtraction from wrapping.
    ranges_.forget_below(pending_floor_ > 100'000 ? pending_floor_ - 100'000 : 0);
    has_sample_ = false;
    packets_owed_ = 0;
    data_owed_ = 0;
    t_last_ack_ = now;
}

}  // namespace ostrand
