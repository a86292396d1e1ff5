#pragma once
// The data path of one sending lane as a transport core: it takes the time and the received
// acknowledgements as inputs and hands packets to a PacketWriter, so the same code runs over a
// real lane socket and over the simulated link of the tests. The lane loop around it does the
// socket work, the control channel and the control dialogue.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/transport/cc/falcon.hpp"
#include "engine/transport/sent.hpp"
#include "engine/transport/source.hpp"
#include "platform/error.hpp"
#include "platform/time_units.hpp"
#include "platform/udp.hpp"
#include "proto/wire.hpp"

namespace ostrand {

// Bytes a data packet counts in flight beyond its block: header, data header, tag and UDP/IP.
inline constexpr std::uint64_t kFlightOverhead = 76;

struct LaneStatusSlot {
    std::atomic<double> pacing_rate{0};
    std::atomic<double> btl_bw{0};
    std::atomic<std::uint64_t> in_flight{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> retransmitted{0};
    std::atomic<std::uint64_t> lost{0};
};

// Shared by every lane of a sending transfer.
struct SendShared {
    explicit SendShared(std::size_t lanes) : slots(lanes) {}
    AckedBlocks acked;
    std::atomic<std::uint64_t> receive_limit{0};
    std::atomic<std::uint64_t> claimed_bytes{0};
    std::atomic<bool> accepted{false};
    std::atomic<bool> all_claimed{false};
    std::atomic<bool> stop{false};
    std::vector<LaneStatusSlot> slots;
    std::mutex error_mutex;
    std::optional<Error> first_error;  // as the other lanes pass it on
    std::mutex addr_mutex;
    std::vector<SockAddr> lane_addrs;
    // Wakes every lane waiting for input; the send side sets it.
    std::function<void()> wake_lanes;

    // The receiver took the offer: every lane may send. Lanes waiting for it are woken at once,
    // so that the lanes' Startups run in step instead of up to one idle wait apart.
    void accept();
    void raise_receive_limit(std::uint64_t l);
    bool all_acked() const {
        return acked.total_blocks != UINT64_MAX && acked.blocks.load() >= acked.total_blocks;
    }
    // Stores the first failure and stops every lane.
    void fail(Error e);
};

// A sending lane gives up when nothing at all came from the other side for 30 s: "no packets from
// the other side for 30 s; the path or the receiver is gone".
Result<void> check_peer_silence(MonoTime last_received, MonoTime now);

// Builds, seals and sends the packets the core chooses. `add` reads the block's bytes (a resend
// with the reader's read_at, a new block from the run in hand) and returns the packet number.
class PacketWriter {
public:
    virtual ~PacketWriter() = default;
    virtual Result<std::uint64_t> add(std::uint64_t block, std::uint32_t len, std::uint32_t timestamp,
                                      bool retransmit) = 0;
    // Sends what was added since the last flush; bytes: their flight sizes summed.
    virtual Result<void> flush() = 0;
    virtual std::uint64_t next_pn() const = 0;
};

struct SendCounters {
    std::uint64_t sent = 0;
    std::uint64_t retransmitted = 0;  // resent for a loss
    std::uint64_t tail_copies = 0;    // the tail's deliberate further copies, no loss behind them
    std::uint64_t bytes_on_wire = 0;
    Duration pacing_lag{};
    Duration blocked_time{};
};

class LaneSender {
public:
    LaneSender(SendShared& shared, std::size_t lane_index, const RateConfig& rc, SourceReader* reader,
               MonoTime now, std::size_t batch);

    // An acknowledgement payload from the peer; an error when it does not parse (the caller counts
    // it as rejected). The lane's next packet number bounds what may be acknowledged.
    Result<void> on_ack_payload(std::span<const std::uint8_t> payload, std::uint64_t next_pn, MonoTime now);
    // Probe timeout and time-rule losses; once per pass after the receive phase.
    void timers(MonoTime now);
    // Unblocks the lane when work appeared; once per pass before sending.
    void unblock_check();
    // Sends up to 8 paced rounds; an error of the reader or the writer.
    Result<void> send_phase(PacketWriter& w, MonoTime now_start, const std::function<MonoTime()>& clock);
    // Blocked-time accounting and the status slot; once per pass.
    void account(MonoTime now);
    // When the loop should look again, given the default of now + 50 ms.
    MonoTime wake_time(MonoTime now) const;
    bool can_send() const;
    // Under the fixed policy: the loss window check and the no-ACK check; an error ends the loop.
    Result<void> fixed_checks(MonoTime now);
    // Under the fixed policy: data in flight and no ACK for 10 s ends the loop.
    Result<void> fixed_no_ack_check(MonoTime now) const;
    void on_accepted(MonoTime now);
    void set_batch(std::size_t n) { batch_ = std::max<std::size_t>(n, 1); }
    // The lane has no new block left to send: its source is exhausted or its time is up.
    bool in_tail() const { return tail_; }

    RateState cc;
    SentTracker tracker;
    SendCounters counters;
    MonoTime start_time{};  // MonoTime{}: a further lane not yet started
    MonoTime next_send{};
    Duration last_late{};  // how late the last pass ended behind its pacing time
    bool blocked = false;
    std::uint64_t limit_at_blocking = 0;
    std::optional<MonoTime> blocked_since;
    bool acked_seen = false;
    std::optional<std::uint32_t> last_rx_clock;
    AckPacket ack;  // reused

private:
    enum class Send : std::uint8_t { New, Resend, Copy };
    struct Choice {
        std::uint64_t block;
        Send kind;
    };
    Result<std::optional<Choice>> choose_block(MonoTime now, bool round_empty);
    std::optional<Choice> no_new_block(std::uint64_t limit);
    std::optional<std::uint64_t> pop_copy();

    SendShared& shared_;
    std::size_t lane_;
    SourceReader* reader_;
    std::size_t batch_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> chunk_;
    Duration backoff_ = 200 * kUs;
    MonoTime window_start_{};
    std::uint64_t window_sent_ = 0, window_lost_ = 0;
    // Once the lane has no new block, every loss found late lengthens the transfer: a resend
    // lost again costs a further round trip, and a loss among the lane's last few packets, with
    // too few packets after them for the packet rule, waits for the probe timeout. So a block
    // resent in the tail goes out twice, and the blocks of the lane's last packets are sent once
    // more as the tail begins: a few packets per lane and one per tail resend buy about a round
    // trip at the end of every transfer on a long lossy path. These blocks are owed that one
    // further copy; they go after the lost blocks.
    bool tail_ = false;
    std::deque<std::uint64_t> copies_;
};

}  // namespace ostrand
