#include "engine/transport/cc/ack_gap_state.hpp"
#include "engine/transport/cc/falcon_model.hpp"

namespace ostrand::falcon {

namespace {

constexpr std::int64_t kAckGapUs = us_count(40 * kMs);  // acknowledgements that pause 40 ms on the receiver's clock
constexpr std::uint64_t kAckGapHoldOffGaps = 2;
constexpr Duration kMaxAckGapHoldOff = 1'500 * kMs;

}  // namespace

// A pause of the acknowledgements (a receiver busy with its disk, a stalled path): loss and
// delay read during and just after it say nothing about our rate.
void Model::check_ack_gap(MonoTime now) {
    std::int64_t g = delivery_.rx_time - gap_.last_seen;
    bool seen = gap_.have_seen;
    gap_.last_seen = delivery_.rx_time;
    gap_.have_seen = true;
    if (!(seen && (phase_ == FalconPhase::Drain || phase_ == FalconPhase::Cruise || phase_ == FalconPhase::Compete) &&
          g >= kAckGapUs))
        return;
    const Duration gap = static_cast<std::uint64_t>(g) * kUs;
    const Duration hold_off = std::min(kAckGapHoldOffGaps * gap + unqueued_rtt(), kMaxAckGapHoldOff);
    gap_.until = std::max(gap_.until, now + hold_off);
    count_.ack_gaps += 1;
    count_.stalls += 1;
    if (phase_ == FalconPhase::Cruise) probe_.start = probe_.end = MonoTime{};
}

}  // namespace ostrand::falcon
