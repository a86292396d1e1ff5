/*
 * Decides which blocks one lane sends and when, from the clock, the acknowledgements and the
 * counts shared with the other lanes. on_ack_payload and timers feed the tracker and the rate
 * state; send_phase then has choose_block pick blocks, hands them to the PacketWriter and moves
 * next_send on by the time their bytes take at the pacing rate. A lane that finds nothing it may
 * send sets blocked, which an acknowledgement, a probe or unblock_check clears. account publishes
 * the lane's figures, and wake_time tells the loop when to look again.
 */
#include "engine/transport/lane_sender.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "engine/transport/units.hpp"
#include "platform/fault.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

namespace {
constexpr Duration kMaxCatchUp = 8 * kMs;
constexpr Duration kLateWake = 2 * kMs;  // later than this, the processor was taken away

// How long `bytes` take at `rate` bytes a second, rounded down to the nanosecond.
Duration time_at_rate(std::uint64_t bytes, double rate) {
    // The rate must be above zero, which send_phase checks before it calls. At 1e9 bytes a second,
    // 65612 bytes take 65612 ns.
    const double ns = static_cast<double>(bytes) * static_cast<double>(to_ns(kSec)) / rate;
    return duration_from_ns(static_cast<std::uint64_t>(ns));
}
}  // namespace

void SendShared::accept() {
    accepted.store(true);
    if (wake_lanes) wake_lanes();
}

void SendShared::raise_receive_limit(std::uint64_t l) {
    std::uint64_t cur = receive_limit.load();
    // A failed exchange reloads cur, so the loop ends with l stored or with a limit at least as
    // high from another lane. An acknowledgement that comes late cannot lower it.
    while (l > cur && !receive_limit.compare_exchange_weak(cur, l)) {
    }
}

void SendShared::fail(Error e) {
    {
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error = std::move(e).passed_on();
    }
    stop.store(true);
}

// A batch of 0 is taken as 1, since send_phase caps each round at batch_ and would otherwise build
// nothing.
LaneSender::LaneSender(SendShared& shared, std::size_t lane_index, const RateConfig& rc, SourceReader* reader,
                       MonoTime now, std::size_t batch)
    : cc(rc), tracker(shared.acked, now), start_time(now), next_send(now), shared_(shared), lane_(lane_index),
      reader_(reader), batch_(std::max<std::size_t>(batch, 1)), window_start_(now) {}

// Restarts the pacing and loss clocks, so that the wait for the receiver's answer counts neither
// as pacing debt nor as time without an ACK.
void LaneSender::on_accepted(MonoTime now) {
    start_time = now;
    next_send = now;
    tracker.loss_timer_base = now;
    cc.on_first_rtt(tracker.has_sample ? tracker.min_rtt : tracker.control_rtt);
}

Result<void> LaneSender::on_ack_payload(std::span<const std::uint8_t> payload, std::uint64_t next_pn,
                                        MonoTime now) {
    if (auto r = parse_ack_payload(payload, ack); !r) return fail(std::string(r.error()));
    AckOutcome out = tracker.process_ack(ack, next_pn, now);
    if (out.ignored) return {};
    cc.on_first_rtt(tracker.control_rtt);
    acked_seen = true;
    shared_.raise_receive_limit(ack.receive_limit);
    tracker.on_ack_processed(now);
    blocked = false;
    // The receiver's clock wraps at 32 bits, so the difference is read as signed: 4 after
    // 4294967290 is +10 and newer, 90 after 100 is -10 and older. An older acknowledgement has
    // served the tracker by now, but gives the rate state no sample.
    if (last_rx_clock && static_cast<std::int32_t>(ack.receiver_clock - *last_rx_clock) < 0) return {};
    last_rx_clock = ack.receiver_clock;
    AckSample s;
    s.now = now;
    s.srtt = tracker.has_sample ? tracker.srtt : 300 * kMs;
    s.min_rtt = tracker.has_sample ? tracker.min_rtt : 300 * kMs;
    s.sample_sent = out.sample_sent;
    s.newly_acked = out.newly_acked;
    s.newly_lost = out.newly_lost;
    s.rx_clock = ack.receiver_clock;
    s.ack_delay = ack.ack_delay;
    s.bytes_received = ack.bytes_received;
    s.delay_sample = ack.delay_sample;
    s.packet_count = ack.packet_count;
    cc.on_ack(s);
    return {};
}

