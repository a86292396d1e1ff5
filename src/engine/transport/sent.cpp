/*
 * Keeps one lane's log of sent packets and turns acknowledgements and the passing of time into
 * round-trip estimates, losses and blocks to send again. Packets enter by number at the back of
 * the log; an acknowledgement settles its entries, marks their blocks in the set all lanes share,
 * then runs loss detection, which trims the front. Blocks of lost packets wait in a heap until
 * popped. When acknowledgements stop, the probe timer queues a copy instead. The caller supplies
 * the clock and restarts the loss timer after a processed acknowledgement.
 */
#include "engine/transport/sent.hpp"

#include <algorithm>
#include <functional>

#include "platform/time_units.hpp"

namespace ostrand {

std::uint64_t AckedBlocks::block_len(std::uint64_t block) const {
    // UINT64_MAX means the total is not yet known, so every block counts as full until then.
    if (total_bytes == UINT64_MAX) return block_size;
    // Overflowing products lie beyond any file: nothing of the block exists.
    if (block_size != 0 && block > total_bytes / block_size) return 0;
    std::uint64_t start = block * block_size;
    return start >= total_bytes ? 0 : std::min(block_size, total_bytes - start);
}

namespace {
void add_capped(std::atomic<std::uint64_t>& v, std::uint64_t n, std::uint64_t cap) {
    std::uint64_t cur = v.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t next = cur + n;
        // The inner max keeps a counter already past the cap from moving backwards: with cap 100,
        // 90 plus 20 gives 100, but 120 stays 120.
        if (cap != UINT64_MAX) next = std::min(next, std::max(cur, cap));
        if (v.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return;
    }
}
}  // namespace

bool AckedBlocks::mark(std::uint64_t block) {
    Tally t;
    if (!mark(block, t)) return false;
    count(t);
    return true;
}

bool AckedBlocks::mark(std::uint64_t block, Tally& t) {
    if (bits.set(block)) return false;
    ++t.blocks;
    t.bytes += block_len(block);
    return true;
}

void AckedBlocks::count(const Tally& t) {
    if (t.blocks == 0) return;
    add_capped(blocks, t.blocks, total_blocks.load());
    add_capped(bytes, t.bytes, total_bytes.load());
}

// The totals must be known by now, or the unknown marker itself would be stored as the block
// count.
void AckedBlocks::settle_all(std::uint64_t sent_bytes) {
    blocks.store(total_blocks.load());
    bytes.store(sent_bytes);
}

SentTracker::SentTracker(AckedBlocks& acked, MonoTime now) : acked_(acked) { loss_timer_base = now; }

// Numbers skipped by the caller get settled fillers, so that an entry's index stays its number
// less base_: with base_ 10 and two entries, number 14 first adds fillers for 12 and 13. A number
// already passed is not logged.
void SentTracker::record_sent(std::uint64_t pn, const SentPacket& p) {
    if (log_.empty()) base_ = pn;
    while (base_ + log_.size() < pn) log_.push_back(SentPacket{kNoBlock, p.sent, 0, SentPacket::Settled});
    if (base_ + log_.size() != pn) return;
    log_.push_back(p);
    if (p.state == SentPacket::InFlight) in_flight_ += p.size;
}

AckOutcome SentTracker::process_ack(const AckPacket& ack, std::uint64_t next_pn, MonoTime now) {
    AckOutcome out;
    if (ack.largest >= next_pn) {
        out.ignored = true;
        return out;
    }
    bool largest_new = false;
    MonoTime largest_sent{};
    const std::uint64_t end = base_ + log_.size();  // one past the last logged number
    AckedBlocks::Tally tally;
    for (const AckRange& r : ack.ranges) {
        // Stopping here relies on ranges running from the highest down: all later ones lie below
        // the log too.
        if (r.hi < base_) break;
        if (log_.empty()) break;
        std::uint64_t lo = std::max(r.lo, base_);
        std::uint64_t hi = std::min(r.hi, end - 1);
        if (lo > hi) continue;
        for (std::uint64_t pn = lo; pn <= hi; ++pn) {
            SentPacket& p = log_[pn - base_];
            switch (p.state) {
                case SentPacket::InFlight:
                    p.state = SentPacket::Settled;
                    in_flight_ -= p.size;
                    if (p.block != kNoBlock) acked_.mark(p.block, tally);
                    ++out.newly_acked;
                    if (pn == ack.largest) {
                        largest_new = true;
                        largest_sent = p.sent;
                    }
                    break;
                // declare_lost already took its size out of flight, so only the block is marked; a
                // copy still queued is dropped by pop_retransmit.
                case SentPacket::Lost:
                    p.state = SentPacket::Settled;
                    ++spurious;
                    if (p.block != kNoBlock) acked_.mark(p.block, tally);
                    break;
                case SentPacket::ControlUnacked:
                    p.state = SentPacket::Settled;
                    note_control_rtt(now, p.sent, std::uint64_t{ack.ack_delay} * kUs);
                    break;
                default:
                    break;
            }
        }
    }
    acked_.count(tally);
    largest_acked = std::max(largest_acked.value_or(0), ack.largest);
    // Only a largest number settled just now gives a sample; a repeated acknowledgement would
    // measure a stale, longer trip.
    if (largest_new) {
        const Duration latest = now > largest_sent ? now - largest_sent : Duration{};
        rtt_sample(latest, std::uint64_t{ack.ack_delay} * kUs);
        out.sample_sent = largest_sent;
    }
    // Runs after the sample, so the time rule uses the fresh round trip.
    out.newly_lost = detect_losses(now);
    return out;
}

void SentTracker::note_control_rtt(MonoTime now, MonoTime sent, Duration ack_delay) {
    Duration r = now > sent ? now - sent : Duration{};
    if (r > ack_delay) r -= ack_delay;
    if (r != Duration{} && (control_rtt == Duration{} || r < control_rtt)) control_rtt = r;
}

void SentTracker::rtt_sample(Duration latest, Duration ack_delay) {
    latest_rtt = latest;
    if (!has_sample) {
        min_rtt = latest;
        srtt = latest;
        rttvar = latest / 2;
        has_sample = true;
    } else {
        // The peer's delay comes off only where the result stays above min_rtt: with a minimum of
        // 20 ms and a delay of 5, 30 becomes 25 but 24 stays 24.
        Duration adjusted = latest;
        if (latest < min_rtt) {
            min_rtt = latest;
        } else if (latest > min_rtt + ack_delay) {
            adjusted = latest - ack_delay;
        }
        const Duration diff = srtt > adjusted ? srtt - adjusted : adjusted - srtt;
        // Uses the difference from the old srtt, so it must come before srtt moves.
        rttvar = (3 * rttvar + diff) / 4;
        srtt = (7 * srtt + adjusted) / 8;
    }
    smallest_sample = std::min(smallest_sample.value_or(Duration::max()), latest);
    rtt_sum += static_cast<double>(to_ns(latest));
    ++rtt_samples;
}

void SentTracker::declare_lost(SentPacket& p) {
    p.state = SentPacket::Lost;
    in_flight_ -= p.size;
    ++lost;
    queue_retransmit(p.block);
}

std::uint32_t SentTracker::detect_losses(MonoTime now) {
    if (!largest_acked) return 0;
    const std::uint64_t la = *largest_acked;
    // Nine eighths of the larger round trip, at least 1 ms: 80 ms gives 90 ms.
    const Duration t = std::max(9 * std::max(srtt, latest_rtt) / 8, kMs);
    const bool time_rule = min_rtt >= 2 * kMs;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < log_.size() && base_ + i < la; ++i) {
        SentPacket& p = log_[i];
        if (p.state != SentPacket::InFlight) continue;
        std::uint64_t pn = base_ + i;
        // By count, packet 7 is lost once 10 is acknowledged.
        if (la >= pn + kPacketThreshold || (time_rule && now > p.sent && now - p.sent > t)) {
            declare_lost(p);
            ++n;
        }
    }
    // Only an in-flight packet holds the front; base_ moves with each removal to keep indexes
    // true.
    while (!log_.empty() && log_.front().state != SentPacket::InFlight) {
        log_.pop_front();
        ++base_;
    }
    return n;
}

