// The rate controller's traces, checked byte for byte against the recorded ones in traces/, so that
// a change meant to keep its behaviour proves it does. Two tables of paths:
// - the packet simulator (the real sender and receiver cores on a virtual clock): every event feeds
//   each lane's controller snapshot and sender counts, bit for bit, into a running hash, and every
//   second of virtual time one readable line per lane shows the values and the hash so far;
// - a fluid bottleneck that feeds the controller acknowledgements directly and changes its
//   capacity, loss, delay noise, acknowledgement gaps and sending limit every segment: it reaches
//   in a second what the simulator's paths rarely do (learned ceilings, undone cuts, failed
//   probes, share probes). One line every second segment.
// The first line that differs tells when a run went another way, even where the rounded figures
// still agree.
//
// A change meant to alter the controller's behaviour records the traces again:
//   OSTRAND_RECORD_TRACES=1 ./transport_tests --gtest_filter='*FalconTrace*'
#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/transport/sim.hpp"

namespace ostrand::sim {
namespace {

constexpr double kMbit = 125'000;  // bytes/s

// FNV-1a over 64-bit words: enough to tell two traces apart, and the same on every platform.
struct Hash {
    std::uint64_t h = 0xcbf29ce484222325ull;
    void add(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 0x100000001b3ull;
        }
    }
    void add(double v) { add(std::bit_cast<std::uint64_t>(v)); }

