#pragma once
// The receiving lead lane's transfer as a core: opened packets, the sender's control messages and
// the time go in; messages to queue, sink writers for the further lanes and requests to the lane
// glue come out. It answers the offer, learns the end of data and the sender's hash, has the sink
// finish and check the file, sends `done`, waits for `close`, commits or keeps the file, and
// builds the run report. Pure state driven by the caller's clock: nothing here touches a socket
// or a thread or tells the watcher (the lane loop in receive_side.cpp does); the sink and the
// host's figures come in through the configuration.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/transport/lane_receiver.hpp"
#include "engine/transport/session_tail.hpp"
#include "engine/transport/sink.hpp"
#include "engine/transport/transfer.hpp"
#include "engine/transport/transfer_report.hpp"
#include "platform/error.hpp"
#include "platform/time_units.hpp"
#include "proto/msg.hpp"
#include "proto/wire.hpp"

namespace ostrand {

// A receiving lane that hears nothing from the sender for this long gives up.
inline constexpr Duration kSenderSilence = 30 * kSec;

enum class ReceivePhase : std::uint8_t {
    AwaitingOffer,  // nothing accepted yet
    Receiving,      // the offer is accepted; blocks arrive
    Finishing,      // every block is held; the sink flushes and checks the file
    AwaitingClose,  // `done` went out without a commit; the sender's `close` decides
    Committed,      // `done` went out after a matching check and a commit
    Closing,        // `close` taken outside Committed; lingering until the sender saw its acknowledgement
};

// What one lane of the receive side did, as the report sums it.
struct RecvLaneStats {
    std::uint64_t packets = 0, duplicate_packets = 0, duplicate_blocks = 0, rejected = 0, acks_sent = 0, stalls = 0;
    double stall_ms = 0;
    std::optional<Error> error;

    // Adds another lane's counts; the error stays this lane's own.
    RecvLaneStats& operator+=(const RecvLaneStats& o) {
        packets += o.packets;
        duplicate_packets += o.duplicate_packets;
        duplicate_blocks += o.duplicate_blocks;
        rejected += o.rejected;
        acks_sent += o.acks_sent;
        stalls += o.stalls;
        stall_ms += o.stall_ms;
        return *this;
    }
};

// One further lane's share of the sink, handed out at the accept.
struct LaneWriter {
    std::unique_ptr<SinkWriter> writer;
    ProgressCounter progress;
};

// What the lane glue owes after a call into the core, in this order.
struct ReceiveActions {
    // At the accept, one per further lane: hand them out before the `accept` below is sent.
    std::vector<LaneWriter> writers;
    // For the lead lane's control channel, in order.
    std::vector<Msg> messages;
    // The `close` just taken could not be honoured (its commit failed): count it as not taken, owe
    // no acknowledgement and take no further message, so the sender does not believe it was kept.
    bool refuse_close = false;
    // Every block is held: acknowledge what is owed, wake and join the further lanes, then call
    // `lanes_joined`.
    bool join_lanes = false;
};

// Readings of the host that `done` reports.
struct HostFigures {
    std::uint64_t rcvbuf_drops = 0;  // datagrams the system dropped since the transfer began
    double cpu_s = 0;                // processor seconds of this process
};

struct ReceiveConfig {
    SinkFactory make_sink;
    bool discard_synthetic = false;  // a synthetic offer goes to the discard sink
    std::size_t further_lanes = 0;
    bool verify = true;
    bool fsync = false;
    std::shared_ptr<TransferProgress> progress;
    std::shared_ptr<OtherRouteRanges> other_route;
    bool peer_until = false;      // the sender takes `until`
    bool peer_checkprog = false;  // the sender takes `checking`
    // When the sender was last heard before the transfer began; none: at its start.
    std::optional<MonoTime> last_heard;
    // Read when `done` is built; none reports zeros.
    std::function<HostFigures()> host;
    // Read for the time `done` leaves, after the commit it may follow; none uses the time passed in.
    std::function<MonoTime()> clock;
    // Told once the outcome is settled; a newcomer it records ends the linger. None: it lingers out.
    std::shared_ptr<SessionTail> tail;
};

class ReceiveCore {
public:
    enum class Turn { Again, Finished };

    // now: the start of the transfer.
    ReceiveCore(RecvShared& shared, ReceiveConfig config, MonoTime now);
    // Closes the other route's gate before the sink goes.
    ~ReceiveCore();
    ReceiveCore(const ReceiveCore&) = delete;
    ReceiveCore& operator=(const ReceiveCore&) = delete;

