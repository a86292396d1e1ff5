/*
 * Gathers the sender's figures and passes them to whoever watches the transfer. status_tick first
 * estimates how far the receiver has got, then sums the lanes' atomic slots, and from these feeds
 * the progress record, the observer, the peak rate and the log callback. Rates and round-trip
 * times of a single lane come from lane 0, while counts and summed rates cover the slots of all
 * lanes.
 */
#include "engine/transport/rate_log.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/time_units.hpp"

namespace ostrand {

// Rates are held in bytes per second, so dividing by 125000 gives megabits: 12,500,000 prints as
// 100. The tail is formatted first and spliced in as an argument, so its text is not parsed as a
// format string again.
std::string rate_log_line(const RateState& cc, const LogFigures& f) {
    const RateSnapshot r = cc.snapshot();
    std::string tail = fmt::format(
        "\"cc\":\"falcon\",\"base_mbps\":{:.1f},\"gain\":{:.2f},\"slope\":{:.3f},\"slope_z\":{:.1f},\"probes\":{},"
        "\"cuts_slope\":{},\"cuts_delay\":{},\"cuts_loss\":{},\"cuts_skipped\":{},\"holds\":{},\"stalls\":{},"
        "\"ack_gaps\":{},\"compete_entries\":{},\"rounds\":{},\"send_limited_rounds\":{},\"share\":{:.2f},"
        "\"last_beta\":{:.3f},\"ceiling_mbps\":{:.0f},\"hold\":{},\"startup_end\":{}",
        r.rate / 125000, r.gain, r.slope, r.slope_z, r.probes, r.cuts_slope, r.cuts_delay, r.cuts_loss, r.cuts_skipped,
        r.holds, r.stalls, r.ack_gaps, r.compete_entries, r.rounds, r.send_limited_rounds, r.share, r.last_beta,
        r.delay_ceiling / 125000, r.hold ? "true" : "false",
        r.startup_end ? fmt::format("\"{}\"", cause_key(*r.startup_end)) : std::string("null"));
    return fmt::format(
        "{{\"t\":{:.3f},\"phase\":\"{}\",\"rate_mbps\":{:.2f},\"lane0_rate_mbps\":{:.2f},\"btl_bw_mbps\":{:.2f},"
        "\"q_ms\":{:.3f},\"q_target_ms\":{:.3f},\"jitter_ms\":{:.3f},\"srtt_ms\":{:.2f},\"min_rtt_ms\":{:.2f},"
        "\"inflight\":{},\"acked_bytes\":{},\"sent\":{},\"retx\":{},\"lost\":{},\"loss_round\":{:.4f},"
        "\"loss_base\":{:.4f},{}}}\n",
        f.t, phase_name(r.phase), f.rate_sum * 8 / 1e6, r.pacing_rate / 125000, f.btl_sum * 8 / 1e6, r.q / 1000,
        r.q_target / 1000, r.jitter / 1000, static_cast<double>(to_ns(f.srtt)) / 1e6,
        static_cast<double>(to_ns(f.min_rtt)) / 1e6, f.inflight, f.acked, f.sent, f.retx,
        f.lost, r.loss_round, r.loss_base, tail);
}

std::string sender_status_text(bool closing, bool all_acked, bool total_known, std::uint64_t p, std::uint64_t total,
                               std::optional<std::uint64_t> checking) {
    // The order decides: closing hides the rest, and the receiver's states show only once every
    // block is acknowledged. An unknown total counts as still writing.
    if (closing) return "(closing)";
    if (!all_acked) return "";
    if (!total_known || p < total) return "(receiver writing to disk)";
    // A total of 0 would divide by zero, so it gets the text without a percentage; 50 of 200 gives
    // 25%, and the cap stops at 100%.
    if (checking && total != 0) return fmt::format("(receiver checking the file {}%)", std::min(*checking, total) * 100 / total);
    return "(receiver checking the file)";
}

void status_tick(SendCore& c, SendShared& sh, const LaneSender& lane0, MonoTime now) {
    if (!sh.accepted.load()) return;
    const AckedBlocks& ab = sh.acked;
    const std::uint64_t acked = ab.bytes.load();
    const bool total_known = ab.total_bytes.load() != UINT64_MAX;
    const std::uint64_t T = total_known ? ab.total_bytes.load() : acked;
    const std::uint64_t limit = sh.receive_limit.load();
    // The receive limit is the receiver's progress plus a fixed window, so its growth stands for
    // bytes progressed. With 100 acknowledged at the accept and the limit up from 1000 to 1400, p
    // is 500, capped at T.
    const std::uint64_t grown = limit > c.limit_at_accept ? limit - c.limit_at_accept : 0;
    const std::uint64_t p = std::min(T, c.acked_at_accept + grown);
    // UINT64_MAX stands for a block total not known yet, which must not pass as complete.
    const bool all_acked = ab.total_blocks.load() != UINT64_MAX && ab.blocks.load() >= ab.total_blocks.load();
    if (c.progress) {
        // Counts only what this run added, leaving out the bytes already there at the accept.
        c.progress->bytes.store(p > c.acked_at_accept ? p - c.acked_at_accept : 0);
        if (all_acked) c.progress->done.store(true);
    }
    LogFigures f;
    for (const LaneStatusSlot& s : sh.slots) {
        f.rate_sum += s.pacing_rate.load(std::memory_order_relaxed);
        f.btl_sum += s.btl_bw.load(std::memory_order_relaxed);
        f.inflight += s.in_flight.load(std::memory_order_relaxed);
        f.sent += s.sent.load(std::memory_order_relaxed);
        f.retx += s.retransmitted.load(std::memory_order_relaxed);
        f.lost += s.lost.load(std::memory_order_relaxed);
    }
    std::string text = sender_status_text(c.awaiting_close.has_value(), all_acked, total_known, p, ab.total_bytes.load(), c.checking);
    if (c.observer)
        c.observer->sampled({.bytes = p, .pace = f.rate_sum, .rtt = lane0.tracker.srtt, .lost = f.lost,
                             .sent = f.sent, .phase = text},
                            now);
    // Averaged over at least a second, so short bursts don't set the peak and the divisor can't be
    // zero: 125,000,000 bytes in one second gives 1000.
    if (now - std::min(now, c.peak_since) >= kSec) {
        double g = static_cast<double>(acked - std::min(acked, c.peak_bytes)) * 8 / to_seconds(now - c.peak_since) / 1e6;
        c.peak_rate_mbps = std::max(c.peak_rate_mbps, g);
        c.peak_since = now;
        c.peak_bytes = acked;
    }
    if (c.log && now >= c.next_log) {
        // Counted from now rather than from the missed time, so a late tick is not followed by a
        // burst of lines.
        c.next_log = now + 100 * kMs;
        f.t = to_seconds(now - std::min(now, lane0.start_time));
        f.acked = acked;
        f.srtt = lane0.tracker.srtt;
        // Logged as 0 until the tracker has a sample.
        f.min_rtt = lane0.tracker.has_sample ? lane0.tracker.min_rtt : Duration{};
        c.log(rate_log_line(lane0.cc, f));
    }
}

}  // namespace ostrand