void SentTracker::queue_retransmit(std::uint64_t block) {
    if (block == kNoBlock || acked_.bits.test(block) || queued_.test(block)) return;
    queued_.set(block);
    heap_.push_back(block);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

std::optional<std::uint64_t> SentTracker::pop_retransmit() {
    while (!heap_.empty()) {
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
        std::uint64_t b = heap_.back();
        heap_.pop_back();
        // Cleared so that the block can be queued again if its next copy is lost too.
        queued_.clear(b);
        if (!acked_.bits.test(b)) return b;
    }
    return std::nullopt;
}

Duration SentTracker::pto_period() const {
    // The same formula on the initial estimates: 300 + 4 * 150 + 25 ms.
    if (!has_sample) return 925 * kMs;
    return srtt + std::max(4 * rttvar, kMs) + 25 * kMs;
}

std::optional<MonoTime> SentTracker::probe_deadline() const {
    if (in_flight_ == 0) return std::nullopt;
    for (const SentPacket& p : log_) {
        // The oldest packet in flight sets the deadline, and each unanswered probe doubles the
        // wait, up to 64 times: an 85 ms period after two probes waits 340 ms.
        if (p.state == SentPacket::InFlight)
            return std::max(loss_timer_base, p.sent) + pto_period() * (std::uint64_t{1} << std::min<std::uint32_t>(pto_count, 6));
    }
    return std::nullopt;
}

bool SentTracker::probe_check(MonoTime now) {
    bool fired = false;
    if (auto deadline = probe_deadline(); deadline && now >= *deadline) {
        // The oldest data block is queued again without calling its packet lost, so that packet
        // stays in flight and can still be acknowledged normally.
        for (const SentPacket& p : log_) {
            if (p.state == SentPacket::InFlight && p.block != kNoBlock) {
                queue_retransmit(p.block);
                break;
            }
        }
        ++pto_count;
        probe_allowance = 2;
        loss_timer_base = now;
        fired = true;
    }
    return fired;
}

}  // namespace ostrand