    void add(const RateSnapshot& r) {
        add(static_cast<std::uint64_t>(r.phase));
        for (double v : {r.rate, r.gain, r.pacing_rate, r.btl_bw, r.q, r.q_target, r.jitter, r.loss_round, r.loss_base,
                         r.slope, r.slope_z, r.share, r.last_beta, r.delay_ceiling})
            add(v);
        for (std::uint64_t v : {std::uint64_t{r.hold}, std::uint64_t{r.probes}, r.cuts_slope, r.cuts_delay, r.cuts_loss,
                                r.cuts_skipped, r.holds, r.stalls, r.ack_gaps, r.compete_entries})
            add(v);
    }
};

// The controller's side of a trace line.
std::string controller_text(const RateSnapshot& r) {
    return fmt::format(
        "{:<7} rate {:9.4f} pace {:9.4f} btl {:9.4f} gain {:.3f} q {:7.3f} qt {:6.3f} slope {:8.4f} z {:7.2f} "
        "cuts {}/{}/{} skip {} holds {} probes {} stalls {} gaps {} compete {} ceiling {:.2f}",
        phase_name(r.phase), r.rate / kMbit, r.pacing_rate / kMbit, r.btl_bw / kMbit, r.gain, r.q / 1000,
        r.q_target / 1000, r.slope, r.slope_z, r.cuts_slope, r.cuts_delay, r.cuts_loss, r.cuts_skipped, r.holds,
        r.probes, r.stalls, r.ack_gaps, r.compete_entries, r.delay_ceiling / kMbit);
}

// ---- the packet simulator ---------------------------------------------------------------------

constexpr std::uint64_t kSampleEvery = to_ns(kSec);

struct SimCase {
    const char* name;
    PathConfig path;
    TransferConfig xfer;
    std::uint64_t until;  // virtual time at which the run stops if the transfer has not ended
};

PathConfig path(double rate, std::uint64_t delay, std::uint64_t buffer, double loss = 0) {
    PathConfig p;
    p.rate = rate;
    p.delay = duration_from_ns(delay);
    p.buffer = buffer;
    p.loss = loss;
    p.seed = 7;
    return p;
}

TransferConfig transfer(std::uint64_t size, std::size_t lanes = 1, RatePolicy policy = RatePolicy::Auto) {
    TransferConfig x;
    x.size = size;
    x.lanes = lanes;
    x.max_rate = 1e10;
    x.policy = policy;
    return x;
}

PathConfig with_cross(PathConfig p, double rate, std::uint64_t from, std::uint64_t to) {
    p.cross_rate = rate;
    p.cross_from = time_from_ns(from);
    p.cross_to = time_from_ns(to);
    return p;
}

PathConfig with_stall(PathConfig p, std::uint64_t from, std::uint64_t to) {
    p.stall_from = time_from_ns(from);
    p.stall_to = time_from_ns(to);
    return p;
}

std::vector<SimCase> sim_cases() {
    const PathConfig wan = path(100 * kMbit, to_ns(20 * kMs), 1'000'000);  // 100 Mbit/s, 40 ms, two BDPs
    std::vector<SimCase> t;
    // Lossless: a LAN (100 µs each way) and a long path (100 ms, one BDP of buffer).
    t.push_back({"lossless_lan", path(1000 * kMbit, to_ns(kMs) / 10, 2'000'000), transfer(300'000'000), to_ns(10 * kSec)});
    t.push_back({"lossless_long_rtt", path(100 * kMbit, to_ns(50 * kMs), 1'250'000), transfer(150'000'000), to_ns(20 * kSec)});
    // Random loss.
    t.push_back({"loss_0_1", path(100 * kMbit, to_ns(20 * kMs), 1'000'000, 0.001), transfer(100'000'000), to_ns(15 * kSec)});
    t.push_back({"loss_1", path(100 * kMbit, to_ns(20 * kMs), 1'000'000, 0.01), transfer(100'000'000), to_ns(15 * kSec)});
    t.push_back({"loss_3", path(100 * kMbit, to_ns(20 * kMs), 1'000'000, 0.03), transfer(60'000'000), to_ns(15 * kSec)});
    // The capacity left to us steps down to 40 % and back up: a constant flow through the same
    // buffer from 4 s to 9 s; one from the start that a probe runs into; one that takes 80 % for
    // long enough to enter Compete and hand back once the queue empties.
    t.push_back({"rate_step_down_up", with_cross(wan, 60 * kMbit, to_ns(4 * kSec), to_ns(9 * kSec)), transfer(150'000'000),
                 to_ns(14 * kSec)});
    t.push_back({"cross_from_start", with_cross(path(100 * kMbit, to_ns(20 * kMs), 4'000'000), 60 * kMbit, 0, to_ns(8 * kSec)),
                 transfer(150'000'000), to_ns(12 * kSec)});
    t.push_back({"competing_flow", with_cross(wan, 80 * kMbit, to_ns(3 * kSec), to_ns(11 * kSec)), transfer(200'000'000),
                 to_ns(16 * kSec)});
    // The competitor leaves while a deeper buffer stays full: share probes hand back to Cruise.
    t.push_back({"competitor_leaves",
                 with_cross(path(100 * kMbit, to_ns(20 * kMs), 2'000'000), 80 * kMbit, to_ns(2 * kSec), to_ns(8 * kSec)),
                 transfer(400'000'000), to_ns(21 * kSec)});
    // Queues: eight BDPs of buffer, a tenth of one, and 20 kB, where our own growth overflows it.
    t.push_back({"deep_queue", path(100 * kMbit, to_ns(20 * kMs), 4'000'000), transfer(100'000'000), to_ns(15 * kSec)});
    t.push_back({"shallow_queue", path(100 * kMbit, to_ns(20 * kMs), 50'000), transfer(80'000'000), to_ns(15 * kSec)});
    t.push_back({"tiny_queue", path(100 * kMbit, to_ns(20 * kMs), 20'000), transfer(80'000'000), to_ns(15 * kSec)});
    // Four lanes sharing one path with light loss.
    t.push_back({"four_lanes", path(200 * kMbit, to_ns(10 * kMs), 1'000'000, 0.001), transfer(120'000'000, 4), to_ns(12 * kSec)});
    // The receiver takes nothing for 300 ms: the sender is held by its window, not its rate. Then
    // a stall right after a burst of cross traffic, and one before a burst on a fast short path
    // (the two queue episodes teach a ceiling).
    t.push_back({"receiver_stall", with_stall(wan, to_ns(3 * kSec), to_ns(3 * kSec) + to_ns(300 * kMs)), transfer(80'000'000),
                 to_ns(15 * kSec)});
    t.push_back({"stall_after_burst",
                 with_stall(with_cross(path(100 * kMbit, to_ns(20 * kMs), 5'000'000), 90 * kMbit, to_ns(3 * kSec), to_ns(4 * kSec)),
                            to_ns(4 * kSec), to_ns(4 * kSec) + to_ns(100 * kMs)),
                 transfer(150'000'000), to_ns(15 * kSec)});
    t.push_back({"stall_then_burst",
                 with_stall(with_cross(path(200 * kMbit, to_ns(5 * kMs), 4'000'000), 200 * kMbit, to_ns(6 * kSec),
                                       to_ns(6 * kSec) + to_ns(100 * kMs)),
                            to_ns(3 * kSec), to_ns(3 * kSec) + to_ns(100 * kMs)),
                 transfer(300'000'000), to_ns(15 * kSec)});
    // Reordering and duplicates on a lossy path.
    {
        SimCase c{"reorder_duplicate", path(100 * kMbit, to_ns(20 * kMs), 1'000'000, 0.002), transfer(80'000'000),
                  to_ns(15 * kSec)};
        c.path.reorder = 0.01;
        c.path.duplicate = 0.005;
        t.push_back(c);
    }
    // The background policy beside a competing flow, and an expected rate that shapes Startup.
    t.push_back({"background_policy",
                 with_cross(path(100 * kMbit, to_ns(20 * kMs), 1'000'000, 0.001), 30 * kMbit, to_ns(3 * kSec), to_ns(7 * kSec)),
                 transfer(80'000'000, 1, RatePolicy::Background), to_ns(15 * kSec)});
    {
        SimCase c{"expected_rate", path(300 * kMbit, to_ns(5 * kMs), 1'000'000), transfer(150'000'000), to_ns(10 * kSec)};
        c.xfer.expect_rate = 200 * kMbit;
        c.xfer.start_rate = 20 * kMbit;
        t.push_back(c);
    }
    return t;
}

void PrintTo(const SimCase& c, std::ostream* os) { *os << c.name; }

class SimRecorder {
public:
    explicit SimRecorder(std::size_t lanes) : hashes_(lanes) {}

    void observe(Simulation& sim) {
        ++events_;
        const std::uint64_t acked = sim.acked_bytes();
        const std::uint64_t now = to_ns(sim.now());
        for (std::size_t l = 0; l < hashes_.size(); ++l) {
            const LaneSender& s = sim.sender(l);
            Hash& h = hashes_[l];
            h.add(now);
            h.add(s.cc.snapshot());
            h.add(s.counters.sent);
            // Every packet sent again, for a loss or as a tail copy: the figure the traces recorded.
            h.add(s.counters.retransmitted + s.counters.tail_copies);
            h.add(s.tracker.lost);
            h.add(s.tracker.bytes_in_flight());
            h.add(to_ns(s.tracker.srtt));
            h.add(acked);
        }
        if (now < next_sample_) return;
        next_sample_ = (now / kSampleEvery + 1) * kSampleEvery;
        for (std::size_t l = 0; l < hashes_.size(); ++l) {
            const LaneSender& s = sim.sender(l);
            text_ += fmt::format("{:>6} L{} {} sent {} retx {} lost {} acked {} {:016x}\n", now / to_ns(kMs), l,
                                 controller_text(s.cc.snapshot()), s.counters.sent,
                                 s.counters.retransmitted + s.counters.tail_copies,
                                 s.tracker.lost, acked, hashes_[l].h);
        }
    }

    void finish(const Outcome& o) {
        text_ += fmt::format("end complete {} finish_ms {} sent {} retx {} lost {} max_queue {} dropped {} events {}",
                             o.complete, to_ns(o.finish) / to_ns(kMs), o.sent, o.retransmitted + o.tail_copies, o.lost, o.max_queue,
                             o.dropped_at_queue, events_);
        for (const Hash& h : hashes_) text_ += fmt::format(" {:016x}", h.h);
        text_ += "\n";
    }

    const std::string& text() const { return text_; }

private:
    std::vector<Hash> hashes_;
    std::uint64_t events_ = 0;
    std::uint64_t next_sample_ = 0;
    std::string text_;
};

std::string sim_trace(const SimCase& c) {
    Simulation sim(c.path, c.xfer);
    SimRecorder rec(c.xfer.lanes);
    sim.observe = [&rec](Simulation& s) { rec.observe(s); };
    rec.finish(sim.run(time_from_ns(c.until)));
    return "# falcon trace sim_" + std::string(c.name) +
           ": time_ms lane phase, rates in Mbit/s, queue in ms, the lane's hash of every event so far\n" + rec.text();
}

// ---- the fluid bottleneck ---------------------------------------------------------------------

struct FluidCase {
    const char* name;
    std::uint64_t seed;
    RatePolicy policy;
    std::uint64_t lanes;
    Duration base_rtt;
    double buffer;           // seconds of the capacity
    int segments;
};

void PrintTo(const FluidCase& c, std::ostream* os) { *os << c.name; }

// splitmix64: a generator whose sequence is fixed by its seed on every platform.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

std::string fluid_trace(const FluidCase& c) {
    RateState cc(lane_rate_config(std::nullopt, 1e9, 0, 0, c.policy, c.lanes));
    Rng rng{c.seed};
    Hash h;
    MonoTime now = MonoTime{} + kSec;
    double queue = 0, delivered = 0, rx_us = 1000, lost_owed = 0;
    std::string text = "# falcon trace fluid_" + std::string(c.name) +
                       ": segment time_ms capacity_mbps acks, then the controller, rates in Mbit/s, queue in ms, "
                       "the hash of every acknowledgement so far\n";
    for (int seg = 0; seg < c.segments; ++seg) {
        const double capacity = 1e6 * std::exp(rng.uniform() * std::log(300.0));  // 1 to 300 MB/s
        const double loss = rng.uniform() < 0.3 ? rng.uniform() * 0.05 : 0;
        const double noise_us = rng.uniform() < 0.3 ? rng.uniform() * 3000 : 50;
        const bool gaps = rng.uniform() < 0.2;
        const bool limited = rng.uniform() < 0.15;  // the sender sends at half the paced rate
        const int acks = rng.uniform() < 0.2 ? 1000 + static_cast<int>(rng.uniform() * 3000)
                                             : 50 + static_cast<int>(rng.uniform() * 600);
        for (int i = 0; i < acks; ++i) {
            Duration dt = kMs / 2 + duration_from_ns(static_cast<std::uint64_t>(rng.uniform() * 2 * to_ns(kMs)));
            if (gaps && rng.uniform() < 0.01)
                dt += 40 * kMs + duration_from_ns(static_cast<std::uint64_t>(rng.uniform() * 200 * to_ns(kMs)));
            const double secs = to_seconds(dt);
            const double in = cc.pacing_rate() * (limited ? 0.5 : 1.0) * secs;
            double out = capacity * secs;
            queue += in - out;
            double dropped = 0;
            if (queue < 0) {
                out += queue;
                queue = 0;
            }
            if (queue > c.buffer * capacity) {
                dropped = queue - c.buffer * capacity;
                queue = c.buffer * capacity;
            }
            delivered += out * (1 - loss);
            lost_owed += (dropped + out * loss) / 1472;
            now += dt;
            rx_us += static_cast<double>(to_ns(dt)) / 1000;
            const double queue_us = queue / capacity * 1e6 + rng.uniform() * noise_us;
            AckSample a;
            a.now = now;
            a.srtt = c.base_rtt + duration_from_ns(static_cast<std::uint64_t>(queue_us * 1000));
            a.min_rtt = c.base_rtt;
            a.sample_sent = rng.uniform() < 0.9 ? now - a.srtt : MonoTime{};
            a.newly_acked = static_cast<std::uint64_t>(out * (1 - loss) / 1472);
            const auto lost = static_cast<std::uint64_t>(lost_owed);
            lost_owed -= static_cast<double>(lost);
            // Half the losses come with acknowledgements, half from the sender's own timers.
            if (rng.uniform() < 0.5)
                a.newly_lost = lost;
            else
                cc.add_lost(lost);
            a.rx_clock = static_cast<std::uint32_t>(static_cast<std::uint64_t>(rx_us));
            a.bytes_received = static_cast<std::uint64_t>(delivered);
            a.delay_sample = static_cast<std::uint32_t>(static_cast<std::uint64_t>(
                static_cast<double>(to_ns(c.base_rtt) / 2000) + queue_us + 1e6));
            a.packet_count = rng.uniform() < 0.95 ? 1 + static_cast<std::uint32_t>(rng.uniform() * 40) : 0;
            cc.on_sent(now, static_cast<std::uint64_t>(in));
            if (limited) cc.mark_send_limited();
            cc.on_ack(a);
            h.add(cc.snapshot());
        }
        if (seg % 2 == 1 || seg + 1 == c.segments)
            text += fmt::format("{:>3} {:>6} {:8.2f} {:>4} {} {:016x}\n", seg, now.time_since_epoch() / kMs, capacity / kMbit, acks,
                                controller_text(cc.snapshot()), h.h);
    }
    return text;
}

std::vector<FluidCase> fluid_cases() {
    return {
        {"wan_shallow", 1, RatePolicy::Auto, 1, 40 * kMs, 0.05, 80},
        {"wan_deep", 2, RatePolicy::Auto, 1, 40 * kMs, 0.2, 80},
        {"two_lanes", 31, RatePolicy::Auto, 2, 10 * kMs, 0.2, 80},
        {"three_lanes_short_rtt", 23, RatePolicy::Auto, 3, kMs, 1.0, 80},
        {"lan", 37, RatePolicy::Auto, 2, 300 * kUs, 0.5, 80},
        {"long_rtt", 7, RatePolicy::Auto, 1, 100 * kMs, 1.0, 80},
        {"background", 6, RatePolicy::Background, 1, 40 * kMs, 0.2, 80},
        {"fixed", 8, RatePolicy::Fixed, 2, 40 * kMs, 0.2, 80},
    };
}

// ---- comparing --------------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void check_trace(const std::string& name, const std::string& got) {
    const std::string file = std::string(OSTRAND_SOURCE_DIR) + "/tests/engine/transport/cc/traces/" + name + ".txt";
    if (std::getenv("OSTRAND_RECORD_TRACES")) {
        std::ofstream(file, std::ios::binary) << got;
        GTEST_SKIP() << "recorded " << file;
    }
    std::ifstream f(file, std::ios::binary);
    ASSERT_TRUE(f) << "no recorded trace at " << file << "; OSTRAND_RECORD_TRACES=1 records it";
    std::stringstream want;
    want << f.rdbuf();
    if (got == want.str()) return;
    const std::vector<std::string> a = lines_of(want.str()), b = lines_of(got);
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    ADD_FAILURE() << name << ": the trace differs from line " << i + 1 << "\n  recorded: "
                  << (i < a.size() ? a[i] : "(end)") << "\n  now:      " << (i < b.size() ? b[i] : "(end)");
}

class SimFalconTrace : public ::testing::TestWithParam<SimCase> {};

TEST_P(SimFalconTrace, MatchesTheRecordedTraceByteForByte) {
    check_trace("sim_" + std::string(GetParam().name), sim_trace(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Paths, SimFalconTrace, ::testing::ValuesIn(sim_cases()),
                         [](const ::testing::TestParamInfo<SimCase>& i) { return std::string(i.param.name); });

class FluidFalconTrace : public ::testing::TestWithParam<FluidCase> {};

TEST_P(FluidFalconTrace, MatchesTheRecordedTraceByteForByte) {
    check_trace("fluid_" + std::string(GetParam().name), fluid_trace(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Paths, FluidFalconTrace, ::testing::ValuesIn(fluid_cases()),
                         [](const ::testing::TestParamInfo<FluidCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ostrand::sim
