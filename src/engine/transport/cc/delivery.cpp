#include "engine/transport/cc/delivery_state.hpp"
#include "engine/transport/cc/falcon_model.hpp"

namespace ostrand::falcon {

namespace {

constexpr std::int64_t kDeliveryLogUs = us_count(2 * kSec);  // the delivery log keeps 2 s of receiver time ...
constexpr std::size_t kDeliveryLogKeep = 2;         // ... and at least two entries
// A delivery sample spans half an RTT, at least 10 ms.
constexpr std::int64_t kMinDeliverySpacingUs = us_count(10 * kMs);
constexpr double kDeliveryCap = 1.25;  // a sample above 1.25 × the pacing of its packets is a burst of acks
constexpr std::size_t kBtlBwRounds = 10;   // the bottleneck estimate: the best of the last 10 rounds
constexpr std::size_t kRecentFullRounds = 2;  // the recent delivery maximum: the last two full rounds
constexpr Duration kShortfallWindow = 100 * kMs;  // delivery against pacing over an RTT, at least 100 ms
constexpr double kMinKeptUpBytes = 16 * 1500.0;  // a sample over fewer bytes sent says nothing of the path

// The rate is proven by a delivery sample of packets all sent at it, over an eighth of a round
// trip (at least 10 ms and 16 packets), so it doubles about once a round trip; a proof as long as
// the bottleneck estimate's samples, half a round trip, would double it once every one and a half.
// Beside other lanes the proof spans a third of a round trip: the lanes double some milliseconds
// apart, as their processors allow, and a proof that ends before the later lanes doubled reads the
// path's room before they took it, so a lane would double twice on one rate of the whole transfer.
constexpr std::uint64_t kProofRtts = 8;
constexpr std::uint64_t kLanesProofRtts = 3;

// No delay cut while the rate is under 95 % of what the path delivers to the lane: the queue drains
// already. A lane alone on its path reads that off the round's best delivery sample, which after a
// late wake shows what the path carries. Beside other lanes of its transfer it takes its delivery
// over a round trip (at least 100 ms) against its pacing: the burst that makes up a late wake, its
// own or another lane's, drains at up to the whole path's rate, and samples of it would keep every
// lane from cutting while together they hold the queue full.
constexpr double kKeepAboveDelivery = 0.95;

}  // namespace

void Model::update_clocks(const AckSample& a) {
    rtt_ = std::max(a.srtt, kMs);
    if (a.min_rtt != Duration{}) {
        min_rtt_ = std::min(min_rtt_, a.min_rtt);
        path_rtt_ = a.min_rtt;
    }
    if (next_round_ == MonoTime{}) next_round_ = a.now + std::max(a.srtt, min_round());
    round_.delivered += a.newly_acked;
    round_.lost += a.newly_lost;
    if (!delivery_.have_rx_clock) {
        delivery_.have_rx_clock = true;
        delivery_.rx_time = 0;
    } else {
        delivery_.rx_time += static_cast<std::int32_t>(a.rx_clock - delivery_.last_rx_clock);
    }
    delivery_.last_rx_clock = a.rx_clock;
}

void Model::update_delivery(const AckSample& a) {
    std::deque<DeliveryEntry>& log = delivery_.log;
    const MonoTime sent = a.sample_sent != MonoTime{} ? a.sample_sent : (log.empty() ? MonoTime{} : log.back().sent);
    log.push_back({delivery_.rx_time, a.bytes_received, sent});
    while (log.size() > kDeliveryLogKeep && log.back().t_us - log.front().t_us > kDeliveryLogUs) log.pop_front();
    double uncapped = 0;
    auto sample = delivery_sample(a.sample_sent, uncapped);
    if (sample) undo_unneeded_cut(a.now, uncapped);
}

std::optional<double> Model::delivery_sample(MonoTime sample_sent, double& uncapped) {
    const std::deque<DeliveryEntry>& log = delivery_.log;
    const DeliveryEntry& now_e = log.back();
    std::int64_t spacing = static_cast<std::int64_t>(std::max<std::uint64_t>(rtt_ / 2 / kUs, kMinDeliverySpacingUs));
    const auto start = delivery_span_start(spacing);
    if (!start) return std::nullopt;
    const DeliveryEntry* then = &log[*start];
    if (now_e.bytes < then->bytes) return std::nullopt;
    double dt = secs_of_us(static_cast<double>(now_e.t_us - then->t_us));
    double sample = static_cast<double>(now_e.bytes - then->bytes) / dt * kWireFactor;
    uncapped = sample;
    delivery_.last = sample;
    delivery_.kept_up = kept_up_over(*then, now_e, sample);
    if (sample_sent != MonoTime{}) {
        double m = max_pacing_in(sub_floor0(sample_sent, rtt_), sample_sent);
        if (m > 0) sample = fmin2(sample, kDeliveryCap * m);
    }
    round_.max_delivery = fmax2(round_.max_delivery, sample);
    return sample;
}

// The newest entry before the log's last that is at least `span` older than it; none when there is
// none. This runs on every acknowledgement over up to half a round trip of entries, one for every
// 32 packets (130 at 1 Gbit/s and 100 ms, more on longer paths), so it bisects. Receive times grow
// along the log, except where acknowledgements came out of order or a peer's clock ran back: the
// bisection is written out so that it stays defined on such a log, and it only ever returns an
// entry it found old enough.
std::optional<std::size_t> Model::delivery_span_start(std::int64_t span) const {
    const std::deque<DeliveryEntry>& log = delivery_.log;
    const std::int64_t newest = log.back().t_us;
    std::size_t lo = 0, hi = log.size() - 1;  // the answer is below hi
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (newest - log[mid].t_us >= span)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return std::nullopt;
    return lo - 1;
}

// The send rate of the packets delivered between two acknowledgements, and a delivery rate's share
// of it; none when they span no send times or too few bytes sent to say anything of the path.
std::optional<KeptUp> Model::kept_up_over(const DeliveryEntry& from, const DeliveryEntry& to,
                                                        double delivery) const {
    if (from.sent == MonoTime{} || to.sent <= from.sent) return std::nullopt;
    auto a = sent_by(from.sent), b = sent_by(to.sent);
    if (!a || !b || *b <= *a || static_cast<double>(*b - *a) < kMinKeptUpBytes) return std::nullopt;
    const double sent_rate = static_cast<double>(*b - *a) / to_seconds(to.sent - from.sent);
    return KeptUp{delivery / sent_rate, sent_rate};
}

// The latest delivery sample over the proof span of packets all sent from `since` on; none until
// there is one.
std::optional<KeptUp> Model::rate_proof(MonoTime since) const {
    const std::deque<DeliveryEntry>& log = delivery_.log;
    const DeliveryEntry& to = log.back();
    const std::uint64_t rtts = cfg_.lanes > 1 ? kLanesProofRtts : kProofRtts;
    const auto span = static_cast<std::int64_t>(std::max<std::uint64_t>(rtt_ / rtts / kUs, kMinDeliverySpacingUs));
    const auto start = delivery_span_start(span);
    if (!start) return std::nullopt;
    // Send times only grow along the log: past the first entry sent before `since`, none will do.
    for (std::size_t i = *start + 1; i-- > 0 && log[i].sent >= since;) {
        const DeliveryEntry& from = log[i];
        if (to.t_us - from.t_us < span || to.bytes < from.bytes ||
            static_cast<double>(to.bytes - from.bytes) * kWireFactor < kMinKeptUpBytes)
            continue;
        const double dt = secs_of_us(static_cast<double>(to.t_us - from.t_us));
        return kept_up_over(from, to, static_cast<double>(to.bytes - from.bytes) / dt * kWireFactor);
    }
    return std::nullopt;
}

double Model::btl_bw() const {
    double b = round_.max_delivery;
    const std::deque<double>& m = delivery_.round_maxima;
    std::size_t n = m.size();
    for (std::size_t i = n > kBtlBwRounds ? n - kBtlBwRounds : 0; i < n; ++i) b = fmax2(b, m[i]);
    return b;
}

double Model::recent_delivery_max() const {
    double m = round_.slowed ? 0 : round_.max_delivery;
    const std::deque<double>& full = delivery_.full_rounds;
    std::size_t n = full.size();
    for (std::size_t i = n > kRecentFullRounds ? n - kRecentFullRounds : 0; i < n; ++i) m = fmax2(m, full[i]);
    return m;
}

std::optional<double> Model::delivery_shortfall(MonoTime s) const {
    const std::deque<DeliveryEntry>& log = delivery_.log;
    if (s == MonoTime{} || log.empty()) return std::nullopt;
    const Duration w = std::max(rtt_, kShortfallWindow);
    const DeliveryEntry& newest = log.back();
    const DeliveryEntry* then = nullptr;
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (newest.t_us - it->t_us >= static_cast<std::int64_t>(w / kUs)) {
            then = &*it;
            break;
        }
    }
    if (!then || newest.bytes < then->bytes || newest.t_us <= then->t_us) return std::nullopt;
    double d = static_cast<double>(newest.bytes - then->bytes) /
               secs_of_us(static_cast<double>(newest.t_us - then->t_us)) * kWireFactor;
    // Time-weighted mean pacing rate over [max(s - w, 0), s].
    const MonoTime a = sub_floor0(s, w);
    if (s <= a) return std::nullopt;
    double area = 0;
    MonoTime t = a;
    double cur = rate_in_force(a);
    for (const PacingEntry& e : pacing_log_) {
        if (e.t <= a) continue;
        if (e.t >= s) break;
        area += cur * nanos(e.t - t);
        t = e.t;
        cur = e.rate;
    }
    area += cur * nanos(s - t);
    double p = area / nanos(s - a);
    if (!(p > 0)) return std::nullopt;
    return 1 - d / (1 - fmin2(loss_base(), kMaxLossAllowance)) / p;
}

bool Model::delivers_more_than_rate(MonoTime s) const {
    if (cfg_.lanes <= 1) {
        const double m = recent_delivery_max();
        return m > 0 && rate_ <= kKeepAboveDelivery * m;
    }
    const auto f = delivery_shortfall(s != MonoTime{} ? s : delivery_.log.back().sent);
    return f && 1 - *f >= 1 / kKeepAboveDelivery;
}

}  // namespace ostrand::falcon
