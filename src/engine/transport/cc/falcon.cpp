#include "engine/transport/cc/falcon.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrand {

namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSec = 1'000'000'000;
constexpr double kWireFactor = 1500.0 / 1472.0;

// max and min that ignore a NaN operand.
double fmax2(double a, double b) { return std::fmax(a, b); }
double fmin2(double a, double b) { return std::fmin(a, b); }

std::uint64_t sub_floor0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
double secs(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

std::string_view phase_name(FalconPhase p) {
    switch (p) {
        case FalconPhase::Startup: return "Startup";
        case FalconPhase::Drain: return "Drain";
        case FalconPhase::Cruise: return "Cruise";
        case FalconPhase::Compete: return "Compete";
        case FalconPhase::Fixed: return "Fixed";
    }
    return "Startup";
}

RateConfig lane_rate_config(std::optional<double> expect, double max_rate, double min_rate, double start_rate,
                            RatePolicy policy, std::uint64_t lanes) {
    double n = static_cast<double>(std::max<std::uint64_t>(lanes, 1));
    RateConfig c;
    if (expect) c.expect_rate = *expect / n;
    c.max_rate = max_rate / n;
    c.min_rate = min_rate / n;
    c.start_rate = start_rate / n;
    c.lanes = lanes;
    c.policy = policy;
    return c;
}

RateState::RateState(const RateConfig& c) : cfg(c) {
    if (cfg.policy == RatePolicy::Fixed) {
        rate = cfg.max_rate;
        phase = FalconPhase::Fixed;
    } else {
        double start = std::isnan(cfg.start_rate) ? 0.0 : cfg.start_rate;
        rate = fmin2(cfg.max_rate, fmax2(fmax2(start, cfg.min_rate), 125000.0));
    }
}

double RateState::floor_rate() const { return fmin2(cfg.max_rate, fmax2(cfg.min_rate, 62500.0)); }
double RateState::clamp(double r) const { return fmin2(cfg.max_rate, fmax2(r, floor_rate())); }

std::uint64_t RateState::round_len() const { return std::max<std::uint64_t>(rtt, lan() ? kMs : 10 * kMs); }

double RateState::btl_bw() const {
    double b = round_max_delivery;
    std::size_t n = round_maxima.size();
    for (std::size_t i = n > 10 ? n - 10 : 0; i < n; ++i) b = fmax2(b, round_maxima[i]);
    return b;
}

double RateState::q_target() const {
    double base = lan() ? 12000.0 : 2500.0;
    if (background()) base = std::max(base, 5000.0);
    return fmin2(25000.0, fmax2(base, 2 * jitter + 1000.0));
}

double RateState::drain_gain() const {
    double excess = fmax2(0.0, q - q_target());
    return fmin2(0.95, fmax2(0.6, 1 - excess * 1000.0 / static_cast<double>(std::max<std::uint64_t>(rtt, 1))));
}

double RateState::loss_base() const {
    if (loss_rounds.empty()) return 0;
    double best = std::numeric_limits<double>::infinity();
    for (const LossRound& r : loss_rounds) {
        double p = r.share, n = static_cast<double>(r.packets);
        double v = r.packets <= 499 ? p + 2 * std::sqrt(fmax2(p, 1 / n) * (1 - p) / n) : p;
        best = fmin2(best, v);
    }
    return best;
}

std::uint64_t RateState::inflight_limit(std::uint64_t r) const {
    double bw = fmax2(btl_bw(), clamp(rate * gain));
    double limit = bw * 2 * static_cast<double>(std::max<std::uint64_t>(r, 100'000)) / 1e9;
    if (r < 2 * kMs) limit += 0.015 * bw;
    std::uint64_t n;
    if (!(limit > 0))
        n = 0;
    else if (limit >= 1.8e19)
        n = UINT64_MAX;
    else
        n = static_cast<std::uint64_t>(limit);
    return n > UINT64_MAX - 96'000 ? UINT64_MAX : n + 96'000;
}

double RateState::rate_in_force(std::uint64_t t) const {
    if (pacing_log.empty()) return rate;
    for (auto it = pacing_log.rbegin(); it != pacing_log.rend(); ++it)
        if (it->t <= t) return it->rate;
    return pacing_log.front().rate;
}

double RateState::max_pacing_in(std::uint64_t a, std::uint64_t b) const {
    double m = rate_in_force(a);
    // Entries are appended in time order, so the window is one contiguous stretch; this runs on
    // every acknowledgement, and the log holds up to 4096 entries.
    auto first = std::lower_bound(pacing_log.begin(), pacing_log.end(), a,
                                  [](const PacingEntry& e, std::uint64_t t) { return e.t < t; });
    for (auto it = first; it != pacing_log.end() && it->t <= b; ++it) m = fmax2(m, it->rate);
    return m;
}

std::optional<SlopeFit> RateState::delay_slope(std::uint64_t a, std::uint64_t b, bool recent_minima) const {
    // Samples are appended in send-time order, so the window is one contiguous stretch.
    auto first = std::lower_bound(slope_samples.begin(), slope_samples.end(), a,
                                  [](const SlopeSample& s, std::uint64_t t) { return s.sent < t; });
    auto last = std::upper_bound(first, slope_samples.end(), b,
                                 [](std::uint64_t t, const SlopeSample& s) { return t < s.sent; });
    const auto n = static_cast<std::size_t>(last - first);
    if (n < 6) return std::nullopt;
    const std::uint64_t lo = first->sent, hi = (last - 1)->sent;
    if (static_cast<double>(hi - lo) < 0.8 * static_cast<double>(b - a)) return std::nullopt;
    // The points are kept for the second pass: this runs on every acknowledgement over up to 4096
    // samples, and the two divisions per point were most of its cost.
    std::vector<std::pair<double, double>>& pts = fit_points_;
    pts.clear();
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (auto it = first; it != last; ++it) {
        const double x = secs(it->sent - a);
        const double y = static_cast<double>(recent_minima ? it->recent_min : it->delay) / 1e6;
        pts.emplace_back(x, y);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    double dn = static_cast<double>(n);
    double v = dn * sxx - sx * sx;
    if (std::fabs(v) < 1e-18) return std::nullopt;
    double w = (dn * sxy - sx * sy) / v;
    if (!std::isfinite(w)) return std::nullopt;
    double c = (sy - sx * w) / dn;
    double ss = 0;
    for (const auto& [x, y] : pts) {
        double r = y - w * x - c;
        ss += r * r;
    }
    double var = std::max(ss / std::max(dn - 2, 1.0), 4.0000000000000007e-10);
    double se = std::sqrt(var * dn / std::max(v, 0.0));
    if (!std::isfinite(se)) return std::nullopt;
    return SlopeFit{w, se};
}

void RateState::store_fit(const SlopeFit& f) {
    slope = f.slope;
    slope_z = f.se == 0 ? 0 : f.slope / f.se;
}

std::optional<double> RateState::delivery_shortfall(std::uint64_t s) const {
    if (s == 0 || delivery_log.empty()) return std::nullopt;
    std::uint64_t w = std::max<std::uint64_t>(rtt, 100 * kMs);
    const DeliveryEntry& newest = delivery_log.back();
    const DeliveryEntry* then = nullptr;
    for (auto it = delivery_log.rbegin(); it != delivery_log.rend(); ++it) {
        if (newest.t_us - it->t_us >= static_cast<std::int64_t>(w / 1000)) {
            then = &*it;
            break;
        }
    }
    if (!then || newest.bytes < then->bytes || newest.t_us <= then->t_us) return std::nullopt;
    double d = static_cast<double>(newest.bytes - then->bytes) / (static_cast<double>(newest.t_us - then->t_us) / 1e6) *
               kWireFactor;
    // Time-weighted mean pacing rate over [max(s - w, 0), s].
    std::uint64_t a = sub_floor0(s, w);
    if (s <= a) return std::nullopt;
    double area = 0;
    std::uint64_t t = a;
    double cur = rate_in_force(a);
    for (const PacingEntry& e : pacing_log) {
        if (e.t <= a) continue;
        if (e.t >= s) break;
        area += cur * static_cast<double>(e.t - t);
        t = e.t;
        cur = e.rate;
    }
    area += cur * static_cast<double>(s - t);
    double p = area / static_cast<double>(s - a);
    if (!(p > 0)) return std::nullopt;
    return 1 - d / (1 - fmin2(loss_base(), 0.5)) / p;
}

RateSnapshot RateState::snapshot() const {
    RateSnapshot s;
    s.phase = phase;
    s.rate = rate;
    s.gain = gain;
    s.pacing_rate = pacing_rate();
    s.btl_bw = btl_bw();
    s.q = q;
    s.q_target = q_target();
    s.jitter = jitter;
    s.loss_round = loss_round;
    s.loss_base = loss_base();
    s.slope = slope;
    s.slope_z = slope_z;
    s.share = share;
    s.last_beta = last_beta;
    s.delay_ceiling = delay_ceiling;
    s.hold = hold_running();
    s.probes = probes;
    s.cuts_slope = cuts_slope;
    s.cuts_delay = cuts_delay;
    s.cuts_loss = cuts_loss;
    s.cuts_skipped = cuts_skipped;
    s.holds = holds;
    s.stalls = stalls;
    s.ack_gaps = ack_gaps;
    s.compete_entries = compete_entries;
    return s;
}

double RateState::recent_delivery_max() const {
    double m = round_slowed ? 0 : round_max_delivery;
    std::size_t n = full_rounds.size();
    for (std::size_t i = n > 2 ? n - 2 : 0; i < n; ++i) m = fmax2(m, full_rounds[i]);
    return m;
}

// ---- actions ----------------------------------------------------------------------------

void RateState::update_cut_ref(std::uint64_t now, double base) {
    if (base > 0) {
        if (base > cut_ref || cut_ref <= 0 || now >= cut_ref_until) {
            cut_ref = base;
            failed_probes = 0;
        }
        cut_ref_until = now + 10 * kSec;
    }
}

void RateState::cut(std::uint64_t now, double beta) {
    double m = fmax2(round_slowed ? 0.0 : round_max_delivery, 0.0);
    std::size_t n = full_rounds.size();
    for (std::size_t i = n > 2 ? n - 2 : 0; i < n; ++i) m = fmax2(m, full_rounds[i]);
    double base = m > 0 ? fmin2(rate, m / (1 - fmin2(loss_base(), 0.5))) : rate;
    update_cut_ref(now, base);
    rate_before_cut = base;
    prev_reference = reference;
    max_q_since_cut = q;
    prev_growth_streak = growth_streak;
    reference = base;
    rate = clamp((1 - beta) * base);
    last_cut = now;
    last_beta = beta;
    low_q_rounds = growth_streak = 0;
    probe_start = probe_end = 0;
}

void RateState::hold(std::uint64_t now, double s) {
    hold_start = now;
    hold_rate = rate;
    hold_max_delivery = 0;
    hold_max_q = q;
    double lim = s <= 0 ? 1.0 : 1 / (1 + s);
    gain = fmin2(0.85, fmax2(0.7, fmin2(drain_gain(), lim)));
    holds += 1;
    probe_start = probe_end = 0;
    set_next_round(now);
}

void RateState::release_hold(std::uint64_t now, bool timed_out) {
    const std::uint64_t began = hold_start;
    hold_start = 0;
    double r0 = hold_rate, d = hold_max_delivery;
    if (!timed_out && d >= 0.9 * r0) {
        rate = r0;
        if (r0 < rate_before_cut && began >= last_cut && began - last_cut <= rtt) {
            rate = rate_before_cut;
            reference = prev_reference;
            growth_streak = prev_growth_streak;
        }
        if (hold_max_q > std::max(4 * q_target(), 15000.0)) learn_ceiling(now, rate);
        if (ceiling_in_force(now)) rate = fmin2(rate, 0.97 * delay_ceiling);
        stalls += 1;
        rate = clamp(rate);
        last_beta = 0;
        last_cut = now;
        low_q_rounds = loss_streak = 0;
    } else {
        double f = timed_out ? floor_rate() : gain * r0;
        double e = d > 0 ? fmax2(f, d) : f;
        rate = fmin2(r0, 0.98 * e);
        update_cut_ref(now, r0);
        if (now >= probe_timer && cut_ref <= 0 && btl_bw() > 0) {
            cut_ref = btl_bw();
            failed_probes = 0;
            cut_ref_until = now + 10 * kSec;
        }
        probe_floor = fmax2(e, floor_rate());
        cuts_slope += 1;
        probe_timer = now + round_len();
        rate = clamp(rate);
        last_beta = r0 > 0 ? 1 - rate / r0 : 0;
        reference = rate;
        last_cut = now;
        low_q_rounds = growth_streak = loss_streak = 0;
    }
    gain = q > std::max(2 * q_target(), 5000.0) ? drain_gain() : 1.0;
    set_next_round(now);
}

void RateState::enter_drain(std::uint64_t now, bool from_slope, double x) {
    phase = FalconPhase::Drain;
    double b = btl_bw();
    if (b > 0) {
        rate = b;
        gain = 0.75;
    }
    if (from_slope && x > 0) {
        rate = (b > 0 && 0.75 * b <= x && x <= 1.5 * b) ? b : x;
        gain = 0.75;
    }
    slope_hits = 0;
    rate = clamp(rate);
    reference = rate;
    last_cut = now;
    drain_until = now + round_len();
    set_next_round(now);
}

void RateState::enter_compete(std::uint64_t now) {
    rate = clamp(fmax2(rate, 0.5 * episode_reference));
    gain = 1;
    phase = FalconPhase::Compete;
    compete_slow_start = true;
    compete_exit_hits = 0;
    compete_delay_at_entry = recent_min_delay;
    compete_loss_at_entry = loss_base();
    compete_low_rounds = 0;
    compete_entries += 1;
    compete_probe_start = compete_probe_end = 0;
    next_compete_probe = now + kSec;
    share = 0;
}

void RateState::set_probe_floor(std::uint64_t now, double x) {
    if (now >= probe_timer && cut_ref <= 0 && btl_bw() > 0) {
        cut_ref = btl_bw();
        failed_probes = 0;
        cut_ref_until = now + 10 * kSec;
    }
    probe_floor = fmax2(x, floor_rate());
    probe_timer = now + round_len();
}

void RateState::learn_ceiling(std::uint64_t now, double r) {
    if (!(r > 0) || r < 0.9 * peak_rate_5s) return;
    double c = now < ceiling_until ? ceiling_sample : 0;
    if (c > 0 && std::fabs(r - c) <= 0.1 * c) delay_ceiling = delay_ceiling > 0 ? (delay_ceiling + r) / 2 : fmax2(c, r);
    ceiling_sample = r;
    ceiling_until = now + 20 * kSec;
}

// ---- per-acknowledgement estimators ---------------------------------------------------------

std::optional<double> RateState::delivery_sample(std::uint64_t sample_sent, double& uncapped) {
    const DeliveryEntry& now_e = delivery_log.back();
    std::int64_t spacing = static_cast<std::int64_t>(std::max<std::uint64_t>(rtt / 2000, 10'000));
    const DeliveryEntry* then = nullptr;
    for (std::size_t i = delivery_log.size() - 1; i-- > 0;) {
        if (now_e.t_us - delivery_log[i].t_us >= spacing) {
            then = &delivery_log[i];
            break;
        }
    }
    if (!then || now_e.bytes < then->bytes) return std::nullopt;
    double dt = static_cast<double>(now_e.t_us - then->t_us) / 1e6;
    double sample = static_cast<double>(now_e.bytes - then->bytes) / dt * kWireFactor;
    uncapped = sample;
    last_delivery = sample;
    if (sample_sent != 0) {
        double m = max_pacing_in(sub_floor0(sample_sent, rtt), sample_sent);
        if (m > 0) sample = fmin2(sample, 1.25 * m);
    }
    round_max_delivery = fmax2(round_max_delivery, sample);
    return sample;
}

void RateState::delay_step(const AckSample& a) {
    if (a.packet_count == 0) return;
    if (!have_delay_clock) {
        have_delay_clock = true;
        delay = 0;
    } else {
        delay += static_cast<std::int32_t>(a.delay_sample - last_delay_clock);
    }
    last_delay_clock = a.delay_sample;
    if (have_delay) jitter += (std::fabs(static_cast<double>(delay - last_delay)) - jitter) * 0.0625;
    have_delay = true;
    last_delay = delay;

    if (base_buckets.empty() || a.now - base_buckets.back().t >= kSec)
        base_buckets.push_back({a.now, delay});
    else
        base_buckets.back().delay = std::min(base_buckets.back().delay, delay);
    while (!base_buckets.empty() && a.now - base_buckets.front().t > 10 * kSec) base_buckets.pop_front();
    base_delay = delay;
    for (const TimedDelay& b : base_buckets) base_delay = std::min(base_delay, b.delay);

    recent_delays.push_back({a.now, delay});
    std::uint64_t window = std::min<std::uint64_t>(
        rtt, std::max<std::uint64_t>({10 * kMs, rtt / 4, static_cast<std::uint64_t>(3 * jitter * 1000)}));
    while (!recent_delays.empty() && a.now - recent_delays.front().t > window) recent_delays.pop_front();
    recent_min_delay = delay;
    for (const TimedDelay& r : recent_delays) recent_min_delay = std::min(recent_min_delay, r.delay);
    q = std::max(0.0, static_cast<double>(recent_min_delay - base_delay));

    if (a.sample_sent != 0) {
        slope_samples.push_back({a.sample_sent, delay, recent_min_delay});
        std::uint64_t keep = 4 * std::max<std::uint64_t>(rtt, 400 * kMs);
        while (!slope_samples.empty() &&
               (slope_samples.size() > 4096 || slope_samples.front().sent < sub_floor0(a.sample_sent, keep)))
            slope_samples.pop_front();
    }
}

void RateState::on_ack(const AckSample& a) {
    const std::uint64_t now = a.now;
    // Time bookkeeping.
    rtt = std::max<std::uint64_t>(a.srtt, kMs);
    if (a.min_rtt != 0) min_rtt = std::min(min_rtt, a.min_rtt);
    if (next_round == 0) next_round = now + std::max<std::uint64_t>(a.srtt, lan() ? kMs : 10 * kMs);
    round_delivered += a.newly_acked;
    round_lost += a.newly_lost;
    if (!have_rx_clock) {
        have_rx_clock = true;
        rx_time = 0;
    } else {
        rx_time += static_cast<std::int32_t>(a.rx_clock - last_rx_clock);
    }
    last_rx_clock = a.rx_clock;

    // 1. Delivery rate, and undoing a cut the path did not need.
    delivery_log.push_back({rx_time, a.bytes_received});
    while (delivery_log.size() >= 3 && delivery_log.back().t_us - delivery_log.front().t_us > 2'000'000)
        delivery_log.pop_front();
    double uncapped = 0;
    auto sample = delivery_sample(a.sample_sent, uncapped);
    if (sample && phase == FalconPhase::Cruise && !hold_running() && cut_ref > 0 && cut_ref > rate &&
        uncapped > 1.15 * cut_ref) {
        rate = cut_ref;
        if (cut_ref <= rate_before_cut) {
            reference = prev_reference;
            growth_streak = prev_growth_streak;
        } else {
            reference = cut_ref;
            growth_streak = 0;
        }
        if (max_q_since_cut > std::max(4 * q_target(), 15000.0)) learn_ceiling(now, cut_ref);
        if (ceiling_in_force(now)) rate = fmin2(rate, 0.97 * delay_ceiling);
        rate = clamp(rate);
        probe_floor = cut_ref = 0;
        stalls += 1;
    }

    // 2. Acknowledgement gaps on the receiver's clock.
    {
        std::int64_t g = rx_time - last_rx_time_seen;
        bool seen = have_rx_seen;
        last_rx_time_seen = rx_time;
        have_rx_seen = true;
        if (seen && (phase == FalconPhase::Drain || phase == FalconPhase::Cruise || phase == FalconPhase::Compete) &&
            g >= 40'000) {
            std::uint64_t g_ns = static_cast<std::uint64_t>(g) * 1000;
            std::uint64_t q_ns = static_cast<std::uint64_t>(q * 1000);
            std::uint64_t hold_off =
                std::min<std::uint64_t>(2 * g_ns + std::max<std::uint64_t>(sub_floor0(rtt, q_ns), 10 * kMs),
                                        1'500 * kMs);
            ack_gap_until = std::max(ack_gap_until, now + hold_off);
            ack_gaps += 1;
            stalls += 1;
            if (phase == FalconPhase::Cruise) probe_start = probe_end = 0;
        }
    }

    // 3. Five-second peak.
    if (rate > peak_rate_5s || now >= peak_rate_until) {
        peak_rate_5s = rate;
        peak_rate_until = now + 5 * kSec;
    }
    // 4.
    max_q_since_cut = fmax2(max_q_since_cut, q);

    // 5. Queue episodes.
    if (phase == FalconPhase::Cruise) {
        const double L = std::max(4 * q_target(), 15000.0);
        if (episode_start == 0) {
            if (q > L) {
                episode_start = now;
                episode_max_q = q;
                episode_max_delivery = 0;
                episode_rate = (now - last_cut < kSec && last_cut != 0) ? fmax2(rate, rate_before_cut) : rate;
            }
        } else {
            episode_max_q = fmax2(episode_max_q, q);
            episode_max_delivery = fmax2(episode_max_delivery, last_delivery);
            std::uint64_t elapsed = now - episode_start;
            if (q >= q_target() / 3) {
                if (elapsed > 1'500 * kMs) episode_start = 0;
            } else {
                episode_start = 0;
                bool delivered = episode_max_delivery >= episode_rate;
                if (episode_max_q >= 40000 && elapsed <= 1'500 * kMs && (delivered || rate >= 0.9 * episode_rate))
                    learn_ceiling(now, episode_rate);
                if (episode_max_q >= 40000 && elapsed <= 1'500 * kMs && delivered && rate < 0.9 * episode_rate &&
                    !hold_running()) {
                    double to = 0.97 * ((ceiling_in_force(now) && delay_ceiling > 0) ? delay_ceiling : episode_rate);
                    if (to > rate) {
                        rate = clamp(to);
                        probe_floor = 0;
                        stalls += 1;
                    }
                }
            }
        }
    }

    // 6.
    if (gain < 1) round_slowed = true;

    // 7. Pacing history and delay samples.
    {
        double p = clamp(rate * gain);
        if (pacing_log.empty() || p != pacing_log.back().rate || now - pacing_log.back().t > 999'999) {
            pacing_log.push_back({now, p});
            if (pacing_log.size() > 4096) pacing_log.pop_front();
        }
    }
    delay_step(a);

    // 8. Phase step.
    switch (phase) {
        case FalconPhase::Startup: startup_step(a); break;
        case FalconPhase::Cruise: cruise_step(a); break;
        case FalconPhase::Compete: compete_step(a); break;
        default: break;
    }

    // 9. Round end.
    if (now >= next_round) {
        on_round(now);
        set_next_round(now);
    }
}

void RateState::startup_step(const AckSample& a) {
    const std::uint64_t now = a.now;
    const double G = q_target();
    if (q > std::max(2 * G, 5000.0)) {
        if (high_q_since == 0) {
            high_q_since = now;
            high_q_at_start = q;
        } else if ((now - high_q_since >= rtt && q >= 1.5 * high_q_at_start) || q > std::max(8 * G, 20000.0)) {
            enter_drain(now, false, 0);
            return;
        }
    } else {
        high_q_since = 0;
    }
    if (a.sample_sent == 0) return;
    std::uint64_t s = a.sample_sent;
    std::uint64_t w = std::max<std::uint64_t>(rtt / 2, 40 * kMs);
    auto fit = delay_slope(sub_floor0(s, w), s, false);
    if (!fit) {
        slope_hits = 0;
        return;
    }
    store_fit(*fit);
    if (fit->slope > 0.25 && fit->slope > 4 * fit->se &&
        q >= static_cast<double>(w) * fit->slope * 0.25 / 1000) {
        if (++slope_hits >= 2) enter_drain(now, true, rate_in_force(sub_floor0(s, w / 2)) / (1 + fit->slope));
    } else {
        slope_hits = 0;
    }
}

void RateState::cruise_step(const AckSample& a) {
    const std::uint64_t now = a.now;
    const std::uint64_t s = a.sample_sent;
    const double G = q_target();
    const double L = std::max(4 * G, 15000.0);
    const std::uint64_t hold_after_cut = std::max<std::uint64_t>(3 * rtt / 2, 100 * kMs);
    const double base_target = std::max(lan() ? 12000.0 : 2500.0, background() ? 5000.0 : 0.0);

    // A. A hold is running.
    if (hold_running()) {
        hold_max_delivery = fmax2(hold_max_delivery, last_delivery);
        hold_max_q = fmax2(hold_max_q, q);
        if (now < ack_gap_until) {
            hold_max_delivery = fmax2(hold_rate, hold_max_delivery);
            release_hold(now, false);
        } else if (q <= G) {
            release_hold(now, false);
        } else {
            if (s != 0) {
                auto fit = delay_slope(sub_floor0(s, std::max<std::uint64_t>(rtt / 2, 80 * kMs)), s, true);
                if (fit) {
                    store_fit(*fit);
                    slope_time = now;
                    if (fit->slope < -0.2 && fit->slope < -3 * fit->se &&
                        static_cast<double>(rtt) * -fit->slope >= q * 1000)
                        release_hold(now, false);
                }
            }
            if (hold_running()) {
                std::uint64_t q_ns = static_cast<std::uint64_t>(q * 1000);
                std::uint64_t limit = std::max<std::uint64_t>(
                    4 * std::max<std::uint64_t>(sub_floor0(rtt, q_ns), 10 * kMs), 600 * kMs);
                if (now - hold_start >= limit) release_hold(now, true);
            }
        }
        return;
    }

    // B. A probe is running.
    if (probe_start != 0) {
        if (now >= probe_end) gain = 1;
        if (s > probe_end + 5 * kMs) {
            std::uint64_t ps = probe_start, pe = probe_end;
            auto fit = delay_slope(ps, pe, false);
            probe_start = probe_end = 0;
            gain = 1;
            if (fit) {
                store_fit(*fit);
                bool ok = fit->slope < 0.02 || fit->slope < 4 * fit->se ||
                          q < static_cast<double>(pe - ps) * fit->slope * 0.25 / 1000;
                if (ok) {
                    rate = cut_ref;
                    reference = cut_ref;
                    probe_floor = cut_ref = 0;
                    low_q_rounds = growth_streak = 0;
                    rate = clamp(rate);
                } else {
                    rate = clamp(fmin2(rate, max_pacing_in(ps, pe) / (1 + fit->slope)));
                    probe_floor = fmax2(fmin2(rate, probe_floor), floor_rate());
                    probe_timer = now + 30 * round_len();
                    failed_probes += 1;
                    if (q > G) {
                        phase = FalconPhase::Drain;
                        drain_until = now + 2 * round_len();
                        gain = drain_gain();
                        last_cut = now;
                    }
                }
            }
        }
        return;
    }

    // C. Probe decision.
    if (cut_ref > 0 && now < cut_ref_until && now >= probe_timer) {
        if (rate < 0.9 * cut_ref && failed_probes < 2 && !background() && q < G / 3 && low_q_rounds >= 2 &&
            s != 0 && !ceiling_in_force(now)) {
            probe_start = now;
            probe_end = now + std::max<std::uint64_t>(rtt / 2, 50 * kMs);
            gain = fmin2(1.25, fmax2(1.15, 1.05 * cut_ref / fmax2(rate, 1)));
            probes += 1;
            return;
        }
    }
    if (now >= probe_timer && (failed_probes >= 2 || cut_ref <= 0 || now >= cut_ref_until || rate >= 0.9 * cut_ref))
        probe_floor = cut_ref = 0;

    if (now < ack_gap_until) {
        if (q > G) low_q_rounds = growth_streak = 0;
        return;
    }
    const std::uint64_t since_cut = now - std::min(now, last_cut);

    // C1. Near a learned ceiling.
    if (!background() && ceiling_in_force(now) && rate <= 1.01 * 0.97 * delay_ceiling) {
        if (q > G) {
            low_q_rounds = growth_streak = 0;
            if (ceiling_check_since == 0) ceiling_check_since = now;
            double m = recent_delivery_max();
            if (m > 0 && m < 0.75 * 0.97 * delay_ceiling && now - ceiling_check_since >= 2 * kSec) {
                delay_ceiling = ceiling_sample = 0;
                ceiling_check_since = 0;
                cut(now, fmin2(0.1, fmax2(0.02, 1 - m / rate)));
                cuts_delay += 1;
                if (q > std::max(2 * G, 5000.0)) gain = drain_gain();
                set_next_round(now);
            } else if (since_cut >= hold_after_cut) {
                cut(now, 0.02);
                cuts_delay += 1;
                stalls += 1;
            }
        } else {
            ceiling_check_since = 0;
            std::uint64_t q_ns = static_cast<std::uint64_t>(q * 1000);
            if (0.97 * delay_ceiling > rate && q < G / 3 &&
                since_cut >= std::max<std::uint64_t>(sub_floor0(rtt, q_ns), 10 * kMs))
                rate = clamp(0.97 * delay_ceiling);
        }
        return;
    }

    // C2. The slope test.
    if (since_cut >= rtt && s != 0) {
        std::uint64_t w = std::max<std::uint64_t>(rtt / 2, 80 * kMs);
        std::uint64_t a0 = sub_floor0(s, w);
        if (s >= w && a0 >= last_cut) {
            auto fit = delay_slope(a0, s, true);
            if (fit) {
                store_fit(*fit);
                slope_time = now;
                bool steep = slope > 0.05 && slope_z > 8 && q >= static_cast<double>(w) * slope * 0.25 / 1000;
                if (steep) {
                    auto f = delivery_shortfall(s);
                    bool act = false;
                    if (q > base_target) {
                        if (f) {
                            if (*f >= 0.5 * slope / (1 + slope))
                                act = true;
                            else
                                cuts_skipped += 1;
                        } else {
                            act = true;
                        }
                    }
                    if (act) {
                        double m = max_pacing_in(a0, s) / (1 + slope) * 0.98;
                        if (!background() && 0.8 * rate > m) {
                            hold(now, slope);
                            return;
                        }
                        double before = rate;
                        cut(now, fmin2(0.1, fmax2(0.02, 2 * slope)));
                        if (m < rate) {
                            rate = clamp(m);
                            last_beta = before > 0 ? 1 - rate / before : 0;
                        }
                        set_probe_floor(now, m / 0.98);
                        cuts_slope += 1;
                        if (q > std::max(2 * G, 5000.0)) gain = drain_gain();
                        set_next_round(now);
                        return;
                    }
                }
            }
        }
    }

    // C3. The delay test.
    if (q > G && since_cut >= hold_after_cut) {
        if (background()) {
            cut(now, 0.5);
            cuts_delay += 1;
            if (q > L) gain = drain_gain();
            set_next_round(now);
            return;
        }
        if (slope_time > last_cut && slope < 0 && slope_z < -3) {
            cuts_skipped += 1;
            low_q_rounds = growth_streak = 0;
            return;
        }
        double m = recent_delivery_max();
        bool fresh = slope_z > 3 && slope_time > last_cut;
        double sp = fresh ? fmax2(slope, 0) : 0;
        if (sp > 0) {
            auto f = delivery_shortfall(s);
            if (f && *f < 0.02 && *f < 0.5 * sp / (1 + sp)) {
                cuts_skipped += 1;
                low_q_rounds = growth_streak = 0;
                return;
            }
        }
        if (q > L) {
            hold(now, sp);
        } else if (m > 0 && rate <= 0.95 * m) {
            cuts_skipped += 1;
            low_q_rounds = growth_streak = 0;
        } else {
            double beta = fmin2(0.1, fmax2(0.02, (q - 0.5 * G) * 1000 / static_cast<double>(hold_after_cut)));
            if (fresh && slope > 0) beta = fmax2(beta, fmin2(2 * slope, 0.1));
            cut(now, beta);
            cuts_delay += 1;
            set_next_round(now);
        }
    }
}

void RateState::compete_step(const AckSample& a) {
    const std::uint64_t now = a.now;
    const std::uint64_t s = a.sample_sent;
    const double lanes = static_cast<double>(std::max<std::uint64_t>(cfg.lanes, 1));
    if (!compete_slow_start) {
        double t = (static_cast<double>(now) - static_cast<double>(cubic_epoch)) / 1e9 - cubic_k;
        double W = t * t * t * 0.4 / lanes + w_max;
        rate = clamp(fmax2(W, 2) * 1500 / secs(rtt));
    }
    std::uint64_t w = std::max<std::uint64_t>(rtt / 2, 50 * kMs);
    if (compete_probe_start != 0) {
        if (now >= compete_probe_end) gain = 1;
        if (s > compete_probe_end + 5 * kMs) {
            std::uint64_t ps = compete_probe_start, pe = compete_probe_end;
            double before = 0;
            if (auto fb = delay_slope(sub_floor0(ps, w), ps, true); fb && std::fabs(fb->slope) > 3 * fb->se)
                before = fb->slope;
            slope_before_probe = before;
            if (auto fd = delay_slope(ps, pe, true)) {
                store_fit(*fd);
                double sh = 2 * (before - fd->slope);
                if (std::isfinite(sh)) share = fmin2(1.5, fmax2(0, sh));
                bool falling = fd->se == 0 ? fd->slope < 0 : fd->slope < -2 * fd->se;
                compete_exit_hits = (falling && share > 0.8) ? compete_exit_hits + 1 : 0;
                if (compete_exit_hits >= 2) {
                    phase = FalconPhase::Cruise;
                    double m = recent_delivery_max();
                    if (m > 0) rate = m;
                    reference = rate;
                    growth_streak = high_q_rounds = 0;
                    compete_slow_start = false;
                    last_cut = now;
                    rate = clamp(rate);
                }
            }
            compete_probe_start = compete_probe_end = 0;
            gain = 1;
            next_compete_probe = now + 2 * kSec;
        }
    } else if (s != 0 && now >= next_compete_probe) {
        compete_probe_start = now;
        compete_probe_end = now + w;
        slope_before_probe = std::fabs(slope_z) > 3 ? slope : 0;
        gain = 0.5;
    }
}

// ---- per-round update -----------------------------------------------------------------------

void RateState::on_round(std::uint64_t now) {
    const std::uint64_t lost = round_lost;
    const std::uint64_t total = round_delivered + lost;
    double u = 0;
    if (total >= 50) {
        u = static_cast<double>(lost) / static_cast<double>(total);
        loss_rounds.push_back({u, total});
        if (loss_rounds.size() > 20) loss_rounds.pop_front();
        prev_loss_round = loss_round;
        prev_loss_round_packets = loss_round_packets;
        loss_round = u;
        loss_round_packets = total;
    }
    round_maxima.push_back(round_max_delivery);
    if (round_maxima.size() > 30) round_maxima.pop_front();
    if (!round_slowed) {
        full_rounds.push_back(round_max_delivery);
        if (full_rounds.size() > 10) full_rounds.pop_front();
    }
    round_slowed = gain < 1;
    round_max_delivery = 0;
    lost_last_round = lost;
    round_delivered = round_lost = 0;
    const bool sl = send_limited;
    send_limited = false;
    const double b = btl_bw();
    const double G = q_target();
    const double lb = loss_base();
    const double L = std::max(4 * G, 15000.0);
    const double lanes = static_cast<double>(std::max<std::uint64_t>(cfg.lanes, 1));

    switch (phase) {
        case FalconPhase::Startup: {
            if (b > 0 && b >= 1.25 * startup_best) {
                startup_best = b;
                startup_flat_rounds = 0;
            } else {
                startup_flat_rounds += 1;
            }
            bool full = startup_flat_rounds >= 3;
            bool risen = u > lb + 0.1;
            if (loss_round_packets >= 200 && prev_loss_round_packets >= 200) {
                double n1 = static_cast<double>(loss_round_packets), n0 = static_cast<double>(prev_loss_round_packets);
                double r1 = fmax2(u, 1 / n1), r0 = fmax2(prev_loss_round, 1 / n0);
                if (u - prev_loss_round > std::max(3 * std::sqrt(r1 * (1 - r1) / n1 + r0 * (1 - r0) / n0), 0.02))
                    risen = true;
            }
            if (full || risen) {
                enter_drain(now, false, 0);
            } else if (!sl) {
                double next = 2 * rate;
                if (cfg.expect_rate) next = fmin2(2 * rate, fmax2(1.1 * rate, 1.1 * *cfg.expect_rate));
                rate = next;
            }
            break;
        }
        case FalconPhase::Drain:
            if (q <= G || now >= drain_until) {
                phase = FalconPhase::Cruise;
                gain = 1;
            } else {
                gain = drain_gain();
            }
            break;
        case FalconPhase::Cruise: {
            if (hold_running()) {
                if (q > G) {
                    if (high_q_rounds++ == 0 || episode_reference == 0) episode_reference = fmax2(rate, reference);
                } else {
                    high_q_rounds = 0;
                }
                break;
            }
            const double step = (background() ? 0.25 : 1.0) *
                                fmax2(0.25 * std::sqrt(fmax2(b * lanes / 125000, 1)) / lanes, 0.5) * 125000;
            const bool near_ceiling = ceiling_in_force(now) && rate <= 1.01 * 0.97 * delay_ceiling;
            gain = (q > L && !near_ceiling) ? drain_gain() : 1.0;
            if (min_rtt >= 1 && min_rtt < 500'000 && b > 0) {
                rate = fmin2(rate, 1.05 * b);
                loss_streak = 0;
            } else if (min_rtt >= 500'000 && q <= G && u - lb > std::max(lb, 0.02) && now >= ack_gap_until) {
                loss_streak += 1;
            } else {
                loss_streak = 0;
            }
            bool done = false;
            if (q > G) {
                if (high_q_rounds++ == 0) episode_reference = fmax2(rate, reference);
                if (high_q_rounds >= 8 && !background() && rate < 0.6 * episode_reference &&
                    b < 0.75 * episode_reference) {
                    enter_compete(now);
                    done = true;
                }
            } else {
                high_q_rounds = 0;
            }
            if (!done && loss_streak >= 2 && now - std::min(now, last_cut) >= 2 * rtt) {
                cut(now, background() ? 0.5 : fmin2(0.3, fmax2(0.05, u - lb)));
                cuts_loss += 1;
                loss_streak = 0;
                done = true;
            }
            if (!done) {
                if (q > G || sl) {
                    low_q_rounds = growth_streak = 0;
                } else if (q < G / 3) {
                    low_q_rounds += 1;
                    double f = probe_floor > 0 ? fmin2(probe_floor, b) : b;
                    if (!background() && f > 0 && low_q_rounds >= 2 && rate < 0.7 * f) {
                        rate = 0.85 * f;
                        if (ceiling_in_force(now)) rate = fmin2(rate, 0.97 * delay_ceiling);
                        growth_streak = 0;
                    } else {
                        growth_streak = rate > 1.05 * reference ? growth_streak + 1 : 0;
                        double X = (b > 0 && !background() && rate < 1.03 * b / (1 - fmin2(lb, 0.5)) &&
                                    rate > 1.05 * reference)
                                       ? std::min<std::uint32_t>(growth_streak, 16)
                                       : 1;
                        if (!background() && ceiling_in_force(now) && rate >= 0.97 * delay_ceiling) {
                            rate += 0.5 * step;
                            growth_streak = 0;
                            delay_ceiling = fmax2(delay_ceiling, rate);
                        } else {
                            rate += std::max(X, 1.0) * step;
                        }
                    }
                } else {
                    low_q_rounds = growth_streak = 0;
                    rate += step;
                }
            }
            if (phase == FalconPhase::Cruise && b > 0) rate = fmin2(rate, 2 * b + step);
            break;
        }
        case FalconPhase::Compete: {
            std::uint64_t need = cfg.lanes >= 2 ? 1 : 2;
            if (lost >= need && u - compete_loss_at_entry > fmax2(0.5 * compete_loss_at_entry, 0.0005) &&
                now - std::min(now, last_cut) >= rtt) {
                w_max = fmax2(rate * secs(rtt) / 1500, 2);
                cubic_k = std::cbrt(0.30000000000000004 * w_max / (0.4 / lanes));
                cubic_epoch = now;
                rate = 0.7 * w_max * 1500 / secs(rtt);
                last_cut = now;
                compete_slow_start = false;
                cuts_loss += 1;
                rate = clamp(rate);
            } else if (compete_slow_start && !sl) {
                rate = 2 * rate;
            }
            compete_low_rounds = q < G / 3 ? compete_low_rounds + 1 : 0;
            if (compete_low_rounds >= 3) {
                phase = FalconPhase::Cruise;
                reference = rate;
                growth_streak = high_q_rounds = 0;
                compete_slow_start = false;
                gain = 1;
                compete_probe_start = compete_probe_end = 0;
            }
            break;
        }
        case FalconPhase::Fixed: break;
    }
    rate = clamp(rate);
}

}  // namespace ostrand
