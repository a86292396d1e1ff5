#include "engine/transport/cc/falcon_model.hpp"
#include "engine/transport/cc/train_state.hpp"

namespace ostrand::falcon {

namespace {

// 64 packets of 1500 bytes: two of the sender's batches of 32, so that the receiver, which
// acknowledges every 32 data packets, acknowledges the train at least twice while it arrives.
constexpr std::uint64_t kTrainBytes = 64 * 1500;
// The train's pacing: a batch of 32 every 240 µs, faster than a gigabit bottleneck drains one
// (380 µs), so the queue the train meets there never empties between its batches.
constexpr double kTrainRate = 200'000'000;
// A train the in-flight limit or the source holds back this long is over: past its first
// millisecond it no longer leaves back to back.
constexpr Duration kTrainSendTime = kMs;
// The train leaves 2 ms after the lane's first packet, behind the first packets of the lanes the
// acceptance woke with it: each lane's base delay is then that of an empty queue, not of the queue
// the train leaves, which on a small link is the whole queue, and which such a lane would never
// see drain.
constexpr Duration kTrainDelay = 2 * kMs;
// A span of the train's delivery shorter than this says more of the receiver's wake-ups, which
// take its packets in batches, than of the path; and one over fewer bytes says nothing.
constexpr std::int64_t kMinTrainSpanUs = us_count(250 * kUs);
constexpr double kMinTrainBytes = 16 * 1500;
// The spacing shows the path's whole rate, the share the other lanes' first packets took of it
// aside: each lane starts Startup from half of its share, as from the hello exchange's sample.
constexpr double kTrainRateShare = 0.5;

}  // namespace

// The transfer's first lane sends the train, unless a remembered or given rate is expected, the
// hello exchange gave a sample already, the start is already as fast as the train would make it,
// or the lanes run a fixed rate.
void Model::start_train() {
    if (cfg_.policy != RatePolicy::Auto || cfg_.expect_rate || cfg_.first_rate > 0 || (cfg_.group && lane_ != 0))
        return;
    if (!(rate_ < kTrainRate * kTrainRateShare)) return;
    train_.step = Train::Step::Armed;
}

// Only where the handshake's round trip shows a path long enough that the transfer's start sends
// a train's bytes in it anyway: the train then only sends them sooner, and on a short path, where
// Startup's doublings come quickly, a small link's queue takes no burst.
bool Model::train_fits() const {
    if (cfg_.first_rtt == Duration{}) return false;
    const double lanes = static_cast<double>(std::max<std::uint64_t>(cfg_.lanes, 1));
    return rate_ * lanes * to_seconds(cfg_.first_rtt) >= static_cast<double>(kTrainBytes);
}

// The train's batches leave at the train's rate. After the last one the sender reads a rate at
// which that batch takes as long as the whole train does at the lane's rate, so its next send
// waits that long: the train sends the first round trip's bytes sooner, not more of them.
std::optional<double> Model::train_pacing() const {
    if (phase_ != FalconPhase::Startup) return std::nullopt;
    switch (train_.step) {
        case Train::Step::Sending: return kTrainRate;
        case Train::Step::Repaying:
            return rate_ * gain_ * static_cast<double>(train_.last_bytes) / static_cast<double>(train_.sent);
        default: return std::nullopt;
    }
}

void Model::train_sent(MonoTime now, std::uint64_t bytes) {
    switch (train_.step) {
        case Train::Step::Armed:
            if (!train_fits()) {
                train_.step = Train::Step::Off;
            } else {
                if (!train_.lane_start) train_.lane_start = now;
                if (now - *train_.lane_start >= kTrainDelay) train_.step = Train::Step::Sending;
            }
            return;
        case Train::Step::Repaying: train_.step = Train::Step::Waiting; return;
        case Train::Step::Sending: break;
        default: return;
    }
    if (train_.sent == 0) train_.first_sent = now;
    train_.sent += bytes;
    train_.last_sent = now;
    train_.last_bytes = bytes;
    if (train_.sent >= kTrainBytes || now - train_.first_sent >= kTrainSendTime) train_.step = Train::Step::Repaying;
}

// An acknowledgement of a train packet marks when the receiver took it; one of a packet sent
// after the train ends it. The sample runs from the first mark to the latest.
void Model::train_step(const AckSample& a) {
    take_group_path_rate(a.now);
    if (train_.sent == 0 || a.sample_sent < train_.first_sent || train_.step == Train::Step::Off) return;
    if (phase_ != FalconPhase::Startup || (train_.step != Train::Step::Sending && a.sample_sent > train_.last_sent)) {
        train_.step = Train::Step::Off;
        return;
    }
    const TrainMark m{delivery_.rx_time - static_cast<std::int64_t>(a.ack_delay), a.bytes_received};
    if (!train_.first) {
        train_.first = m;
        return;
    }
    train_.last = m;
    if (auto s = train_rate()) {
        if (cfg_.group) cfg_.group->set_path_rate(*s);
        take_path_rate(a.now, *s);
    }
}

// The path's rate over the train's marks, bytes/s on the wire; none over a span too short or
// too small, and never above the train's own rate: a delivery faster than the packets left is the
// receiver's batching.
std::optional<double> Model::train_rate() const {
    if (!train_.first || !train_.last) return std::nullopt;
    const std::int64_t span = train_.last->taken_us - train_.first->taken_us;
    if (span < kMinTrainSpanUs || train_.last->bytes < train_.first->bytes) return std::nullopt;
    const double bytes = static_cast<double>(train_.last->bytes - train_.first->bytes) * kWireFactor;
    if (bytes < kMinTrainBytes) return std::nullopt;
    return fmin2(bytes / secs_of_us(static_cast<double>(span)), kTrainRate);
}

// The lanes of a transfer start from the rate their first lane's train showed.
void Model::take_group_path_rate(MonoTime now) {
    if (!cfg_.group || train_.step != Train::Step::Off) return;
    const double s = cfg_.group->path_rate();
    if (s > 0) take_path_rate(now, s);
}

// A Startup that has not yet seen the path fall short goes to its share of the sample at once,
// and then expects the sample as it does the hello exchange's: doubling past it would send a
// round at twice the path's rate into its queue. A sample that would not raise the rate is left
// alone: a receiver that stalled during the train reads as a slow path, and expecting that would
// hold Startup to a tenth more a round.
void Model::take_path_rate(MonoTime now, double path_rate) {
    if (phase_ != FalconPhase::Startup || startup_.short_since != MonoTime{} || !(path_rate > 0) ||
        !std::isfinite(path_rate))
        return;
    const double lanes = static_cast<double>(std::max<std::uint64_t>(cfg_.lanes, 1));
    const double r = fmin2(cfg_.max_rate, kTrainRateShare * path_rate / lanes);
    if (!(r > rate_)) return;
    rate_ = r;
    startup_.sampled = path_rate / lanes;
    startup_.grown_at = now;
}

}  // namespace ostrand::falcon