void LaneSender::timers(MonoTime now) {
    if (tracker.bytes_in_flight() == 0) return;
    // The lane may try again even with its in-flight limit full, as send_phase lets
    // probe_allowance packets past that limit.
    if (tracker.probe_check(now)) blocked = false;
    if (acked_seen) {
        if (auto n = tracker.detect_losses(now)) cc.add_lost(n);
    }
}

void LaneSender::unblock_check() {
    // The limit is shared, so an acknowledgement that reached another lane can free this one.
    if (blocked && (!tracker.retransmit_empty() || !copies_.empty() ||
                    shared_.receive_limit.load() > limit_at_blocking))
        blocked = false;
}

bool LaneSender::can_send() const { return shared_.accepted.load() && !shared_.all_acked() && !blocked; }

// Takes lost blocks first, then tail copies, then the run in hand, and claims a new run only when
// that is used up. An empty result ends the round; by then the lane is either blocked or marked
// send-limited.
Result<std::optional<LaneSender::Choice>> LaneSender::choose_block(MonoTime now, bool round_empty) {
    using Out = std::optional<Choice>;
    if (auto b = tracker.pop_retransmit()) return Out{{*b, Send::Resend}};
    if (auto b = pop_copy()) return Out{{*b, Send::Copy}};
    AckedBlocks& a = shared_.acked;
    for (;;) {
        if (chunk_ && chunk_->first < chunk_->second) {
            std::uint64_t b = chunk_->first++;
            if (chunk_->first == chunk_->second && chunk_->second == a.total_blocks.load()) shared_.all_claimed.store(true);
            if (a.bits.test(b)) {
                // This block needs no sending, so its bytes are given back and leave room under
                // the receive limit for others.
                shared_.claimed_bytes.fetch_sub(std::min(a.block_len(b), shared_.claimed_bytes.load()));
                continue;
            }
            return Out{{b, Send::New}};
        }
        chunk_.reset();
        const std::uint64_t limit = shared_.receive_limit.load();
        // Room for a full run is required before the claim, because the run's real length is known
        // only after it. If a full run were 4 MB with 60 MB claimed, a limit of 64 MB would let it
        // through and 63 MB would block the lane.
        if (shared_.claimed_bytes.load() + kRunBlocks * a.block_size > limit) {
            blocked = true;
            limit_at_blocking = limit;
            return Out{};
        }
        // Without a reader the lane can claim nothing new, so it goes straight to its tail.
        if (!reader_) {
            shared_.all_claimed.store(true);
            return no_new_block(limit);
        }
        auto claim = reader_->next_run();
        if (!claim) return std::unexpected(std::move(claim.error()));
        switch (claim->kind) {
            case RunClaim::Kind::run: {
                std::uint64_t start = claim->first * a.block_size;
                std::uint64_t end = start + claim->count * a.block_size;
                // Cuts off what a short last block lacks: 3 blocks of 65536 end at 196608, but
                // with 150000 bytes in all only 150000 are counted.
                if (a.total_bytes.load() != UINT64_MAX) end = std::min(end, a.total_bytes.load());
                shared_.claimed_bytes.fetch_add(end > start ? end - start : 0);
                chunk_ = {claim->first, claim->first + claim->count};
                backoff_ = 200 * kUs;
                continue;
            }
            case RunClaim::Kind::pending:
                // The source has nothing ready. An empty round waits 200 µs, then 400, 800 and so
                // on up to 10 ms, until a run resets it; a round with packets built is spaced by
                // their pacing instead.
                if (round_empty) {
                    next_send = now + backoff_;
                    backoff_ = std::min(2 * backoff_, 10 * kMs);
                }
                cc.mark_send_limited();
                return Out{};
            case RunClaim::Kind::end:
                shared_.all_claimed.store(true);
                return no_new_block(limit);
        }
    }
}

// The first call starts the tail and queues its copies; once no copy is left to send, the lane
// blocks at the given limit.
std::optional<LaneSender::Choice> LaneSender::no_new_block(std::uint64_t limit) {
    if (!tail_) {
        tail_ = true;
        // The lane's last packets: fewer than the packet rule's count come after them.
        const std::uint64_t base = tracker.log_base();
        const std::uint64_t end = base + tracker.log_size();
        // The min keeps the start inside the log: with only packets 10 and 11 in it and a
        // threshold of, say, 3, the loop starts at 10 and not at 9.
        for (std::uint64_t pn = end - std::min<std::uint64_t>(end - base, kPacketThreshold); pn < end; ++pn) {
            const SentPacket& p = tracker.entry(pn);
            if (p.state == SentPacket::InFlight && p.block != kNoBlock) copies_.push_back(p.block);
        }
        if (auto b = pop_copy()) return Choice{*b, Send::Copy};
    }
    blocked = true;
    limit_at_blocking = limit;
    return std::nullopt;
}

