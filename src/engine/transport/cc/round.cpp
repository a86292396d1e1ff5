#include "engine/transport/cc/falcon_model.hpp"
#include "engine/transport/cc/round_state.hpp"

namespace ostrand::falcon {

namespace {

constexpr std::size_t kRoundMaxima = 30;
constexpr std::size_t kFullRounds = 10;
constexpr std::uint64_t kLossRoundPackets = 50;  // smaller rounds say nothing about loss
constexpr std::size_t kLossRounds = 20;

// A round is send-limited when the sender ran out of data or window and sent under 90 % of what
// its pacing allowed: a moment without data in an otherwise full round is not a limit.
constexpr double kSendLimitedShare = 0.9;

}  // namespace

// The pacing rate changes only inside on_ack and on_round, after this has run, so the rate in
// force since the last call is the current one.
void Model::run_allowance(MonoTime now) {
    if (round_.clock != MonoTime{} && now > round_.clock)
        round_.allowance += pacing_rate() * to_seconds(now - round_.clock);
    if (now > round_.clock) round_.clock = now;
}

bool Model::round_send_limited() const {
    return round_.stopped && static_cast<double>(round_.sent) < kSendLimitedShare * round_.allowance;
}

// Books the round's loss and delivery, resets its tallies and gives its loss share (0 for a round
// too small to count).
double Model::close_round() {
    const std::uint64_t lost = round_.lost;
    const std::uint64_t total = round_.delivered + lost;
    double u = 0;
    if (total >= kLossRoundPackets) {
        u = static_cast<double>(lost) / static_cast<double>(total);
        loss_.rounds.push_back({u, total});
        if (loss_.rounds.size() > kLossRounds) loss_.rounds.pop_front();
        loss_.prev_share = loss_.share;
        loss_.prev_packets = loss_.packets;
        loss_.share = u;
        loss_.packets = total;
    }
    delivery_.round_maxima.push_back(round_.max_delivery);
    if (delivery_.round_maxima.size() > kRoundMaxima) delivery_.round_maxima.pop_front();
    if (!round_.slowed) {
        delivery_.full_rounds.push_back(round_.max_delivery);
        if (delivery_.full_rounds.size() > kFullRounds) delivery_.full_rounds.pop_front();
    }
    round_.slowed = gain_ < 1;
    round_.max_delivery = 0;
    loss_.lost_last_round = lost;
    round_.delivered = round_.lost = 0;
    round_.stopped = false;
    round_.sent = 0;
    round_.allowance = 0;
    return u;
}

}  // namespace ostrand::falcon
