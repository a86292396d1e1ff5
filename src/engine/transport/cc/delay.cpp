#include "engine/transport/cc/delay_state.hpp"
#include "engine/transport/cc/falcon_model.hpp"

namespace ostrand::falcon {

namespace {

constexpr double kJitterGain = 0.0625;  // 1/16, the interarrival jitter filter of RFC 3550
constexpr Duration kBaseBucket = kSec;       // the base delay keeps a minimum per second ...
constexpr Duration kBaseWindow = 10 * kSec;  // ... over 10 s: long enough to see an empty queue
constexpr Duration kMinRecentWindow = 10 * kMs;  // the recent minimum spans max(10 ms, RTT/4, ...
constexpr std::uint64_t kRecentWindowRtts = 4;       // ...
constexpr double kRecentWindowJitters = 3;           // ... 3 × jitter), at most an RTT
constexpr std::size_t kMaxSlopeSamples = 4096;
constexpr std::uint64_t kSlopeHistoryRtts = 4;  // slope samples are kept 4 RTTs, at least 1.6 s
constexpr Duration kMinSlopeRtt = 400 * kMs;
constexpr std::size_t kMinSlopeSamples = 6;  // a fit needs six samples ...
constexpr double kMinSlopeSpan = 0.8;       // ... spread over four fifths of its window
constexpr double kSingularFit = 1e-18;
constexpr double kMinResidualSpread = 20e-6;  // residuals taken as at least 20 µs (seconds)
constexpr double kMinResidualVariance = kMinResidualSpread * kMinResidualSpread;
static_assert(kMinResidualVariance == 4.0000000000000007e-10);

}  // namespace

void Model::update_delay(const AckSample& a) {
    if (a.packet_count == 0) return;
    Delay& d = delay_;
    if (!d.have_clock) {
        d.have_clock = true;
        d.sample = 0;
    } else {
        d.sample += static_cast<std::int32_t>(a.delay_sample - d.last_clock);
    }
    d.last_clock = a.delay_sample;
    if (d.have_last) d.jitter += (std::fabs(static_cast<double>(d.sample - d.last)) - d.jitter) * kJitterGain;
    d.have_last = true;
    d.last = d.sample;

    if (d.base_buckets.empty() || a.now - d.base_buckets.back().t >= kBaseBucket)
        d.base_buckets.push_back({a.now, d.sample});
    else
        d.base_buckets.back().delay = std::min(d.base_buckets.back().delay, d.sample);
    while (!d.base_buckets.empty() && a.now - d.base_buckets.front().t > kBaseWindow) d.base_buckets.pop_front();
    d.base = d.sample;
    for (const TimedDelay& b : d.base_buckets) d.base = std::min(d.base, b.delay);

    d.recent.push_back({a.now, d.sample});
    const Duration window = std::min(
        rtt_, std::max({kMinRecentWindow, rtt_ / kRecentWindowRtts, span_of_us(kRecentWindowJitters * d.jitter)}));
    while (!d.recent.empty() && a.now - d.recent.front().t > window) d.recent.pop_front();
    d.recent_min = d.sample;
    for (const TimedDelay& r : d.recent) d.recent_min = std::min(d.recent_min, r.delay);
    d.q = std::max(0.0, static_cast<double>(d.recent_min - d.base));

    if (a.sample_sent != MonoTime{}) {
        std::deque<SlopeSample>& samples = slope_.samples;
        samples.push_back({a.sample_sent, d.sample, d.recent_min});
        const Duration keep = kSlopeHistoryRtts * std::max(rtt_, kMinSlopeRtt);
        while (!samples.empty() &&
               (samples.size() > kMaxSlopeSamples || samples.front().sent < sub_floor0(a.sample_sent, keep)))
            samples.pop_front();
    }
}

std::optional<SlopeFit> Model::delay_slope(MonoTime a, MonoTime b, bool recent_minima) const {
    const std::deque<SlopeSample>& samples = slope_.samples;
    // Samples are appended in send-time order, so the window is one contiguous stretch.
    auto first = std::lower_bound(samples.begin(), samples.end(), a,
                                  [](const SlopeSample& s, MonoTime t) { return s.sent < t; });
    auto last = std::upper_bound(first, samples.end(), b,
                                 [](MonoTime t, const SlopeSample& s) { return t < s.sent; });
    const auto n = static_cast<std::size_t>(last - first);
    if (n < kMinSlopeSamples) return std::nullopt;
    const MonoTime lo = first->sent, hi = (last - 1)->sent;
    if (nanos(hi - lo) < kMinSlopeSpan * nanos(b - a)) return std::nullopt;
    // This runs on every acknowledgement over up to 4096 samples; its divisions were most of its
    // cost. The heights come worked out with the samples; the offsets are taken in their own pass,
    // which the divisions alone bound, and summed in the order they always were.
    std::vector<std::pair<double, double>>& pts = fit_points_;
    pts.resize(n);
    std::size_t k = 0;
    for (auto it = first; it != last; ++it, ++k)
        pts[k] = {to_seconds(it->sent - a), recent_minima ? it->recent_min_s : it->delay_s};
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, y] : pts) {
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    double dn = static_cast<double>(n);
    double v = dn * sxx - sx * sx;
    if (std::fabs(v) < kSingularFit) return std::nullopt;
    double w = (dn * sxy - sx * sy) / v;
    if (!std::isfinite(w)) return std::nullopt;
    double c = (sy - sx * w) / dn;
    double ss = 0;
    for (const auto& [x, y] : pts) {
        double r = y - w * x - c;
        ss += r * r;
    }
    // n − 2 degrees of freedom: the fit took two.
    double var = std::max(ss / std::max(dn - 2, 1.0), kMinResidualVariance);
    double se = std::sqrt(var * dn / std::max(v, 0.0));
    if (!std::isfinite(se)) return std::nullopt;
    return SlopeFit{w, se};
}

void Model::store_fit(const SlopeFit& f) {
    slope_.slope = f.slope;
    slope_.z = f.se == 0 ? 0 : f.slope / f.se;
}

}  // namespace ostrand::falcon
