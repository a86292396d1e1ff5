#pragma once
// A deterministic simulated path for the transport cores: a bottleneck with a rate and a drop-tail
// buffer, one-way delay each way, random loss, reordering and duplication, a competing constant
// flow, receiver stalls and a sender whose processor is taken away now and then, all on a
// virtual clock. Sender and receiver lanes are the real cores,
// fed by the synthetic source and writing into the discard sink; the sender's abort checks run on
// every sender pass.

#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "engine/transport/bench_source.hpp"
#include "engine/transport/cc/falcon.hpp"
#include "engine/transport/discard_sink.hpp"
#include "engine/transport/lane_receiver.hpp"
#include "engine/transport/lane_sender.hpp"
#include "platform/time_units.hpp"

namespace ostrand::sim {

// The virtual clock's origin: every run starts there.
inline constexpr MonoTime kStart{};

struct PathConfig {
    double rate = 12'500'000;           // bottleneck, bytes/s
    std::uint64_t buffer = 1'000'000;   // drop-tail buffer, bytes
    Duration delay = 10 * kMs;          // one way, each direction
    double loss = 0;                    // random loss after the bottleneck
    double reorder = 0;                 // share of packets held back
    Duration reorder_extra = 2 * kMs;
    double duplicate = 0;
    double cross_rate = 0;              // competing flow through the same buffer, bytes/s
    MonoTime cross_from = kStart, cross_to = kStart;
    MonoTime stall_from = kStart, stall_to = kStart;  // the receiver takes nothing in [from, to)
    MonoTime dark_from = kNever;                      // from then on nothing crosses either way
    // The sending lanes lose the processor for `steal` of every `steal_period`, as a busy host or
    // a hypervisor takes it: a wake-up or an acknowledgement due then is handled when it is back.
    Duration steal{}, steal_period{};
    // Each lane loses a processor of its own instead, as threads on a busy host do: in every
    // period, for between half and all of `steal`, at a time of that lane's own.
    bool steal_per_lane = false;
    std::uint64_t seed = 1;
};

struct TransferConfig {
    std::uint64_t size = 10'000'000;
    std::uint64_t block = 1424;
    std::size_t lanes = 1;
    double max_rate = 125'000'000;  // whole transfer
    double min_rate = 0;
    double start_rate = 0;
    std::optional<double> expect_rate;
    RatePolicy policy = RatePolicy::Auto;
    // What the handshake measured, as the lanes' controllers are handed it: its round trip (zero =
    // none) and the path's rate (bytes/s for the transfer; 0 = none).
    Duration first_rtt{};
    double first_rate = 0;
    // The further lanes' longest idle wait. Lane 0 takes the acceptance; a further lane waiting
    // for input sees it when the acceptance wakes it, or else when its wait ends: lane i's wait
    // ends i × lane_wait / lanes after the acceptance. 0: every lane starts with lane 0.
    Duration lane_wait{};
};

struct Outcome {
    bool complete = false;
    MonoTime finish = kStart;
    MonoTime last_new_send = kStart;   // when the last packet of a block never sent before left
    std::uint64_t sent = 0, retransmitted = 0, lost = 0;
    std::uint64_t tail_copies = 0;  // sent again at the end with no loss behind them, apart from retransmitted
    std::uint64_t bytes_held = 0, blocks_held = 0, sink_bytes = 0, acked_bytes = 0;
    std::uint64_t max_queue = 0;       // bytes
    std::uint64_t dropped_at_queue = 0;
    std::optional<std::string> aborted;  // the sender's checks ended the transfer with this text
};

class Simulation {
public:
    Simulation(const PathConfig& path, const TransferConfig& xfer);
    ~Simulation();
    // Runs until the transfer completes or the virtual time reaches `until`.
    Outcome run(MonoTime until);
    MonoTime now() const { return now_; }
    LaneSender& sender(std::size_t lane);
    // Called after every event with the virtual time (for phase traces).
    std::function<void(Simulation&)> observe;
    std::uint64_t wire_bytes_between(MonoTime a, MonoTime b) const;
    std::uint64_t queue_bytes() const;
    std::uint64_t acked_bytes() const;  // the transfer's, all lanes

private:
    struct Lane;
    struct Event;
    class Writer;
    void push(Event e);
    void sender_pass(std::size_t lane);
    void schedule_pass(std::size_t lane, MonoTime at);
    void start_lanes();
    void forward(std::size_t lane, std::uint64_t pn, std::uint64_t block, std::uint32_t len, std::uint32_t ts);
    void arrive(const Event& e);
    void send_ack(std::size_t lane);
    bool done() const;
    std::optional<MonoTime> stolen_until(std::size_t lane) const;
    void take_ack(std::size_t lane, const std::vector<std::uint8_t>& ack);
    void take_held_acks(std::size_t lane);

    PathConfig path_;
    TransferConfig xfer_;
    MonoTime now_ = kStart;
    std::uint64_t seq_ = 0;
    std::mt19937_64 rng_;
    std::uniform_real_distribution<double> uni_{0.0, 1.0};
    MonoTime busy_until_ = kStart;
    std::unique_ptr<BenchSource> source_;
    std::unique_ptr<SendShared> sshared_;
    std::unique_ptr<RecvShared> rshared_;
    std::unique_ptr<DiscardSink> sink_;
    std::vector<Lane> lanes_;
    std::vector<std::unique_ptr<Event>> pending_;
    std::vector<std::pair<MonoTime, std::uint64_t>> wire_log_;  // (time, bytes) per batch
    Outcome out_;
    std::vector<std::uint8_t> payload_;
};

}  // namespace ostrand::sim
