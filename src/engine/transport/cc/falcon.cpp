#include "engine/transport/cc/falcon.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/time_units.hpp"
#include "platform/trace.hpp"

namespace ostrand {

namespace {

// ---- thresholds ---------------------------------------------------------------------------------
// Queue and delay values are µs, times ns, rates bytes/s per lane. Each says what it guards; the
// jitter filter and the cubic window cite the RFCs they come from.

// Rates.
constexpr double kStartRate = 125'000;  // 1 Mbit/s: no lane starts slower unless its maximum is lower
constexpr double kFloorRate = 62'500;   // 0.5 Mbit/s: no lane is paced slower unless its maximum is lower
constexpr double kBytesPerMbit = 125'000;
constexpr double kWireFactor = 1500.0 / 1472.0;  // payload bytes to bytes on the wire

// Paths and rounds.
constexpr std::uint64_t kLanRtt = 2 * kMs;        // a path under 2 ms counts as a LAN
constexpr std::uint64_t kNoLossCutRtt = 500'000;  // under 0.5 ms loss is the hosts' own, never a signal
constexpr std::uint64_t kLanMinRound = kMs;       // a round lasts an RTT, at least this on a LAN
constexpr std::uint64_t kMinRound = 10 * kMs;     // and this elsewhere
constexpr std::uint64_t kMinUnqueuedRtt = 10 * kMs;  // the RTT less the queue, taken as at least this

// Queue target and levels (µs).
constexpr double kLanQueueTarget = 12'000;        // LAN hosts' own scheduling adds milliseconds
constexpr double kWanQueueTarget = 2'500;
constexpr double kBackgroundQueueTarget = 5'000;  // background traffic yields to delay, not jitter
constexpr double kMaxQueueTarget = 25'000;
constexpr double kTargetJitters = 2;  // the target stays above twice the jitter ...
constexpr double kTargetOverJitter = 1'000;  // ... plus 1 ms, so noise alone never reads as a queue
constexpr std::uint64_t kLateWakeBucket = kSec;  // late wakes count for one to two seconds ...
// ... and the second longest of them sets the queue: one hiccup alone does not.
constexpr double kHighQueueTargets = 4;  // a queue clearly too high: 4 × the target, at least 15 ms
constexpr double kMinHighQueue = 15'000;
constexpr double kDrainQueueTargets = 2;  // a queue worth draining: 2 × the target, at least 5 ms
constexpr double kMinDrainQueue = 5'000;
constexpr double kLowQueueShare = 3;  // below a third of the target the queue counts as empty
constexpr double kMinDrainGain = 0.6;  // drain the excess within about a round trip, within these
constexpr double kMaxDrainGain = 0.95;

// Estimators.
constexpr double kJitterGain = 0.0625;  // 1/16, the interarrival jitter filter of RFC 3550
constexpr std::uint64_t kBaseBucket = kSec;       // the base delay keeps a minimum per second ...
constexpr std::uint64_t kBaseWindow = 10 * kSec;  // ... over 10 s: long enough to see an empty queue
constexpr std::uint64_t kMinRecentWindow = 10 * kMs;  // the recent minimum spans max(10 ms, RTT/4, ...
constexpr std::uint64_t kRecentWindowRtts = 4;       // ...
constexpr double kRecentWindowJitters = 3;           // ... 3 × jitter), at most an RTT
constexpr std::int64_t kDeliveryLogUs = 2'000'000;  // the delivery log keeps 2 s of receiver time ...
constexpr std::size_t kDeliveryLogKeep = 2;         // ... and at least two entries
constexpr std::int64_t kMinDeliverySpacingUs = 10'000;  // a delivery sample spans half an RTT, at least 10 ms
constexpr double kDeliveryCap = 1.25;  // a sample above 1.25 × the pacing of its packets is a burst of acks
constexpr std::size_t kBtlBwRounds = 10;   // the bottleneck estimate: the best of the last 10 rounds
constexpr std::size_t kRoundMaxima = 30;
constexpr std::size_t kFullRounds = 10;
constexpr std::size_t kRecentFullRounds = 2;  // the recent delivery maximum: the last two full rounds
constexpr std::size_t kMaxPacingLog = 4096;
constexpr std::uint64_t kPacingRefresh = kMs;  // an unchanged pacing rate is logged again after 1 ms
constexpr std::size_t kMaxSlopeSamples = 4096;
constexpr std::uint64_t kSlopeHistoryRtts = 4;  // slope samples are kept 4 RTTs, at least 1.6 s
constexpr std::uint64_t kMinSlopeRtt = 400 * kMs;
constexpr std::size_t kMinSlopeSamples = 6;  // a fit needs six samples ...
constexpr double kMinSlopeSpan = 0.8;       // ... spread over four fifths of its window
constexpr double kSingularFit = 1e-18;
constexpr double kMinResidualSpread = 20e-6;  // residuals taken as at least 20 µs (seconds)
constexpr double kMinResidualVariance = kMinResidualSpread * kMinResidualSpread;
static_assert(kMinResidualVariance == 4.0000000000000007e-10);
constexpr std::uint64_t kShortfallWindow = 100 * kMs;  // delivery against pacing over an RTT, at least 100 ms
constexpr double kMaxLossAllowance = 0.5;  // base loss is allowed for up to a half
constexpr std::uint64_t kLossRoundPackets = 50;  // smaller rounds say nothing about loss
constexpr std::size_t kLossRounds = 20;
constexpr std::uint64_t kSmallLossRound = 499;  // up to here a round counts at its upper bound ...
constexpr double kLossBoundSigmas = 2;          // ... p + 2 standard errors
constexpr std::uint64_t kPeakWindow = 5 * kSec;
constexpr std::uint64_t kSentMarkSpacing = 250 * kUs;  // the sending total is marked every 250 µs ...
constexpr std::uint64_t kSentLog = 2 * kSec;           // ... for 2 s, as long as the delivery log
constexpr std::size_t kMaxSentMarks = 8192;
constexpr double kMinKeptUpBytes = 16 * 1500.0;  // a sample over fewer bytes sent says nothing of the path

// Slopes (seconds of delay per second) and their significance.
constexpr double kQueueRiseShare = 0.25;  // a slope counts when the queue rose by a quarter of what it implies
constexpr double kStartupSteepSlope = 0.25;
constexpr double kSteepSlopeSigmas = 4;
constexpr double kCruiseSteepSlope = 0.05;
constexpr double kCruiseSteepSlopeZ = 8;
constexpr double kSignificantZ = 3;
constexpr double kDrainingSlope = 0.2;  // a hold ends when the delay falls this fast
constexpr std::uint64_t kStartupSlopeWindow = 40 * kMs;  // slopes are fitted over half an RTT, at least this
constexpr std::uint64_t kCruiseSlopeWindow = 80 * kMs;

// Startup.
constexpr double kStartupGrowth = 1.25;  // the pipe is full after 3 rounds without 25 % more bandwidth
constexpr std::uint32_t kStartupFlatRounds = 3;
constexpr double kStartupGain = 2;  // the rate doubles each round, to at most twice what the path carried ...
constexpr double kExpectedGrowth = 1.1;  // ... or, with an expected rate, grows to 1.1 × it, then by 10 %
constexpr double kStartupLossRise = 0.1;  // loss 10 % above the base ends Startup
constexpr std::uint64_t kLossTestPackets = 200;  // a rise between two rounds this large ...
constexpr double kLossRiseSigmas = 3;           // ... counts beyond 3 standard errors ...
constexpr double kMinLossRise = 0.02;           // ... and 2 %
constexpr double kStartupQueueGrowth = 1.5;  // a high queue that grew by half over a round trip ...
constexpr double kStartupMaxQueueTargets = 8;  // ... or one above 8 × the target, at least 20 ms
constexpr double kStartupMaxQueue = 20'000;
constexpr std::uint32_t kStartupSlopeHits = 2;
// The path delivered under 90 % of what its packets were sent at, on every sample for a quarter of
// a round trip (at least 10 ms, and at least the lane's recent late wakes): the bottleneck is
// full. Random loss of a few percent stays well above it. Measured against what was sent, not the
// pacing rate, so a lane that woke late and sent less does not read as a full path; and held for a
// while, since a sample that ends in a pause of the sender reads the pause as slow delivery.
constexpr double kStartupKeptUp = 0.9;
// The rate is proven by a delivery sample of packets all sent at it, over an eighth of a round
// trip (at least 10 ms and 16 packets), so it doubles about once a round trip; a proof as long as
// the bottleneck estimate's samples, half a round trip, would double it once every one and a half.
// Beside other lanes the proof spans a third of a round trip: the lanes double some milliseconds
// apart, as their processors allow, and a proof that ends before the later lanes doubled reads the
// path's room before they took it, so a lane would double twice on one rate of the whole transfer.
constexpr std::uint64_t kProofRtts = 8;
constexpr std::uint64_t kLanesProofRtts = 3;
constexpr std::uint64_t kStartupShortRtts = 4;
constexpr std::uint64_t kMinStartupShortSpan = 10 * kMs;
constexpr double kDrainGain = 0.75;
// Drain that ran out of time hands Cruise what is left of Startup's queue: Cruise drains it for up to
// three rounds before the queue counts as its own, so a queue someone else holds is still answered.
constexpr std::uint64_t kStartupQueueRounds = 3;
constexpr double kSlopeRateLow = 0.75;  // a rate read off the slope within 0.75 to 1.5 × the estimate
constexpr double kSlopeRateHigh = 1.5;  // confirms the estimate
// A round is send-limited when the sender ran out of data or window and sent under 90 % of what
// its pacing allowed: a moment without data in an otherwise full round is not a limit.
constexpr double kSendLimitedShare = 0.9;

// Cruise: cuts and holds.
constexpr std::uint64_t kMinCutSpacing = 100 * kMs;  // delay cuts 1.5 RTTs apart, at least 100 ms
constexpr double kMinBeta = 0.02;
constexpr double kMaxDelayBeta = 0.1;
constexpr double kSlopeBetaPerSlope = 2;
constexpr double kDelayBetaQueueShare = 0.5;  // a delay cut takes the queue above half the target
constexpr double kSlopeCutMargin = 0.98;       // 2 % under the rate the slope says the path carried
constexpr double kShortfallShare = 0.5;  // a slope hurts delivery when half its share goes missing
constexpr double kSmallShortfall = 0.02;
constexpr double kHoldBelowRate = 0.8;  // cut to less than 80 % of the rate: hold instead
// No delay cut while the rate is under 95 % of what the path delivers to the lane: the queue drains
// already. A lane alone on its path reads that off the round's best delivery sample, which after a
// late wake shows what the path carries. Beside other lanes of its transfer it takes its delivery
// over a round trip (at least 100 ms) against its pacing: the burst that makes up a late wake, its
// own or another lane's, drains at up to the whole path's rate, and samples of it would keep every
// lane from cutting while together they hold the queue full.
constexpr double kKeepAboveDelivery = 0.95;
constexpr double kBackgroundBeta = 0.5;
constexpr double kMinLossBeta = 0.05;
constexpr double kMaxLossBeta = 0.3;
constexpr double kMinLossExcess = 0.02;  // a round's loss counts 2 % above the base (or twice it)
constexpr std::uint32_t kLossStreak = 2;
constexpr std::uint64_t kLossCutSpacingRtts = 2;
constexpr double kMinHoldGain = 0.7;
constexpr double kMaxHoldGain = 0.85;
constexpr double kHoldDelivered = 0.9;  // a hold that delivered 90 % of its rate restores it
constexpr double kHoldFallback = 0.98;
constexpr std::uint64_t kHoldTimeoutRtts = 4;
constexpr std::uint64_t kMinHoldTimeout = 600 * kMs;
constexpr double kUndoDelivery = 1.15;  // delivery 15 % above the cut-from rate: the cut was not needed
constexpr std::int64_t kAckGapUs = 40'000;  // acknowledgements that pause 40 ms on the receiver's clock
constexpr std::uint64_t kAckGapHoldOffGaps = 2;
constexpr std::uint64_t kMaxAckGapHoldOff = 1'500 * kMs;
constexpr std::uint64_t kCutRefLife = 10 * kSec;

// Cruise: probes back up, ceilings and queue episodes.
constexpr double kProbeBelowRef = 0.9;  // probe when under 90 % of the cut-from rate
constexpr std::uint32_t kMaxFailedProbes = 2;
constexpr std::uint32_t kProbeLowRounds = 2;
constexpr std::uint64_t kMinProbeLength = 50 * kMs;  // probes last half an RTT, at least 50 ms ...
constexpr std::uint64_t kProbeJudgeDelay = 5 * kMs;  // ... and are judged 5 ms after
constexpr double kMinProbeGain = 1.15;
constexpr double kMaxProbeGain = 1.25;
constexpr double kProbeOvershoot = 1.05;
constexpr double kProbeFlatSlope = 0.02;
constexpr std::uint64_t kFailedProbeRounds = 30;  // a failed probe waits 30 rounds for the next
constexpr std::uint64_t kProbeDrainRounds = 2;
constexpr double kCeilingMargin = 0.97;  // stay 3 % under a learned ceiling
constexpr double kNearCeiling = 1.01;
constexpr double kCeilingNearPeak = 0.9;  // ceiling samples come from rates near the 5 s peak ...
constexpr double kCeilingAgree = 0.1;     // ... and two within 10 % of each other make a ceiling
constexpr std::uint64_t kCeilingLife = 20 * kSec;
constexpr double kCeilingShortfall = 0.75;  // delivery under 75 % of it for 2 s: forget the ceiling
constexpr std::uint64_t kCeilingRecheck = 2 * kSec;
constexpr double kEpisodeQueue = 40'000;  // a queue episode of 40 ms that empties within 1.5 s ...
constexpr std::uint64_t kMaxEpisode = 1'500 * kMs;
constexpr std::uint64_t kEpisodeCutRecent = kSec;  // ... counts from the rate before a cut within 1 s
constexpr double kEpisodeKept = 0.9;

// Cruise: growth per round.
constexpr double kStepScale = 0.25;  // a quarter of the square root of the bottleneck in Mbit/s ...
constexpr double kMinStepMbit = 0.5;  // ... at least 0.5 Mbit/s per lane
constexpr double kBackgroundStepShare = 0.25;
constexpr std::uint32_t kMaxGrowthMultiplier = 16;
constexpr double kGrowthAboveRef = 1.05;
constexpr double kBelowProvenRate = 1.03;
constexpr double kCeilingStepShare = 0.5;
constexpr double kFarBelowFloor = 0.7;  // two low rounds this far under the probe floor ...
constexpr double kFloorJump = 0.85;     // ... jump to 85 % of it
constexpr std::uint32_t kFloorJumpRounds = 2;
constexpr double kLanRateOverBtl = 1.05;
constexpr double kMaxRateOverBtl = 2;

// Compete.
constexpr std::uint32_t kCompeteRounds = 8;  // 8 high-queue rounds with rate under 60 % and ...
constexpr double kCompeteRateShare = 0.6;
constexpr double kCompeteBtlShare = 0.75;  // ... the bottleneck under 75 % of where they began
constexpr double kCompeteEntryShare = 0.5;
constexpr std::uint64_t kFirstShareProbe = 200 * kMs;  // the first slot after this: a lane that
                                                       // follows a sibling in joins its next probe
constexpr std::uint64_t kShareProbeEvery = 2 * kSec;
constexpr double kShareProbeGain = 0.5;
constexpr double kShareScale = 2;  // halving our sending removes half our share of the queue growth
constexpr double kMaxShare = 1.5;
constexpr double kShareFallSigmas = 2;
constexpr double kOwnQueueShare = 0.8;
constexpr std::uint32_t kCompeteLowRounds = 3;
constexpr double kCompeteLossRise = 0.5;  // loss half again above the level at entry, at least 0.05 %
constexpr double kMinCompeteLossRise = 0.0005;
constexpr double kSlowStartGain = 2;
// The cubic window of RFC 8312, in packets of 1500 bytes.
constexpr double kCubicPacket = 1500;
constexpr double kCubicC = 0.4;
constexpr double kCubicBeta = 0.7;
constexpr double kCubicDecrease = 1 - kCubicBeta;
static_assert(kCubicDecrease == 0.30000000000000004);
constexpr double kMinCubicWindow = 2;

// In-flight limit.
constexpr double kInflightBdps = 2;  // two bandwidth-delay products ...
constexpr std::uint64_t kMinInflightRtt = 100'000;
constexpr double kLanExtraInflight = 0.015;  // ... plus 15 ms of data under 2 ms ...
constexpr std::uint64_t kInflightSlack = 96'000;  // ... plus 96 000 bytes
constexpr double kLargestCount = 1.8e19;  // under 2^64: the float converts without overflow

// ---- helpers ------------------------------------------------------------------------------------

// max and min that ignore a NaN operand.
double fmax2(double a, double b) { return std::fmax(a, b); }
double fmin2(double a, double b) { return std::fmin(a, b); }

std::uint64_t sub_floor0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
double secs(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }
double secs_of_us(double us) { return us / 1e6; }
std::uint64_t ns_of_us(double us) { return static_cast<std::uint64_t>(us * kUs); }
double us_of_ns(double ns) { return ns / kUs; }

// The slope window before s: half an RTT, at least `least`.
std::uint64_t half_rtt(std::uint64_t rtt, std::uint64_t least) { return std::max<std::uint64_t>(rtt / 2, least); }

// Share probes start on a grid of the clock the lanes share, so the lanes of one transfer that
// compete halve their sending together: a lane that probes alone sees only its own part of the
// transfer's queue fall, and one probing while a sibling comes back from its probe sees it rise.
std::uint64_t share_probe_slot(std::uint64_t not_before) {
    return (not_before / kShareProbeEvery + 1) * kShareProbeEvery;
}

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

std::string_view cause_name(PhaseCause c) {
    switch (c) {
        case PhaseCause::QueueGrew: return "the queue grew";
        case PhaseCause::QueueHigh: return "the queue is high";
        case PhaseCause::SteepSlope: return "steep delay slope";
        case PhaseCause::PipeFull: return "the pipe is full";
        case PhaseCause::LossRose: return "loss rose";
        case PhaseCause::DeliveryFellShort: return "delivery fell short of sending";
        case PhaseCause::QueueAtTarget: return "the queue is at its target";
        case PhaseCause::DrainTimeUp: return "drain time is up";
        case PhaseCause::ProbeFailed: return "a probe failed";
        case PhaseCause::CompetingFlow: return "a competing flow";
        case PhaseCause::ShareProbesFell: return "share probes saw the delay fall";
        case PhaseCause::QueueEmptied: return "the queue emptied";
    }
    return "";
}

std::string_view cause_key(PhaseCause c) {
    switch (c) {
        case PhaseCause::QueueGrew: return "queue_grew";
        case PhaseCause::QueueHigh: return "queue_high";
        case PhaseCause::SteepSlope: return "steep_slope";
        case PhaseCause::PipeFull: return "pipe_full";
        case PhaseCause::LossRose: return "loss_rose";
        case PhaseCause::DeliveryFellShort: return "delivery_fell_short";
        case PhaseCause::QueueAtTarget: return "queue_at_target";
        case PhaseCause::DrainTimeUp: return "drain_time_up";
        case PhaseCause::ProbeFailed: return "probe_failed";
        case PhaseCause::CompetingFlow: return "competing_flow";
        case PhaseCause::ShareProbesFell: return "share_probes_fell";
        case PhaseCause::QueueEmptied: return "queue_emptied";
    }
    return "";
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
    if (lanes >= 2) c.group = std::make_shared<LaneGroup>(lanes);
    return c;
}

RateState::RateState(const RateConfig& c) : cfg_(c) {
    if (cfg_.group) lane_ = cfg_.group->join();
    if (cfg_.policy == RatePolicy::Fixed) {
        rate_ = cfg_.max_rate;
        phase_ = FalconPhase::Fixed;
    } else {
        double start = std::isnan(cfg_.start_rate) ? 0.0 : cfg_.start_rate;
        rate_ = fmin2(cfg_.max_rate, fmax2(fmax2(start, cfg_.min_rate), kStartRate));
    }
}

RateSnapshot RateState::snapshot() const {
    RateSnapshot s;
    s.phase = phase_;
    s.rate = rate_;
    s.gain = gain_;
    s.pacing_rate = pacing_rate();
    s.btl_bw = btl_bw();
    s.q = delay_.q;
    s.q_target = q_target();
    s.jitter = delay_.jitter;
    s.loss_round = loss_.share;
    s.loss_base = loss_base();
    s.slope = slope_.slope;
    s.slope_z = slope_.z;
    s.share = compete_.share;
    s.last_beta = cut_.beta;
    s.delay_ceiling = ceiling_.rate;
    s.hold = hold_running();
    s.probes = count_.probes;
    s.cuts_slope = count_.cuts_slope;
    s.cuts_delay = count_.cuts_delay;
    s.cuts_loss = count_.cuts_loss;
    s.cuts_skipped = count_.cuts_skipped;
    s.holds = count_.holds;
    s.stalls = count_.stalls;
    s.ack_gaps = count_.ack_gaps;
    s.compete_entries = count_.compete_entries;
    s.rounds = count_.rounds;
    s.send_limited_rounds = count_.send_limited_rounds;
    s.startup_end = startup_.ended_by;
    return s;
}

// ---- derived values -----------------------------------------------------------------------------

bool RateState::lan() const { return min_rtt_ >= 1 && min_rtt_ < kLanRtt; }
std::uint64_t RateState::min_round() const { return lan() ? kLanMinRound : kMinRound; }
std::uint64_t RateState::round_len() const { return std::max<std::uint64_t>(rtt_, min_round()); }

double RateState::floor_rate() const { return fmin2(cfg_.max_rate, fmax2(cfg_.min_rate, kFloorRate)); }
double RateState::clamp(double r) const { return fmin2(cfg_.max_rate, fmax2(r, floor_rate())); }

double RateState::btl_bw() const {
    double b = round_.max_delivery;
    const std::deque<double>& m = delivery_.round_maxima;
    std::size_t n = m.size();
    for (std::size_t i = n > kBtlBwRounds ? n - kBtlBwRounds : 0; i < n; ++i) b = fmax2(b, m[i]);
    return b;
}

double RateState::base_q_target() const {
    double base = lan() ? kLanQueueTarget : kWanQueueTarget;
    if (background()) base = std::max(base, kBackgroundQueueTarget);
    return base;
}

double RateState::q_target() const {
    return fmin2(kMaxQueueTarget, fmax2(fmax2(base_q_target(), kTargetJitters * delay_.jitter + kTargetOverJitter),
                                        late_wake_queue()));
}

void RateState::roll_late_wakes(std::uint64_t now) {
    if (now - std::min(now, late_.since) < kLateWakeBucket) return;
    late_.before = now - late_.since < 2 * kLateWakeBucket ? late_.now : std::array<std::uint64_t, 2>{};
    late_.now = {};
    late_.since = now;
}

// The second longest late wake of the last one to two seconds, in µs.
double RateState::late_wake_queue() const {
    std::array<std::uint64_t, 4> all{late_.now[0], late_.now[1], late_.before[0], late_.before[1]};
    std::nth_element(all.begin(), all.begin() + 1, all.end(), std::greater<>());
    return us_of_ns(static_cast<double>(all[1]));
}

double RateState::high_q() const { return std::max(kHighQueueTargets * q_target(), kMinHighQueue); }
double RateState::drain_q() const { return std::max(kDrainQueueTargets * q_target(), kMinDrainQueue); }

double RateState::drain_gain() const {
    double excess = fmax2(0.0, delay_.q - q_target());
    return fmin2(kMaxDrainGain,
                 fmax2(kMinDrainGain, 1 - excess * kUs / static_cast<double>(std::max<std::uint64_t>(rtt_, 1))));
}

// One and a half round trips, at least 100 ms: the last cut's effect has reached the queue.
std::uint64_t RateState::hold_after_cut() const { return std::max<std::uint64_t>(3 * rtt_ / 2, kMinCutSpacing); }

std::uint64_t RateState::unqueued_rtt() const {
    return std::max<std::uint64_t>(sub_floor0(rtt_, ns_of_us(delay_.q)), kMinUnqueuedRtt);
}

bool RateState::ceiling_in_force(std::uint64_t now) const { return ceiling_.rate > 0 && now < ceiling_.until; }
bool RateState::near_ceiling(std::uint64_t now) const {
    return ceiling_in_force(now) && rate_ <= kNearCeiling * kCeilingMargin * ceiling_.rate;
}
double RateState::ceiling_cap() const { return kCeilingMargin * ceiling_.rate; }

double RateState::loss_base() const {
    if (loss_.rounds.empty()) return 0;
    double best = std::numeric_limits<double>::infinity();
    for (const LossRound& r : loss_.rounds) {
        double p = r.share, n = static_cast<double>(r.packets);
        double v = r.packets <= kSmallLossRound ? p + kLossBoundSigmas * std::sqrt(fmax2(p, 1 / n) * (1 - p) / n) : p;
        best = fmin2(best, v);
    }
    return best;
}

std::uint64_t RateState::inflight_limit(std::uint64_t r) const {
    // A share probe lowers the pacing only: were the window to shrink with it, a lane that its
    // window holds would stop sending until its flight drained, and the probe's delay samples
    // would not cover its window.
    double bw = fmax2(btl_bw(), clamp(compete_.probe_start != 0 ? rate_ : rate_ * gain_));
    double limit = bw * kInflightBdps * static_cast<double>(std::max<std::uint64_t>(r, kMinInflightRtt)) / 1e9;
    if (r < kLanRtt) limit += kLanExtraInflight * bw;
    std::uint64_t n;
    if (!(limit > 0))
        n = 0;
    else if (limit >= kLargestCount)
        n = UINT64_MAX;
    else
        n = static_cast<std::uint64_t>(limit);
    return n > UINT64_MAX - kInflightSlack ? UINT64_MAX : n + kInflightSlack;
}

double RateState::rate_in_force(std::uint64_t t) const {
    if (pacing_log_.empty()) return rate_;
    for (auto it = pacing_log_.rbegin(); it != pacing_log_.rend(); ++it)
        if (it->t <= t) return it->rate;
    return pacing_log_.front().rate;
}

double RateState::max_pacing_in(std::uint64_t a, std::uint64_t b) const {
    double m = rate_in_force(a);
    // Entries are appended in time order, so the window is one contiguous stretch; this runs on
    // every acknowledgement, and the log holds up to 4096 entries.
    auto first = std::lower_bound(pacing_log_.begin(), pacing_log_.end(), a,
                                  [](const PacingEntry& e, std::uint64_t t) { return e.t < t; });
    for (auto it = first; it != pacing_log_.end() && it->t <= b; ++it) m = fmax2(m, it->rate);
    return m;
}

// The send rate of the packets delivered between two acknowledgements, and a delivery rate's share
// of it; none when they span no send times or too few bytes sent to say anything of the path.
std::optional<RateState::KeptUp> RateState::kept_up_over(const DeliveryEntry& from, const DeliveryEntry& to,
                                                        double delivery) const {
    if (from.sent == 0 || to.sent <= from.sent) return std::nullopt;
    auto a = sent_by(from.sent), b = sent_by(to.sent);
    if (!a || !b || *b <= *a || static_cast<double>(*b - *a) < kMinKeptUpBytes) return std::nullopt;
    const double sent_rate = static_cast<double>(*b - *a) / secs(to.sent - from.sent);
    return KeptUp{delivery / sent_rate, sent_rate};
}

// The latest delivery sample over the proof span of packets all sent from `since` on; none until
// there is one.
std::optional<RateState::KeptUp> RateState::rate_proof(std::uint64_t since) const {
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

// The newest entry before the log's last that is at least `span` older than it; none when there is
// none. This runs on every acknowledgement over up to half a round trip of entries, one for every
// 32 packets (130 at 1 Gbit/s and 100 ms, more on longer paths), so it bisects. Receive times grow
// along the log, except where acknowledgements came out of order or a peer's clock ran back: the
// bisection is written out so that it stays defined on such a log, and it only ever returns an
// entry it found old enough.
std::optional<std::size_t> RateState::delivery_span_start(std::int64_t span) const {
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

// What the sender put on the wire over the last `span`; the pacing rate when the marks do not
// reach back that far.
double RateState::sent_rate_over(std::uint64_t now, std::uint64_t span) const {
    const std::optional<std::uint64_t> then = span != 0 && now > span ? sent_by(now - span) : std::nullopt;
    if (!then) return pacing_rate();
    return static_cast<double>(sending_.total - *then) / secs(span);
}

// Bytes sent up to t, to within one mark's spacing; none before the oldest mark.
std::optional<std::uint64_t> RateState::sent_by(std::uint64_t t) const {
    const std::deque<SentMark>& marks = sending_.marks;
    auto after = std::upper_bound(marks.begin(), marks.end(), t,
                                  [](std::uint64_t x, const SentMark& m) { return x < m.t; });
    if (after == marks.begin()) return std::nullopt;
    return std::prev(after)->total;
}

std::optional<SlopeFit> RateState::delay_slope(std::uint64_t a, std::uint64_t b, bool recent_minima) const {
    const std::deque<SlopeSample>& samples = slope_.samples;
    // Samples are appended in send-time order, so the window is one contiguous stretch.
    auto first = std::lower_bound(samples.begin(), samples.end(), a,
                                  [](const SlopeSample& s, std::uint64_t t) { return s.sent < t; });
    auto last = std::upper_bound(first, samples.end(), b,
                                 [](std::uint64_t t, const SlopeSample& s) { return t < s.sent; });
    const auto n = static_cast<std::size_t>(last - first);
    if (n < kMinSlopeSamples) return std::nullopt;
    const std::uint64_t lo = first->sent, hi = (last - 1)->sent;
    if (static_cast<double>(hi - lo) < kMinSlopeSpan * static_cast<double>(b - a)) return std::nullopt;
    // The points are kept for the second pass: this runs on every acknowledgement over up to 4096
    // samples, and the two divisions per point were most of its cost.
    std::vector<std::pair<double, double>>& pts = fit_points_;
    pts.clear();
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (auto it = first; it != last; ++it) {
        const double x = secs(it->sent - a);
        const double y = secs_of_us(static_cast<double>(recent_minima ? it->recent_min : it->delay));
        pts.emplace_back(x, y);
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

void RateState::store_fit(const SlopeFit& f) {
    slope_.slope = f.slope;
    slope_.z = f.se == 0 ? 0 : f.slope / f.se;
}

std::optional<double> RateState::delivery_shortfall(std::uint64_t s) const {
    const std::deque<DeliveryEntry>& log = delivery_.log;
    if (s == 0 || log.empty()) return std::nullopt;
    std::uint64_t w = std::max<std::uint64_t>(rtt_, kShortfallWindow);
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
    std::uint64_t a = sub_floor0(s, w);
    if (s <= a) return std::nullopt;
    double area = 0;
    std::uint64_t t = a;
    double cur = rate_in_force(a);
    for (const PacingEntry& e : pacing_log_) {
        if (e.t <= a) continue;
        if (e.t >= s) break;
        area += cur * static_cast<double>(e.t - t);
        t = e.t;
        cur = e.rate;
    }
    area += cur * static_cast<double>(s - t);
    double p = area / static_cast<double>(s - a);
    if (!(p > 0)) return std::nullopt;
    return 1 - d / (1 - fmin2(loss_base(), kMaxLossAllowance)) / p;
}

bool RateState::delivers_more_than_rate(std::uint64_t s) const {
    if (cfg_.lanes <= 1) {
        const double m = recent_delivery_max();
        return m > 0 && rate_ <= kKeepAboveDelivery * m;
    }
    const auto f = delivery_shortfall(s != 0 ? s : delivery_.log.back().sent);
    return f && 1 - *f >= 1 / kKeepAboveDelivery;
}

double RateState::recent_delivery_max() const {
    double m = round_.slowed ? 0 : round_.max_delivery;
    const std::deque<double>& full = delivery_.full_rounds;
    std::size_t n = full.size();
    for (std::size_t i = n > kRecentFullRounds ? n - kRecentFullRounds : 0; i < n; ++i) m = fmax2(m, full[i]);
    return m;
}

// ---- phase changes ------------------------------------------------------------------------------

void RateState::set_phase(FalconPhase next, std::uint64_t now, PhaseCause why) {
    last_change_ = PhaseChange{phase_, next, why, now};
    if (phase_ == FalconPhase::Startup) startup_.ended_by = why;
    trace("falcon: {} -> {} ({}), rate {:.2f} Mbit/s", phase_name(phase_), phase_name(next), cause_name(why),
          rate_ / kBytesPerMbit);
    phase_ = next;
}

// Into Drain: from Startup, to empty the queue Startup built; from Cruise after a failed probe.
// slope_rate: with SteepSlope, the rate the slope says the path carried.
void RateState::enter_drain(std::uint64_t now, PhaseCause why, double slope_rate) {
    set_phase(FalconPhase::Drain, now, why);
    if (why == PhaseCause::ProbeFailed) {
        // Two rounds to empty what the probe queued.
        drain_until_ = now + kProbeDrainRounds * round_len();
        gain_ = drain_gain();
        cut_.last = now;
        return;
    }
    double b = btl_bw();
    if (b > 0) {
        rate_ = b;
        gain_ = kDrainGain;
    }
    if (why == PhaseCause::SteepSlope && slope_rate > 0) {
        rate_ = (b > 0 && kSlopeRateLow * b <= slope_rate && slope_rate <= kSlopeRateHigh * b) ? b : slope_rate;
        gain_ = kDrainGain;
    }
    startup_.slope_hits = 0;
    startup_.short_since = 0;
    rate_ = clamp(rate_);
    cut_.reference = rate_;
    cut_.last = now;
    drain_until_ = now + round_len();
    set_next_round(now);
}

// Into Cruise: from Drain once the queue is down or Drain had its time; from Compete when the
// queue is ours again.
void RateState::enter_cruise(std::uint64_t now, PhaseCause why) {
    const bool startup_fell_short = last_change_ && last_change_->why == PhaseCause::DeliveryFellShort;
    const bool from_startup = last_change_ && last_change_->from == FalconPhase::Startup;
    set_phase(FalconPhase::Cruise, now, why);
    switch (why) {
        case PhaseCause::ShareProbesFell: {
            // Resume from what the path delivered; the probe's own ending follows.
            double m = recent_delivery_max();
            if (m > 0) rate_ = m;
            cut_.reference = rate_;
            cruise_.growth_streak = cruise_.high_q_rounds = 0;
            compete_.slow_start = false;
            cut_.last = now;
            rate_ = clamp(rate_);
            return;
        }
        case PhaseCause::QueueEmptied:
            cut_.reference = rate_;
            cruise_.growth_streak = cruise_.high_q_rounds = 0;
            compete_.slow_start = false;
            gain_ = 1;
            compete_.probe_start = compete_.probe_end = 0;
            return;
        default:
            gain_ = 1;
            // Startup left as delivery began to fall short, while the delivery samples still
            // straddled the rates before the bottleneck filled; Drain emptied the queue at the
            // path's rate, and its estimate now says what that is.
            if (startup_fell_short) rate_ = clamp(fmax2(rate_, btl_bw()));
            // The queue left standing is Startup's: a cut for it would be taken from the delivery
            // of Startup's last full rounds, far under the path's rate.
            if (why == PhaseCause::DrainTimeUp && from_startup) {
                cruise_.startup_queue_until = now + kStartupQueueRounds * round_len();
                gain_ = drain_gain();
            }
            return;
    }
}

// Into Compete: a flow that does not yield to delay holds the queue; grow like it does.
void RateState::enter_compete(std::uint64_t now) {
    rate_ = clamp(fmax2(rate_, kCompeteEntryShare * cruise_.episode_reference));
    gain_ = 1;
    set_phase(FalconPhase::Compete, now, PhaseCause::CompetingFlow);
    compete_.slow_start = true;
    compete_.delay_at_entry = delay_.recent_min;
    compete_.loss_at_entry = loss_base();
    compete_.loss_rose_at = 0;
    compete_.low_rounds = 0;
    count_.compete_entries += 1;
    compete_.probe_start = compete_.probe_end = 0;
    compete_.next_probe = share_probe_slot(now + kFirstShareProbe);
    compete_.share = 0;
}

// ---- actions ------------------------------------------------------------------------------------

void RateState::update_cut_ref(std::uint64_t now, double base) {
    if (base > 0) {
        if (base > probe_.cut_ref || probe_.cut_ref <= 0 || now >= probe_.cut_ref_until) {
            probe_.cut_ref = base;
            probe_.failed = 0;
        }
        probe_.cut_ref_until = now + kCutRefLife;
    }
}

void RateState::take_cut_ref_from_btl_bw(std::uint64_t now) {
    if (now >= probe_.timer && probe_.cut_ref <= 0 && btl_bw() > 0) {
        probe_.cut_ref = btl_bw();
        probe_.failed = 0;
        probe_.cut_ref_until = now + kCutRefLife;
    }
}

// A multiplicative decrease from what the path recently delivered, allowing for its base loss.
void RateState::cut(std::uint64_t now, double beta) {
    double m = recent_delivery_max();
    double base = m > 0 ? fmin2(rate_, m / (1 - fmin2(loss_base(), kMaxLossAllowance))) : rate_;
    update_cut_ref(now, base);
    cut_.rate_before = base;
    cut_.prev_reference = cut_.reference;
    cut_.max_q_since = delay_.q;
    cut_.prev_growth_streak = cruise_.growth_streak;
    cut_.reference = base;
    rate_ = clamp((1 - beta) * base);
    cut_.last = now;
    cut_.beta = beta;
    cruise_.low_q_rounds = cruise_.growth_streak = 0;
    probe_.start = probe_.end = 0;
}

// Keep the rate, pace a little below it and stop growth until `release_hold`.
void RateState::hold(std::uint64_t now, double slope) {
    hold_.start = now;
    hold_.rate = rate_;
    hold_.max_delivery = 0;
    hold_.max_q = delay_.q;
    double lim = slope <= 0 ? 1.0 : 1 / (1 + slope);
    gain_ = fmin2(kMaxHoldGain, fmax2(kMinHoldGain, fmin2(drain_gain(), lim)));
    count_.holds += 1;
    probe_.start = probe_.end = 0;
    set_next_round(now);
}

void RateState::release_hold(std::uint64_t now, bool timed_out) {
    const std::uint64_t began = hold_.start;
    hold_.start = 0;
    double r0 = hold_.rate, d = hold_.max_delivery;
    if (!timed_out && d >= kHoldDelivered * r0) {
        // The path kept delivering: restore the rate, and undo a cut made just before the hold.
        rate_ = r0;
        if (r0 < cut_.rate_before && began >= cut_.last && began - cut_.last <= rtt_) {
            rate_ = cut_.rate_before;
            cut_.reference = cut_.prev_reference;
            cruise_.growth_streak = cut_.prev_growth_streak;
        }
        if (hold_.max_q > high_q()) learn_ceiling(now, rate_);
        if (ceiling_in_force(now)) rate_ = fmin2(rate_, ceiling_cap());
        count_.stalls += 1;
        rate_ = clamp(rate_);
        cut_.beta = 0;
        cut_.last = now;
        cruise_.low_q_rounds = cruise_.loss_streak = 0;
    } else {
        // Settle a little below what the path delivered during the hold.
        double f = timed_out ? floor_rate() : gain_ * r0;
        double e = d > 0 ? fmax2(f, d) : f;
        rate_ = fmin2(r0, kHoldFallback * e);
        update_cut_ref(now, r0);
        take_cut_ref_from_btl_bw(now);
        probe_.floor = fmax2(e, floor_rate());
        count_.cuts_slope += 1;
        probe_.timer = now + round_len();
        rate_ = clamp(rate_);
        cut_.beta = r0 > 0 ? 1 - rate_ / r0 : 0;
        cut_.reference = rate_;
        cut_.last = now;
        cruise_.low_q_rounds = cruise_.growth_streak = cruise_.loss_streak = 0;
    }
    gain_ = delay_.q > drain_q() ? drain_gain() : 1.0;
    set_next_round(now);
}

void RateState::set_probe_floor(std::uint64_t now, double x) {
    take_cut_ref_from_btl_bw(now);
    probe_.floor = fmax2(x, floor_rate());
    probe_.timer = now + round_len();
}

// A rate at which the queue built: two samples that agree make a ceiling.
void RateState::learn_ceiling(std::uint64_t now, double r) {
    if (!(r > 0) || r < kCeilingNearPeak * ceiling_.peak) return;
    double c = now < ceiling_.until ? ceiling_.sample : 0;
    if (c > 0 && std::fabs(r - c) <= kCeilingAgree * c)
        ceiling_.rate = ceiling_.rate > 0 ? (ceiling_.rate + r) / 2 : fmax2(c, r);
    ceiling_.sample = r;
    ceiling_.until = now + kCeilingLife;
}

// ---- per acknowledgement: estimators --------------------------------------------------------------

void RateState::on_ack(const AckSample& a) {
    const std::uint64_t now = a.now;
    run_allowance(now);
    update_clocks(a);

    // 1. Delivery rate, and undoing a cut the path did not need.
    update_delivery(a);
    // 2. Acknowledgement gaps on the receiver's clock.
    check_ack_gap(now);
    // 3. Five-second peak.
    update_peak(now);
    // 4. The highest queue since the last cut (the previous acknowledgement's).
    cut_.max_q_since = fmax2(cut_.max_q_since, delay_.q);
    // 5. Queue episodes.
    if (phase_ == FalconPhase::Cruise) track_queue_episode(now);
    // 6. A round with any acknowledgement paced below the rate is not a full round.
    if (gain_ < 1) round_.slowed = true;
    // 7. Pacing history and delay samples.
    record_pacing(now);
    update_delay(a);

    // 8. Phase step.
    switch (phase_) {
        case FalconPhase::Startup: startup_step(a); break;
        case FalconPhase::Cruise: cruise_step(a); break;
        case FalconPhase::Compete: compete_step(a); break;
        default: break;
    }

    // 9. Round end.
    if (now >= next_round_) {
        on_round(now);
        set_next_round(now);
    }
}

void RateState::update_clocks(const AckSample& a) {
    rtt_ = std::max<std::uint64_t>(a.srtt, kMs);
    if (a.min_rtt != 0) min_rtt_ = std::min(min_rtt_, a.min_rtt);
    if (next_round_ == 0) next_round_ = a.now + std::max<std::uint64_t>(a.srtt, min_round());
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

std::optional<double> RateState::delivery_sample(std::uint64_t sample_sent, double& uncapped) {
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
    if (sample_sent != 0) {
        double m = max_pacing_in(sub_floor0(sample_sent, rtt_), sample_sent);
        if (m > 0) sample = fmin2(sample, kDeliveryCap * m);
    }
    round_.max_delivery = fmax2(round_.max_delivery, sample);
    return sample;
}

void RateState::update_delivery(const AckSample& a) {
    std::deque<DeliveryEntry>& log = delivery_.log;
    const std::uint64_t sent = a.sample_sent != 0 ? a.sample_sent : (log.empty() ? 0 : log.back().sent);
    log.push_back({delivery_.rx_time, a.bytes_received, sent});
    while (log.size() > kDeliveryLogKeep && log.back().t_us - log.front().t_us > kDeliveryLogUs) log.pop_front();
    double uncapped = 0;
    auto sample = delivery_sample(a.sample_sent, uncapped);
    if (sample) undo_unneeded_cut(a.now, uncapped);
}

// The path delivered well above the rate last cut from: go back to it.
void RateState::undo_unneeded_cut(std::uint64_t now, double uncapped) {
    const double ref = probe_.cut_ref;
    if (!(phase_ == FalconPhase::Cruise && !hold_running() && ref > 0 && ref > rate_ && uncapped > kUndoDelivery * ref))
        return;
    rate_ = ref;
    if (ref <= cut_.rate_before) {
        cut_.reference = cut_.prev_reference;
        cruise_.growth_streak = cut_.prev_growth_streak;
    } else {
        cut_.reference = ref;
        cruise_.growth_streak = 0;
    }
    if (cut_.max_q_since > high_q()) learn_ceiling(now, ref);
    if (ceiling_in_force(now)) rate_ = fmin2(rate_, ceiling_cap());
    rate_ = clamp(rate_);
    probe_.floor = probe_.cut_ref = 0;
    count_.stalls += 1;
}

// A pause of the acknowledgements (a receiver busy with its disk, a stalled path): loss and
// delay read during and just after it say nothing about our rate.
void RateState::check_ack_gap(std::uint64_t now) {
    std::int64_t g = delivery_.rx_time - gap_.last_seen;
    bool seen = gap_.have_seen;
    gap_.last_seen = delivery_.rx_time;
    gap_.have_seen = true;
    if (!(seen && (phase_ == FalconPhase::Drain || phase_ == FalconPhase::Cruise || phase_ == FalconPhase::Compete) &&
          g >= kAckGapUs))
        return;
    std::uint64_t g_ns = static_cast<std::uint64_t>(g) * kUs;
    std::uint64_t hold_off = std::min<std::uint64_t>(kAckGapHoldOffGaps * g_ns + unqueued_rtt(), kMaxAckGapHoldOff);
    gap_.until = std::max(gap_.until, now + hold_off);
    count_.ack_gaps += 1;
    count_.stalls += 1;
    if (phase_ == FalconPhase::Cruise) probe_.start = probe_.end = 0;
}

void RateState::update_peak(std::uint64_t now) {
    if (rate_ > ceiling_.peak || now >= ceiling_.peak_until) {
        ceiling_.peak = rate_;
        ceiling_.peak_until = now + kPeakWindow;
    }
}

// A stretch of Cruise with the queue clearly too high that empties quickly shows the rate at which
// it began to build: a ceiling sample, and the rate to return to.
void RateState::track_queue_episode(std::uint64_t now) {
    const double q = delay_.q;
    if (episode_.start == 0) {
        if (q > high_q()) {
            episode_.start = now;
            episode_.max_q = q;
            episode_.max_delivery = 0;
            episode_.rate = (now - cut_.last < kEpisodeCutRecent && cut_.last != 0) ? fmax2(rate_, cut_.rate_before)
                                                                                     : rate_;
        }
        return;
    }
    episode_.max_q = fmax2(episode_.max_q, q);
    episode_.max_delivery = fmax2(episode_.max_delivery, delivery_.last);
    std::uint64_t elapsed = now - episode_.start;
    if (q >= q_target() / kLowQueueShare) {
        if (elapsed > kMaxEpisode) episode_.start = 0;
        return;
    }
    episode_.start = 0;
    bool delivered = episode_.max_delivery >= episode_.rate;
    bool quick = episode_.max_q >= kEpisodeQueue && elapsed <= kMaxEpisode;
    if (quick && (delivered || rate_ >= kEpisodeKept * episode_.rate)) learn_ceiling(now, episode_.rate);
    if (quick && delivered && rate_ < kEpisodeKept * episode_.rate && !hold_running()) {
        double to = kCeilingMargin * ((ceiling_in_force(now) && ceiling_.rate > 0) ? ceiling_.rate : episode_.rate);
        if (to > rate_) {
            rate_ = clamp(to);
            probe_.floor = 0;
            count_.stalls += 1;
        }
    }
}

void RateState::record_pacing(std::uint64_t now) {
    double p = clamp(rate_ * gain_);
    if (pacing_log_.empty() || p != pacing_log_.back().rate || now - pacing_log_.back().t >= kPacingRefresh) {
        pacing_log_.push_back({now, p});
        if (pacing_log_.size() > kMaxPacingLog) pacing_log_.pop_front();
    }
}

void RateState::update_delay(const AckSample& a) {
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
    std::uint64_t window = std::min<std::uint64_t>(
        rtt_, std::max<std::uint64_t>(
                  {kMinRecentWindow, rtt_ / kRecentWindowRtts, ns_of_us(kRecentWindowJitters * d.jitter)}));
    while (!d.recent.empty() && a.now - d.recent.front().t > window) d.recent.pop_front();
    d.recent_min = d.sample;
    for (const TimedDelay& r : d.recent) d.recent_min = std::min(d.recent_min, r.delay);
    d.q = std::max(0.0, static_cast<double>(d.recent_min - d.base));

    if (a.sample_sent != 0) {
        std::deque<SlopeSample>& samples = slope_.samples;
        samples.push_back({a.sample_sent, d.sample, d.recent_min});
        std::uint64_t keep = kSlopeHistoryRtts * std::max<std::uint64_t>(rtt_, kMinSlopeRtt);
        while (!samples.empty() &&
               (samples.size() > kMaxSlopeSamples || samples.front().sent < sub_floor0(a.sample_sent, keep)))
            samples.pop_front();
    }
}

// ---- per acknowledgement: Startup -----------------------------------------------------------------

void RateState::startup_step(const AckSample& a) {
    if (startup_queue_check(a.now)) return;
    if (startup_delivery_check(a.now)) return;
    if (a.sample_sent == 0) return;
    startup_slope_check(a.now, a.sample_sent);
}

// The queue stayed high for a round trip and grew by half, or is far too high: leave. True when
// Startup ended.
bool RateState::startup_queue_check(std::uint64_t now) {
    const double q = delay_.q;
    const double G = q_target();
    if (!(q > drain_q())) {
        startup_.high_q_since = 0;
        return false;
    }
    if (startup_.high_q_since == 0) {
        startup_.high_q_since = now;
        startup_.high_q_at_start = q;
        return false;
    }
    const bool grew = now - startup_.high_q_since >= rtt_ && q >= kStartupQueueGrowth * startup_.high_q_at_start;
    if (grew || q > std::max(kStartupMaxQueueTargets * G, kStartupMaxQueue)) {
        enter_drain(now, grew ? PhaseCause::QueueGrew : PhaseCause::QueueHigh);
        return true;
    }
    return false;
}

// The path delivered what its packets were sent at: it carries that rate. Delivery well under it for
// a while: the bottleneck is full. While it keeps up, a sample of packets all sent since the rate last
// grew proves that rate, which grows at once rather than at the round's end, a round trip after its
// packets left. True when Startup ended.
bool RateState::startup_delivery_check(std::uint64_t now) {
    if (const std::optional<KeptUp>& k = delivery_.kept_up) {
        if (k->share >= kStartupKeptUp) {
            startup_.carried = fmax2(startup_.carried, k->sent_rate);
            startup_.short_since = 0;
        } else {
            if (startup_.short_since == 0) startup_.short_since = now;
            const std::uint64_t span = std::max({rtt_ / kStartupShortRtts, kMinStartupShortSpan,
                                                 ns_of_us(late_wake_queue())});
            if (now - startup_.short_since < span) return false;
            enter_drain(now, PhaseCause::DeliveryFellShort);
            return true;
        }
    }
    if (startup_.short_since != 0 || delay_.q > drain_q()) return false;
    if (auto p = rate_proof(startup_.grown_at); p && p->share >= kStartupKeptUp) {
        startup_.carried = fmax2(startup_.carried, p->sent_rate);
        startup_grow(now);
    }
    return false;
}

// Two steep slopes of the raw delay in a row: the pipe is full. Drain from the rate the slope says
// the path carried.
void RateState::startup_slope_check(std::uint64_t now, std::uint64_t s) {
    std::uint64_t w = half_rtt(rtt_, kStartupSlopeWindow);
    auto fit = delay_slope(sub_floor0(s, w), s, false);
    if (!fit) {
        startup_.slope_hits = 0;
        return;
    }
    store_fit(*fit);
    if (fit->slope > kStartupSteepSlope && fit->slope > kSteepSlopeSigmas * fit->se &&
        delay_.q >= us_of_ns(static_cast<double>(w) * fit->slope * kQueueRiseShare)) {
        if (++startup_.slope_hits >= kStartupSlopeHits)
            enter_drain(now, PhaseCause::SteepSlope, rate_in_force(sub_floor0(s, w / 2)) / (1 + fit->slope));
    } else {
        startup_.slope_hits = 0;
    }
}

// ---- per acknowledgement: Cruise ------------------------------------------------------------------

void RateState::cruise_step(const AckSample& a) {
    const std::uint64_t now = a.now;
    const std::uint64_t s = a.sample_sent;

    // A. A hold is running.
    if (hold_running()) {
        hold_step(now, s);
        return;
    }
    // B. A probe is running.
    if (probe_.start != 0) {
        probe_step(now, s);
        return;
    }
    // B1. Startup's queue is still draining: no cut for it.
    if (draining_startup_queue(now)) return;
    // C. Probe decision.
    if (probe_start_check(now, s)) return;
    if (now < gap_.until) {
        if (delay_.q > q_target()) cruise_.low_q_rounds = cruise_.growth_streak = 0;
        return;
    }
    const std::uint64_t since_cut = now - std::min(now, cut_.last);
    // C1. Near a learned ceiling.
    if (!background() && near_ceiling(now)) {
        ceiling_check(now, since_cut);
        return;
    }
    // C2. The slope test.
    if (slope_cut_check(now, s, since_cut)) return;
    // C3. The delay test.
    delay_cut_check(now, s, since_cut);
}

// Cruise's first rounds after Drain ran out of time pace at the drain gain until Startup's queue is
// down to target; the first time it is, or once the rounds are up, the queue is Cruise's own.
bool RateState::draining_startup_queue(std::uint64_t now) {
    if (cruise_.startup_queue_until == 0) return false;
    if (now < cruise_.startup_queue_until && delay_.q > q_target()) {
        gain_ = drain_gain();
        return true;
    }
    cruise_.startup_queue_until = 0;
    gain_ = 1;
    return false;
}

// A hold ends when the receiver stalled (restoring the rate), when the queue is down to target,
// when the delay falls fast, or when it has run too long.
void RateState::hold_step(std::uint64_t now, std::uint64_t s) {
    const double q = delay_.q;
    hold_.max_delivery = fmax2(hold_.max_delivery, delivery_.last);
    hold_.max_q = fmax2(hold_.max_q, q);
    if (now < gap_.until) {
        hold_.max_delivery = fmax2(hold_.rate, hold_.max_delivery);
        release_hold(now, false);
        return;
    }
    if (q <= q_target()) {
        release_hold(now, false);
        return;
    }
    if (s != 0) {
        auto fit = delay_slope(sub_floor0(s, half_rtt(rtt_, kCruiseSlopeWindow)), s, true);
        if (fit) {
            store_fit(*fit);
            slope_.time = now;
            // Falling fast enough to drain the queue within a round trip.
            if (fit->slope < -kDrainingSlope && fit->slope < -kSignificantZ * fit->se &&
                static_cast<double>(rtt_) * -fit->slope >= q * kUs)
                release_hold(now, false);
        }
    }
    const std::uint64_t timeout = std::max<std::uint64_t>(kHoldTimeoutRtts * unqueued_rtt(), kMinHoldTimeout);
    if (hold_running() && now - hold_.start >= timeout) release_hold(now, true);
}

// A probe back up to the cut-from rate is judged by the slope over its window: flat, it takes the
// rate; steep, the rate goes below what the probe paced, and a queue is drained.
void RateState::probe_step(std::uint64_t now, std::uint64_t s) {
    if (now >= probe_.end) gain_ = 1;
    if (!(s > probe_.end + kProbeJudgeDelay)) return;
    std::uint64_t ps = probe_.start, pe = probe_.end;
    auto fit = delay_slope(ps, pe, false);
    probe_.start = probe_.end = 0;
    gain_ = 1;
    if (!fit) return;
    store_fit(*fit);
    const double q = delay_.q;
    bool ok = fit->slope < kProbeFlatSlope || fit->slope < kSteepSlopeSigmas * fit->se ||
              q < us_of_ns(static_cast<double>(pe - ps) * fit->slope * kQueueRiseShare);
    if (ok) {
        rate_ = probe_.cut_ref;
        cut_.reference = probe_.cut_ref;
        probe_.floor = probe_.cut_ref = 0;
        cruise_.low_q_rounds = cruise_.growth_streak = 0;
        rate_ = clamp(rate_);
        return;
    }
    rate_ = clamp(fmin2(rate_, max_pacing_in(ps, pe) / (1 + fit->slope)));
    probe_.floor = fmax2(fmin2(rate_, probe_.floor), floor_rate());
    probe_.timer = now + kFailedProbeRounds * round_len();
    probe_.failed += 1;
    if (q > q_target()) enter_drain(now, PhaseCause::ProbeFailed);
}

// Start a probe back up to the rate last cut from, or drop that rate once it is stale. True when a
// probe started.
bool RateState::probe_start_check(std::uint64_t now, std::uint64_t s) {
    const double ref = probe_.cut_ref;
    if (ref > 0 && now < probe_.cut_ref_until && now >= probe_.timer) {
        if (rate_ < kProbeBelowRef * ref && probe_.failed < kMaxFailedProbes && !background() &&
            delay_.q < q_target() / kLowQueueShare && cruise_.low_q_rounds >= kProbeLowRounds && s != 0 &&
            !ceiling_in_force(now)) {
            probe_.start = now;
            probe_.end = now + half_rtt(rtt_, kMinProbeLength);
            gain_ = fmin2(kMaxProbeGain, fmax2(kMinProbeGain, kProbeOvershoot * ref / fmax2(rate_, 1)));
            count_.probes += 1;
            return true;
        }
    }
    if (now >= probe_.timer && (probe_.failed >= kMaxFailedProbes || ref <= 0 || now >= probe_.cut_ref_until ||
                                rate_ >= kProbeBelowRef * ref))
        probe_.floor = probe_.cut_ref = 0;
    return false;
}

// Near a learned ceiling: small cuts while the queue is up (forgetting a ceiling the path no longer
// delivers), back up to it once the queue is gone.
void RateState::ceiling_check(std::uint64_t now, std::uint64_t since_cut) {
    const double q = delay_.q;
    const double G = q_target();
    if (q > G) {
        cruise_.low_q_rounds = cruise_.growth_streak = 0;
        if (ceiling_.check_since == 0) ceiling_.check_since = now;
        double m = recent_delivery_max();
        const bool short_of_it = m > 0 && m < kCeilingShortfall * kCeilingMargin * ceiling_.rate;
        if (short_of_it && now - ceiling_.check_since >= kCeilingRecheck) {
            ceiling_.rate = ceiling_.sample = 0;
            ceiling_.check_since = 0;
            cut(now, fmin2(kMaxDelayBeta, fmax2(kMinBeta, 1 - m / rate_)));
            count_.cuts_delay += 1;
            if (q > drain_q()) gain_ = drain_gain();
            set_next_round(now);
        } else if (since_cut >= hold_after_cut()) {
            cut(now, kMinBeta);
            count_.cuts_delay += 1;
            count_.stalls += 1;
        }
        return;
    }
    ceiling_.check_since = 0;
    if (ceiling_cap() > rate_ && q < G / kLowQueueShare && since_cut >= unqueued_rtt()) rate_ = clamp(ceiling_cap());
}

// The recent minima rise steeply and delivery falls short of the pacing: hold, or cut to what the
// path carried. True when it acted.
bool RateState::slope_cut_check(std::uint64_t now, std::uint64_t s, std::uint64_t since_cut) {
    if (!(since_cut >= rtt_ && s != 0)) return false;
    std::uint64_t w = half_rtt(rtt_, kCruiseSlopeWindow);
    std::uint64_t a0 = sub_floor0(s, w);
    if (!(s >= w && a0 >= cut_.last)) return false;
    auto fit = delay_slope(a0, s, true);
    if (!fit) return false;
    store_fit(*fit);
    slope_.time = now;
    const double q = delay_.q;
    const double slope = slope_.slope;
    bool steep = slope > kCruiseSteepSlope && slope_.z > kCruiseSteepSlopeZ &&
                 q >= us_of_ns(static_cast<double>(w) * slope * kQueueRiseShare);
    if (!steep) return false;
    auto f = delivery_shortfall(s);
    bool act = false;
    if (q > base_q_target()) {
        if (f) {
            if (*f >= kShortfallShare * slope / (1 + slope))
                act = true;
            else
                count_.cuts_skipped += 1;
        } else {
            act = true;
        }
    }
    if (!act) return false;
    double m = max_pacing_in(a0, s) / (1 + slope) * kSlopeCutMargin;
    if (!background() && kHoldBelowRate * rate_ > m) {
        hold(now, slope);
        return true;
    }
    double before = rate_;
    cut(now, fmin2(kMaxDelayBeta, fmax2(kMinBeta, kSlopeBetaPerSlope * slope)));
    if (m < rate_) {
        rate_ = clamp(m);
        cut_.beta = before > 0 ? 1 - rate_ / before : 0;
    }
    set_probe_floor(now, m / kSlopeCutMargin);
    count_.cuts_slope += 1;
    if (q > drain_q()) gain_ = drain_gain();
    set_next_round(now);
    return true;
}

// The queue is above target and the last cut had time to show: cut by the excess, hold when it is
// far too high; skip when the delay already falls, the rise does not hurt delivery or the path
// delivers more than the lane paces.
void RateState::delay_cut_check(std::uint64_t now, std::uint64_t s, std::uint64_t since_cut) {
    const double q = delay_.q;
    const double G = q_target();
    const std::uint64_t hold_after_cut = this->hold_after_cut();
    if (!(q > G && since_cut >= hold_after_cut)) return;
    if (background()) {
        cut(now, kBackgroundBeta);
        count_.cuts_delay += 1;
        if (q > high_q()) gain_ = drain_gain();
        set_next_round(now);
        return;
    }
    const double slope = slope_.slope;
    const bool fresh_fit = slope_.time > cut_.last;
    if (fresh_fit && slope < 0 && slope_.z < -kSignificantZ) {
        count_.cuts_skipped += 1;
        cruise_.low_q_rounds = cruise_.growth_streak = 0;
        return;
    }
    bool fresh = slope_.z > kSignificantZ && fresh_fit;
    double sp = fresh ? fmax2(slope, 0) : 0;
    if (sp > 0) {
        auto f = delivery_shortfall(s);
        if (f && *f < kSmallShortfall && *f < kShortfallShare * sp / (1 + sp)) {
            count_.cuts_skipped += 1;
            cruise_.low_q_rounds = cruise_.growth_streak = 0;
            return;
        }
    }
    if (q > high_q()) {
        hold(now, sp);
    } else if (delivers_more_than_rate(s)) {
        count_.cuts_skipped += 1;
        cruise_.low_q_rounds = cruise_.growth_streak = 0;
    } else {
        double beta = fmin2(kMaxDelayBeta, fmax2(kMinBeta, (q - kDelayBetaQueueShare * G) * kUs /
                                                               static_cast<double>(hold_after_cut)));
        if (fresh && slope > 0) beta = fmax2(beta, fmin2(kSlopeBetaPerSlope * slope, kMaxDelayBeta));
        cut(now, beta);
        count_.cuts_delay += 1;
        set_next_round(now);
    }
}

// ---- per acknowledgement: Compete -----------------------------------------------------------------

void RateState::compete_step(const AckSample& a) {
    const std::uint64_t now = a.now;
    if (!compete_.slow_start) {
        // The cubic window, shared by the lanes.
        const double lanes = static_cast<double>(std::max<std::uint64_t>(cfg_.lanes, 1));
        double t = (static_cast<double>(now) - static_cast<double>(compete_.cubic_epoch)) / 1e9 - compete_.cubic_k;
        double W = t * t * t * kCubicC / lanes + compete_.w_max;
        rate_ = clamp(fmax2(W, kMinCubicWindow) * kCubicPacket / secs(rtt_));
    }
    share_probe_step(now, a.sample_sent);
}

// Every 2 s the sending halves for a probe's length: when the delay falls by about what the
// transfer's share of it is, the queue is our own and Cruise takes over. One probe decides, so that
// the lanes that probe together leave together: a lane that waited for a second probe while its
// siblings left would hold the queue up alone and pull them back in, a probe behind them ever
// after. A probe near a rise in loss is not judged: the queue overflowed, and a competitor that
// cuts for it makes the delay fall as well.
void RateState::share_probe_step(std::uint64_t now, std::uint64_t s) {
    std::uint64_t w = half_rtt(rtt_, kMinProbeLength);
    if (compete_.probe_start == 0) {
        if (s != 0 && now >= compete_.next_probe) {
            // The probe's window is the slot's, shared with the siblings, even when this lane
            // wakes into it late; a lane that missed most of it waits for the next.
            const std::uint64_t slot = compete_.next_probe;
            if (now - slot > w / 2) {
                compete_.next_probe = share_probe_slot(now);
                return;
            }
            compete_.probe_start = slot;
            compete_.probe_end = slot + w;
            compete_.slope_before_probe = std::fabs(slope_.z) > kSignificantZ ? slope_.slope : 0;
            // Half of what was sent, not of the pacing rate: a lane that its in-flight limit
            // holds sends well under its pacing, and halving that would read a lone flow's queue
            // as a shared one for good.
            compete_.sent_before_probe = sent_rate_over(now, w);
            compete_.probe_pacing = kShareProbeGain * fmin2(rate_, compete_.sent_before_probe);
            if (cfg_.group) cfg_.group->publish(lane_, compete_.sent_before_probe, true);
        } else {
            return;
        }
    }
    // Held for the whole probe: the cubic rate rises as the queue drains and the RTT with it.
    gain_ = now >= compete_.probe_end ? 1 : fmin2(1, compete_.probe_pacing / fmax2(rate_, 1));
    if (!(s > compete_.probe_end + kProbeJudgeDelay)) return;
    std::uint64_t ps = compete_.probe_start, pe = compete_.probe_end;
    double before = 0;
    if (auto fb = delay_slope(sub_floor0(ps, w), ps, true); fb && std::fabs(fb->slope) > kSignificantZ * fb->se)
        before = fb->slope;
    compete_.slope_before_probe = before;
    const bool loss_rose = compete_.loss_rose_at != 0 && compete_.loss_rose_at >= sub_floor0(ps, w);
    if (auto fd = loss_rose ? std::nullopt : delay_slope(ps, queue_emptied_by(ps, pe), true)) {
        store_fit(*fd);
        double sh = transfer_share(kShareScale * (before - fd->slope));
        if (std::isfinite(sh)) compete_.share = fmin2(kMaxShare, fmax2(0, sh));
        bool falling = fd->se == 0 ? fd->slope < 0 : fd->slope < -kShareFallSigmas * fd->se;
        if (falling && compete_.share > kOwnQueueShare) enter_cruise(now, PhaseCause::ShareProbesFell);
    }
    compete_.probe_start = compete_.probe_end = 0;
    gain_ = 1;
    compete_.next_probe = share_probe_slot(now);
}

// An empty queue falls no further: a probe that empties it is measured up to the first sample that
// found it empty. Over the whole probe the flat end would read as a slower fall, a share the lanes
// do not hold, and on a short path with its own standing queue they would never hand back.
std::uint64_t RateState::queue_emptied_by(std::uint64_t a, std::uint64_t b) const {
    const double empty = static_cast<double>(delay_.base) + q_target() / kLowQueueShare;
    const std::deque<SlopeSample>& samples = slope_.samples;
    auto it = std::lower_bound(samples.begin(), samples.end(), a,
                               [](const SlopeSample& s, std::uint64_t t) { return s.sent < t; });
    for (; it != samples.end() && it->sent <= b; ++it)
        if (static_cast<double>(it->delay) <= empty) return it->sent;
    return b;
}

// The lanes in Compete probe together, and what they measure is their own part of the queue's
// growth. The transfer's part adds what its lanes outside Compete send beside them, in the same
// proportion to their sending.
double RateState::transfer_share(double share) const {
    if (!cfg_.group) return share;
    const LaneGroup::Rates r = cfg_.group->rates();
    if (!(r.competing > 0) || !(r.all >= r.competing)) return share;
    return share * r.all / r.competing;
}

// Once a round outside Compete. A lane in Compete tells what it sent as each of its share probes
// starts, so the group counts it as competing from the first probe it halves its sending in, and
// its siblings never read a rate its own probe lowered.
void RateState::publish_to_group(std::uint64_t now) {
    if (!cfg_.group || phase_ == FalconPhase::Compete) return;
    cfg_.group->publish(lane_, sent_rate_over(now, half_rtt(rtt_, kMinProbeLength)), false);
}

// ---- per round ----------------------------------------------------------------------------------

void RateState::on_sent(std::uint64_t now, std::uint64_t bytes) {
    run_allowance(now);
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

void RateState::on_late_wake(std::uint64_t now, std::uint64_t late, std::uint64_t given_up) {
    run_allowance(now);
    round_.allowance = fmax2(0, round_.allowance - pacing_rate() * secs(given_up));
    roll_late_wakes(now);
    std::array<std::uint64_t, 2>& top = late_.now;
    if (late > top[0]) {
        top[1] = top[0];
        top[0] = late;
    } else if (late > top[1]) {
        top[1] = late;
    }
}

// The pacing rate changes only inside on_ack and on_round, after this has run, so the rate in
// force since the last call is the current one.
void RateState::run_allowance(std::uint64_t now) {
    if (round_.clock != 0 && now > round_.clock) round_.allowance += pacing_rate() * secs(now - round_.clock);
    if (now > round_.clock) round_.clock = now;
}

bool RateState::round_send_limited() const {
    return round_.stopped && static_cast<double>(round_.sent) < kSendLimitedShare * round_.allowance;
}

void RateState::on_round(std::uint64_t now) {
    run_allowance(now);
    roll_late_wakes(now);
    const std::uint64_t lost = round_.lost;
    const bool send_limited = round_send_limited();
    count_.rounds += 1;
    if (send_limited) count_.send_limited_rounds += 1;
    const double loss = close_round();
    switch (phase_) {
        case FalconPhase::Startup: startup_round(now, loss, send_limited); break;
        case FalconPhase::Drain: drain_round(now); break;
        case FalconPhase::Cruise: cruise_round(now, loss, send_limited); break;
        case FalconPhase::Compete: compete_round(now, lost, loss, send_limited); break;
        case FalconPhase::Fixed: break;
    }
    rate_ = clamp(rate_);
    publish_to_group(now);
}

// Books the round's loss and delivery, resets its tallies and gives its loss share (0 for a round
// too small to count).
double RateState::close_round() {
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

// Double each round until the bottleneck estimate stops growing or loss rises, to at most twice the
// rate the path was seen to carry: a round ends before the packets sent at its own rate reach the
// bottleneck, so doubling on a rate not yet delivered sends four times the last proven rate, and
// at the last doubling that is a round at twice the path's rate or more. A send-limited
// round says nothing about the pipe: it is neither doubled nor counted as flat. Nor is a round
// that ends with a queue worth draining doubled: the pipe is filling, and doubling then sends a
// whole round at twice the path's rate into its buffer before the queue checks can act.
void RateState::startup_round(std::uint64_t now, double u, bool send_limited) {
    const double b = btl_bw();
    const double lb = loss_base();
    if (b > 0 && b >= kStartupGrowth * startup_.best) {
        startup_.best = b;
        startup_.flat_rounds = 0;
    } else if (!send_limited) {
        startup_.flat_rounds += 1;
    }
    bool full = startup_.flat_rounds >= kStartupFlatRounds;
    bool risen = u > lb + kStartupLossRise;
    if (loss_.packets >= kLossTestPackets && loss_.prev_packets >= kLossTestPackets) {
        // Two large rounds: a rise beyond their combined standard error.
        double n1 = static_cast<double>(loss_.packets), n0 = static_cast<double>(loss_.prev_packets);
        double r1 = fmax2(u, 1 / n1), r0 = fmax2(loss_.prev_share, 1 / n0);
        if (u - loss_.prev_share >
            std::max(kLossRiseSigmas * std::sqrt(r1 * (1 - r1) / n1 + r0 * (1 - r0) / n0), kMinLossRise))
            risen = true;
    }
    if (full || risen) {
        enter_drain(now, full ? PhaseCause::PipeFull : PhaseCause::LossRose);
    } else if (!send_limited && delay_.q <= drain_q()) {
        startup_grow(now);
    }
}

// The next rate of Startup: twice the rate, or with an expected rate its step, once the path was
// seen to carry the rate (or before it was seen to carry any), and at most twice what it carried.
void RateState::startup_grow(std::uint64_t now) {
    if (startup_.carried > 0 && startup_.carried < kStartupKeptUp * rate_) return;
    double next = kStartupGain * rate_;
    if (cfg_.expect_rate)
        next = fmin2(kStartupGain * rate_, fmax2(kExpectedGrowth * rate_, kExpectedGrowth * *cfg_.expect_rate));
    if (startup_.carried > 0) next = fmin2(next, kStartupGain * startup_.carried);
    if (next <= rate_) return;
    rate_ = next;
    startup_.grown_at = now;
}

void RateState::drain_round(std::uint64_t now) {
    const double G = q_target();
    if (delay_.q <= G || now >= drain_until_)
        enter_cruise(now, delay_.q <= G ? PhaseCause::QueueAtTarget : PhaseCause::DrainTimeUp);
    else
        gain_ = drain_gain();
}

void RateState::cruise_round(std::uint64_t now, double u, bool send_limited) {
    const double b = btl_bw();
    // 1. A hold running: only the high-queue count goes on.
    if (hold_running()) {
        if (delay_.q > q_target()) {
            if (cruise_.high_q_rounds++ == 0 || cruise_.episode_reference == 0)
                cruise_.episode_reference = fmax2(rate_, cut_.reference);
        } else {
            cruise_.high_q_rounds = 0;
        }
        return;
    }
    const double step = growth_step(b);
    if (!draining_startup_queue(now)) gain_ = (delay_.q > high_q() && !near_ceiling(now)) ? drain_gain() : 1.0;
    // 2. Loss.
    count_loss_round(now, u, b);
    // 3. A competing flow.
    if (competing_flow_check(now, b)) return;
    // 4. Loss cut, else 5. growth.
    if (!loss_cut_check(now, u)) grow(now, b, step, send_limited);
    // 6. Never far above the bottleneck estimate.
    if (b > 0) rate_ = fmin2(rate_, kMaxRateOverBtl * b + step);
}

// A quarter of the square root of the transfer's bottleneck in Mbit/s, spread over the lanes.
double RateState::growth_step(double b) const {
    const double lanes = static_cast<double>(std::max<std::uint64_t>(cfg_.lanes, 1));
    return (background() ? kBackgroundStepShare : 1.0) *
           fmax2(kStepScale * std::sqrt(fmax2(b * lanes / kBytesPerMbit, 1)) / lanes, kMinStepMbit) * kBytesPerMbit;
}

// Loss is never a signal on a path under 0.5 ms (the rate is held near the estimate instead);
// elsewhere a round counts when its loss is well above the base, the queue is low and no
// acknowledgement gap explains it.
void RateState::count_loss_round(std::uint64_t now, double u, double b) {
    const double lb = loss_base();
    if (min_rtt_ >= 1 && min_rtt_ < kNoLossCutRtt && b > 0) {
        rate_ = fmin2(rate_, kLanRateOverBtl * b);
        cruise_.loss_streak = 0;
    } else if (min_rtt_ >= kNoLossCutRtt && delay_.q <= q_target() && u - lb > std::max(lb, kMinLossExcess) &&
               now >= gap_.until) {
        cruise_.loss_streak += 1;
    } else {
        cruise_.loss_streak = 0;
    }
}

// The queue stays up for rounds while rate and delivery fall: a flow that does not yield to
// delay. Beside other lanes of its transfer, a lane takes that for a competitor only while the
// queue is worth draining: the lanes' readings of one queue differ by a millisecond or two, and
// around the target the lane that reads it highest cuts more often than the rest and drifts down
// while no other flow is there. True when Compete began.
bool RateState::competing_flow_check(std::uint64_t now, double b) {
    if (!(delay_.q > q_target())) {
        cruise_.high_q_rounds = 0;
        return false;
    }
    if (cruise_.high_q_rounds++ == 0) cruise_.episode_reference = fmax2(rate_, cut_.reference);
    if (cruise_.high_q_rounds >= kCompeteRounds && !background() && (cfg_.lanes <= 1 || delay_.q > drain_q()) &&
        rate_ < kCompeteRateShare * cruise_.episode_reference && b < kCompeteBtlShare * cruise_.episode_reference) {
        enter_compete(now);
        return true;
    }
    return false;
}

// Two lossy rounds in a row, two round trips after the last cut. True when it cut.
bool RateState::loss_cut_check(std::uint64_t now, double u) {
    if (!(cruise_.loss_streak >= kLossStreak && now - std::min(now, cut_.last) >= kLossCutSpacingRtts * rtt_))
        return false;
    cut(now, background() ? kBackgroundBeta : fmin2(kMaxLossBeta, fmax2(kMinLossBeta, u - loss_base())));
    count_.cuts_loss += 1;
    cruise_.loss_streak = 0;
    return true;
}

// Additive growth while the queue is low: a jump back towards the probe floor after two empty
// rounds far below it, a growing multiplier while far below what the path has proven, half steps
// past a learned ceiling.
void RateState::grow(std::uint64_t now, double b, double step, bool send_limited) {
    const double q = delay_.q;
    const double G = q_target();
    if (q > G || send_limited) {
        cruise_.low_q_rounds = cruise_.growth_streak = 0;
        return;
    }
    if (!(q < G / kLowQueueShare)) {
        cruise_.low_q_rounds = cruise_.growth_streak = 0;
        rate_ += step;
        return;
    }
    cruise_.low_q_rounds += 1;
    double f = probe_.floor > 0 ? fmin2(probe_.floor, b) : b;
    if (!background() && f > 0 && cruise_.low_q_rounds >= kFloorJumpRounds && rate_ < kFarBelowFloor * f) {
        rate_ = kFloorJump * f;
        if (ceiling_in_force(now)) rate_ = fmin2(rate_, ceiling_cap());
        cruise_.growth_streak = 0;
        return;
    }
    const double above_ref = kGrowthAboveRef * cut_.reference;
    cruise_.growth_streak = rate_ > above_ref ? cruise_.growth_streak + 1 : 0;
    const double proven = kBelowProvenRate * b / (1 - fmin2(loss_base(), kMaxLossAllowance));
    double X = (b > 0 && !background() && rate_ < proven && rate_ > above_ref)
                   ? std::min<std::uint32_t>(cruise_.growth_streak, kMaxGrowthMultiplier)
                   : 1;
    if (!background() && ceiling_in_force(now) && rate_ >= ceiling_cap()) {
        rate_ += kCeilingStepShare * step;
        cruise_.growth_streak = 0;
        ceiling_.rate = fmax2(ceiling_.rate, rate_);
    } else {
        rate_ += std::max(X, 1.0) * step;
    }
}

// The cubic decrease on loss beyond the level at entry, slow start until the first; back to Cruise
// when the queue stays empty.
void RateState::compete_round(std::uint64_t now, std::uint64_t lost, double u, bool send_limited) {
    const double lanes = static_cast<double>(std::max<std::uint64_t>(cfg_.lanes, 1));
    // One lost packet counts when several lanes share the loss, two on one lane.
    const std::uint64_t need = cfg_.lanes >= 2 ? 1 : 2;
    const double entry = compete_.loss_at_entry;
    const bool rose = lost >= need && u - entry > fmax2(kCompeteLossRise * entry, kMinCompeteLossRise);
    if (rose) compete_.loss_rose_at = now;
    if (rose && now - std::min(now, cut_.last) >= rtt_) {
        compete_.w_max = fmax2(rate_ * secs(rtt_) / kCubicPacket, kMinCubicWindow);
        compete_.cubic_k = std::cbrt(kCubicDecrease * compete_.w_max / (kCubicC / lanes));
        compete_.cubic_epoch = now;
        rate_ = kCubicBeta * compete_.w_max * kCubicPacket / secs(rtt_);
        cut_.last = now;
        compete_.slow_start = false;
        count_.cuts_loss += 1;
        rate_ = clamp(rate_);
    } else if (compete_.slow_start && !send_limited) {
        rate_ = kSlowStartGain * rate_;
    }
    compete_.low_rounds = delay_.q < q_target() / kLowQueueShare ? compete_.low_rounds + 1 : 0;
    if (compete_.low_rounds >= kCompeteLowRounds) enter_cruise(now, PhaseCause::QueueEmptied);
}

}  // namespace ostrand