    // An opened packet of the lead lane. Blocks go into the sink while receiving; a control packet
    // comes back as Control for the glue to decode against its channel and pass to on_message.
    // progress: the sink's progress value read with this batch (`progress()`).
    LaneReceiver::Packet on_packet(const PacketHeader& h, std::span<const std::uint8_t> payload,
                                   std::size_t datagram_len, MonoTime now, std::uint32_t now_us,
                                   std::uint64_t progress);
    // A new message from the sender's control channel. Failures become the pending error.
    void on_message(const Msg& m, MonoTime now);
    // Timed work before the control flush: the other route's ranges, the end of data, and the
    // file check ending in `done`.
    Result<void> advance(MonoTime now);
    // After `join_lanes`: the outcome of the join and the joined lanes' figures. Starts the sink's
    // finish and goes on with the check in the same turn.
    Result<void> lanes_joined(Result<void> joined, std::vector<RecvLaneStats> figures, MonoTime now);
    // Timed work after the control flush: the closing rules, checkpoints, `checking` and the
    // sender's silence. control_idle: nothing in flight and nothing queued on the channel.
    Result<Turn> settle(MonoTime now, bool control_idle);
    // The next time the core needs a turn without a packet arriving.
    MonoTime next_deadline(MonoTime now) const;
    // This side was held up for `held` (see OwnPause): the sender's silence leaves it out.
    void leave_out_hold(Duration held, MonoTime now);
    ReceiveActions take_actions();

    // Figures of lanes joined after the loop ended.
    void add_lane_figures(std::vector<RecvLaneStats> figures);
    // A turn of the lead lane that took longer than it should.
    void count_stall(double ms);
    // The report of a transfer whose loop finished, or the failure that the sender's verdict or
    // the check makes of it. lanes: how many ran; lead_rejected: datagrams the lead lane's socket
    // side refused before they reached the core.
    Result<ReceiverReport> report(std::size_t lanes, std::uint64_t lead_rejected, MonoTime now) const;
    // The transfer ended with `e`: a refusal that no new try can change has the sink give up.
    void failed(const Error& e);

    // The sink's progress value, the base of the receive window; 0 before the accept.
    std::uint64_t progress() const;
    ReceivePhase phase() const { return phase_; }
    // The sender's verdict is in and acted on: a stop from here on changes nothing the peer must hear.
    bool settled() const { return phase_ == ReceivePhase::Committed || phase_ == ReceivePhase::Closing; }
    const std::optional<Error>& pending_error() const { return lane.pending_error; }
    // The status line's phase text and bytes; none before the offer is accepted.
    struct Status {
        std::string text;
        std::uint64_t bytes = 0;
    };
    std::optional<Status> status() const;
    const std::string& offer_name() const { return offer_name_; }

    // The lead lane's data path and acknowledgements; its pending error is the core's.
    LaneReceiver lane;

private:
    struct Finish {
        std::optional<std::string> blake3;  // none when the sink does not hash
        MonoTime at;
    };
    struct Expected {
        std::uint64_t bytes = 0;
        std::string blake3;
    };
    struct Verdict {
        bool ok = false;
        bool verified = false;
        std::optional<std::string> reason;
    };

    void enter(ReceivePhase next);
    // Settled and asked to make way for another client.
    bool newcomer_waits() const;
    void refuse(std::string reason, Error error);
    void on_offer(const msg::Offer& o, MonoTime now);
    void on_eof(const msg::Eof& e);
    void on_hash(const msg::Hash& h);
    void on_close(const msg::Close& c, MonoTime now);
    Result<void> parallel_fill();
    Result<void> finishing_step(MonoTime now);
    Result<void> send_done(MonoTime now);
    void compare_hashes();
    Result<void> commit();
    bool silent(MonoTime now) const;
    std::optional<std::uint64_t> check_shown() const;
    // The lead lane's figures with those of the joined lanes added.
    RecvLaneStats all_lanes(std::uint64_t lead_rejected) const;
    bool mismatch() const { return hashes_match_ == false; }
    // Bytes were kept and the sender has not gone on past the accept: nothing of it has come.
    bool kept_unproven() const;

    RecvShared& shared_;
    ReceiveConfig cfg_;
    ReceiveActions out_;
    BlockWrite write_;
    ReceivePhase phase_ = ReceivePhase::AwaitingOffer;

    // The offer and its sink.
    std::unique_ptr<Sink> sink_;
    std::string sink_name_, offer_name_;
    std::optional<std::uint64_t> offered_size_;
    std::optional<std::uint32_t> mode_;
    std::uint64_t resumed_bytes_ = 0;
    bool eof_seen_ = false;

    // The check: our result, the sender's hash, and their comparison once both are held.
    std::optional<Finish> finish_;
    std::optional<Expected> expected_;
    std::optional<bool> hashes_match_;
    std::optional<std::string> own_blake3_;  // the hash `done` carried
    bool committed_ = false;

    // The sender's `close`; a matching check stands in for it as ok and verified.
    std::optional<Verdict> verdict_;
    bool early_close_ = false;  // a `close` came before our own check was done

    // Times on the caller's clock.
    MonoTime start_, accept_time_, done_time_, deadline_, last_packet_;
    std::optional<MonoTime> idle_since_;  // AwaitingClose: since when the channel is idle
    std::optional<MonoTime> last_checking_;

    // Figures for `done` and the report.
    std::vector<RecvLaneStats> joined_;
    std::uint64_t stalls_ = 0;
    double stall_ms_ = 0;
    double check_seconds_ = 0;
    HostFigures host_;

    // The other route.
    HeldList other_merged_;  // what the other route wrote in this try; sorted, disjoint
    bool until_mode_ = false;
    std::optional<std::uint64_t> last_until_;
};

}  // namespace ostrand
