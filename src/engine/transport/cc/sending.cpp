#include "engine/transport/cc/falcon_model.hpp"
#include "engine/transport/cc/sending_state.hpp"

namespace ostrand::falcon {

namespace {

constexpr std::size_t kMaxPacingLog = 4096;
constexpr Duration kPacingRefresh = kMs;  // an unchanged pacing rate is logged again after 1 ms
constexpr Duration kSentMarkSpacing = 250 * kUs;  // the sending total is marked every 250 µs ...
constexpr Duration kSentLog = 2 * kSec;                // ... for 2 s, as long as the delivery log
constexpr std::size_t kMaxSentMarks = 8192;
constexpr double kDrainedShare = 0.5;

}  // namespace

void Model::on_sent(MonoTime now, std::uint64_t bytes) {
    run_allowance(now);
    train_sent(now, bytes);
    round_.sent += bytes;
    Sending& s = sending_;
    s.total += bytes;
    // The newest mark moves forward until it is a spacing past the one before.
    if (s.marks.size() >= 2 && now - s.marks[s.marks.size() - 2].t < kSentMarkSpacing)
        s.marks.back() = {now, s.total};
    else
        s.marks.push_back({now, s.total});
    while (s.marks.size() > kMaxSentMarks || (s.marks.size() > 2 && now - s.marks.front().t > kSentLog))
        s.marks.pop_front();
}

// Bytes sent up to t, to within one mark's spacing; none before the oldest mark.
std::optional<std::uint64_t> Model::sent_by(MonoTime t) const {
    const std::deque<SentMark>& marks = sending_.marks;
    auto after = std::upper_bound(marks.begin(), marks.end(), t,
                                  [](MonoTime x, const SentMark& m) { return x < m.t; });
    if (after == marks.begin()) return std::nullopt;
    return std::prev(after)->total;
}

// What the sender put on the wire over the last `span`; the pacing rate when the marks do not
// reach back that far.
double Model::sent_rate_over(MonoTime now, Duration span) const {
    const std::optional<std::uint64_t> then =
        span != Duration{} && now.time_since_epoch() > span ? sent_by(now - span) : std::nullopt;
    if (!then) return pacing_rate();
    return static_cast<double>(sending_.total - *then) / to_seconds(span);
}

void Model::record_pacing(MonoTime now) {
    double p = clamp(rate_ * gain_);
    if (pacing_log_.empty() || p != pacing_log_.back().rate || now - pacing_log_.back().t >= kPacingRefresh) {
        pacing_log_.push_back({now, p});
        if (pacing_log_.size() > kMaxPacingLog) pacing_log_.pop_front();
    }
}

double Model::rate_in_force(MonoTime t) const {
    if (pacing_log_.empty()) return rate_;
    for (auto it = pacing_log_.rbegin(); it != pacing_log_.rend(); ++it)
        if (it->t <= t) return it->rate;
    return pacing_log_.front().rate;
}

double Model::max_pacing_in(MonoTime a, MonoTime b) const {
    double m = rate_in_force(a);
    // Entries are appended in time order, so the window is one contiguous stretch; this runs on
    // every acknowledgement, and the log holds up to 4096 entries.
    auto first = std::lower_bound(pacing_log_.begin(), pacing_log_.end(), a,
                                  [](const PacingEntry& e, MonoTime t) { return e.t < t; });
    for (auto it = first; it != pacing_log_.end() && it->t <= b; ++it) m = fmax2(m, it->rate);
    return m;
}

// The queue a packet sent now meets, µs: the reading less what the pacing has drained since the
// reading's packet left, at the rate the path delivers while the queue stands. A reading trails the
// bottleneck by the base round trip and its own queue, so a sender that waits for the readings to
// show the queue gone drains that much too long. Only half the drain counts: the readings are
// recent minima, and lanes that wake late send in bursts around their pacing.
double Model::queue_ahead(MonoTime now) const {
    const double q = delay_.q;
    const double d = delivery_.last;
    if (!(q > q_target()) || !(d > 0) || path_rtt_ == Duration{} || pacing_log_.empty()) return q;
    const MonoTime a = sub_floor0(now, path_rtt_ + span_of_us(q));
    auto it = std::lower_bound(pacing_log_.begin(), pacing_log_.end(), a,
                               [](const PacingEntry& e, MonoTime t) { return e.t < t; });
    double drained = 0;  // ns of the bottleneck's time
    MonoTime t = a;
    double cur = rate_in_force(a);
    for (; it != pacing_log_.end() && it->t < now; ++it) {
        drained += (1 - cur / d) * nanos(it->t - t);
        t = it->t;
        cur = it->rate;
    }
    if (now > t) drained += (1 - cur / d) * nanos(now - t);
    return fmax2(0.0, q - kDrainedShare * us_of_ns(drained));
}

}  // namespace ostrand::falcon