std::optional<std::uint64_t> LaneSender::pop_copy() {
    while (!copies_.empty()) {
        const std::uint64_t b = copies_.front();
        copies_.pop_front();
        // A block may have been acknowledged while it waited in the queue; such copies are dropped
        // here.
        if (!shared_.acked.bits.test(b)) return b;
    }
    return std::nullopt;
}

Result<void> LaneSender::send_phase(PacketWriter& w, MonoTime, const std::function<MonoTime()>& clock) {
    AckedBlocks& a = shared_.acked;
    const std::uint64_t full = a.block_size + kDatagramOverhead;
    MonoTime now = clock();
    for (int round = 0; round < 8; ++round) {
        now = clock();
        if (now < next_send) break;
        double pr = cc.pacing_rate();
        // A round holds about 250 µs of the pacing rate, rounded up. With blocks of 65536 at 1e9
        // bytes a second, 250000 / 65612 is 3.8, so 4 packets, or batch_ if that is smaller.
        double kd = std::ceil(pr * 0.00025 / static_cast<double>(a.block_size + kFlightOverhead));
        std::size_t k = kd >= static_cast<double>(batch_) ? batch_ : std::max<std::size_t>(1, static_cast<std::size_t>(kd));
        std::uint64_t W = cc.inflight_limit(tracker.has_sample ? tracker.min_rtt : tracker.srtt);
        auto ts = static_cast<std::uint32_t>(to_ns(now) / to_ns(kUs));  // the wire's stamp: µs, wrapping
        std::size_t built = 0;
        std::uint64_t batch_bytes = 0;
        while (built < k) {
            auto choice = choose_block(now, built == 0);
            if (!choice) return std::unexpected(std::move(choice.error()));
            if (!*choice) break;
            const auto [block, kind] = **choice;
            const bool retx = kind != Send::New;
            std::uint64_t len = a.block_len(block);
            if (tracker.bytes_in_flight() + len + kFlightOverhead > W) {
                if (tracker.probe_allowance > 0) {
                    --tracker.probe_allowance;
                } else {
                    // choose_block has already taken the block out, so it must go back where it
                    // came from or nobody would send it. Setting first back to the block makes it
                    // the next one of the run.
                    switch (kind) {
                        case Send::New: chunk_->first = block; break;
                        case Send::Resend: tracker.queue_retransmit(block); break;
                        case Send::Copy: copies_.push_front(block); break;
                    }
                    cc.mark_send_limited();
                    // Packets built earlier in this round still have to be flushed, so only an
                    // empty round blocks the lane.
                    if (built == 0) {
                        blocked = true;
                        limit_at_blocking = shared_.receive_limit.load();
                    }
                    break;
                }
            }
            auto pn = w.add(block, static_cast<std::uint32_t>(len), ts, retx);
            if (!pn) return std::unexpected(std::move(pn.error()));
            tracker.record_sent(*pn, SentPacket{block, now, static_cast<std::uint32_t>(len + kFlightOverhead),
                                                SentPacket::InFlight});
            ++counters.sent;
            if (kind == Send::Resend) ++counters.retransmitted;
            if (kind == Send::Copy) ++counters.tail_copies;
            // Only a resend queues a copy. If a copy queued another, the tail would go on
            // repeating itself until the acknowledgement came.
            if (kind == Send::Resend && tail_) copies_.push_back(block);
            batch_bytes += len + kFlightOverhead;
            ++built;
            // A short block closes its batch, so all packets of a flush but the last have the same
            // size.
            if (len + kDatagramOverhead < full) break;
        }
        if (built == 0) {
            // The max keeps a backoff that choose_block has just set. Otherwise next_send comes up
            // to now, so a lane with nothing to send builds up no pacing debt.
            next_send = std::max(next_send, now);
            break;
        }
        OST_TRY(w.flush());
        counters.bytes_on_wire += batch_bytes;
        cc.on_sent(now, batch_bytes);
        double p = cc.pacing_rate();
        // Counts on from the old next_send and not from now, so a round that went out late is made
        // up by the following ones.
        if (p > 0) next_send += time_at_rate(batch_bytes, p);
    }
    now = clock();
    // A lane that woke late makes up to 8 ms of the time owed, in bursts of 250 µs over the next
    // passes and within the in-flight limit, and gives up the rest. A processor taken away for a
    // few milliseconds at a time would otherwise cost the lane that share of its rate: 10 ms of
    // every 33 ms is a quarter when only 1 ms is made up. The processor was away, not the data:
    // the round is not send-limited for it.
    // A late wake is told once, when the debt grows: the passes that pay it back owe less each time.
    const Duration late = now > next_send ? now - next_send : Duration{};
    if (late > kLateWake && late > last_late) {
        // A lane 11 ms late gives up 3 ms and keeps 8 to make up; one 5 ms late gives up nothing,
        // but the rate state is still told.
        const Duration given_up = late > kMaxCatchUp ? late - kMaxCatchUp : Duration{};
        counters.pacing_lag += given_up;
        next_send += given_up;
        cc.on_late_wake(now, late, given_up);
    }
    last_late = late;
    return {};
}

void LaneSender::account(MonoTime now) {
    if (blocked) {
        cc.mark_send_limited();
        if (!blocked_since) blocked_since = now;
    } else if (blocked_since) {
        // A blocked stretch is added only when it ends, so blocked_time leaves out one that is
        // still running.
        counters.blocked_time += now - *blocked_since;
        blocked_since.reset();
    }
    if (lane_ >= shared_.slots.size()) fault("lane status slot out of range");
    LaneStatusSlot& s = shared_.slots[lane_];
    s.pacing_rate.store(cc.pacing_rate(), std::memory_order_relaxed);
    s.btl_bw.store(cc.btl_bw(), std::memory_order_relaxed);
    s.in_flight.store(tracker.bytes_in_flight(), std::memory_order_relaxed);
    s.sent.store(counters.sent, std::memory_order_relaxed);
    s.retransmitted.store(counters.retransmitted, std::memory_order_relaxed);
    s.lost.store(tracker.lost, std::memory_order_relaxed);
}

MonoTime LaneSender::wake_time(MonoTime now) const {
    MonoTime wake = now + 50 * kMs;
    // A blocked lane leaves next_send out: it may already be past, and the loop would spin without
    // being able to send.
    if (can_send()) wake = std::min(wake, next_send);
    if (auto d = tracker.probe_deadline()) wake = std::min(wake, *d);
    return wake;
}

Result<void> check_peer_silence(MonoTime last_received, MonoTime now) {
    if (now > last_received && now - last_received > 30 * kSec)
        return fail(fmt::format("no packets from the other side for {} s; the path or the receiver is gone", 30), Retry::Again);
    return {};
}

Result<void> LaneSender::fixed_no_ack_check(MonoTime now) const {
    if (cc.config().policy != RatePolicy::Fixed || !shared_.accepted.load()) return {};
    // Needs data in flight, so a lane that merely has nothing to send is not stopped for missing
    // ACKs.
    if (tracker.bytes_in_flight() > 0 && now > tracker.loss_timer_base && now - tracker.loss_timer_base > 10 * kSec)
        return fail("fixed rate: no ACK for 10 s, stopping (the path cannot carry this rate?)", Retry::Again);
    return {};
}

Result<void> LaneSender::fixed_checks(MonoTime now) {
    if (cc.config().policy != RatePolicy::Fixed || !shared_.accepted.load()) return {};
    OST_TRY(fixed_no_ack_check(now));
    if (now - window_start_ >= 5 * kSec) {
        std::uint64_t sent = counters.sent - window_sent_;
        std::uint64_t lost = tracker.lost - window_lost_;
        window_start_ = now;
        window_sent_ = counters.sent;
        window_lost_ = tracker.lost;
        // Judges one window of at least 5 s, and only with enough packets in it. Of 2000 sent,
        // 1000 lost still passes, while 1001 lost ends the transfer.
        if (sent >= 1001 && 2 * lost > sent) {
            double total = 0;
            // The loss is this lane's own, but the rate named in the message is the sum over all
            // lanes, as account last stored it.
            for (const LaneStatusSlot& s : shared_.slots) total += s.pacing_rate.load(std::memory_order_relaxed);
            return failf("fixed rate: {}% of packets were lost in the last 5 s; the path cannot carry {}. Use a lower "
                         "--max-rate or --policy auto",
                         lost * 100 / sent, format_rate(total));
        }
    }
    return {};
}

}  // namespace ostrand
