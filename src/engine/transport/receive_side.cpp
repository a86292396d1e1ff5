#include "engine/transport/receive_side.hpp"

#include <algorithm>
#include <chrono>
#include <ratio>

#include "engine/transport/close_wait.hpp"
#include "engine/transport/hello_accept.hpp"
#include "engine/transport/lane_datagram.hpp"
#include "engine/transport/lane_receiver.hpp"
#include "engine/transport/lane_threads.hpp"
#include "engine/transport/own_pause.hpp"
#include "engine/transport/receive_core.hpp"
#include "engine/transport/session_reset.hpp"
#include "platform/fault.hpp"
#include "platform/netstat.hpp"
#include "platform/poll.hpp"
#include "platform/processors.hpp"
#include "platform/thread.hpp"
#include "platform/time_units.hpp"
#include "platform/trace.hpp"

namespace ostrand {

namespace {

// ---- the lane loop's limits ---------------------------------------------------------------------

// Mid-turn, a lane acknowledges once this many data packets are owed, so that a long burst does
// not leave the sender's window waiting for the end of the turn.
constexpr std::uint32_t kAckAfterDataPackets = 32;
// A turn takes at most this many packets before its timed work: a flood never starves the
// acknowledgements, the control channel and the checks.
constexpr std::size_t kTurnPackets = 1024;
// A turn longer than this is a stall: counted for the report and traced, as the lane could not
// drain its socket meanwhile.
constexpr Duration kStallTime = 20 * kMs;
// The longest sleep of a turn that took nothing in. A further lane has no deadlines of its own
// and must see its writer, the end of the data and a stop soon; the lead lane's core names its
// deadlines, so its bound only caps them.
constexpr Duration kLaneIdleWait = 20 * kMs;
constexpr Duration kLeadIdleWait = 50 * kMs;
// Owed acknowledgements leave within this, whether or not more packets come.
constexpr Duration kOwedAckWait = kMs;

// A span in milliseconds, for the stall figures and their trace.
double millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct WriterSlot {
    std::mutex mu;
    std::optional<LaneWriter> item;
};

// What only the lead lane holds beside its core: the further lanes' threads and hand-off slots,
// and the transfer's watcher.
struct LeadLane {
    ReceiveCore core;
    std::vector<std::shared_ptr<WriterSlot>> handoff;
    FurtherLanes<RecvLaneStats> further;
    std::shared_ptr<TransferProgress> progress;
    std::shared_ptr<TransferObserver> observer;
    bool status_started = false;
    const StopTelling* stop_telling = nullptr;
    FarEndCheck far_end;
    MonoTime next_far_end;

    LeadLane(RecvShared& shared, ReceiveConfig config, MonoTime now) : core(shared, std::move(config), now) {}
};

// One lane's socket side. A further lane runs its own data core; the lead lane runs the one
// inside its ReceiveCore.
struct ReceiveLane {
    Conn conn;
    RecvShared& shared;
    std::size_t index;
    std::optional<LaneReceiver> own;
    LaneReceiver* core = nullptr;
    LeadLane* lead = nullptr;
    std::shared_ptr<WriterSlot> handoff;
    std::unique_ptr<SinkWriter> writer;
    ProgressCounter counter;
    std::uint64_t stalls = 0;  // a further lane's; the lead lane's core counts its own
    double stall_ms = 0;
    std::vector<std::uint8_t> ack_buf;

    // A further lane.
    ReceiveLane(Conn c, RecvShared& sh, std::size_t i, std::shared_ptr<WriterSlot> slot)
        : conn(std::move(c)), shared(sh), index(i), own(std::in_place, sh, MonoClock::now()), core(&*own),
          handoff(std::move(slot)) {}
    // The lead lane.
    ReceiveLane(Conn c, RecvShared& sh, LeadLane& l)
        : conn(std::move(c)), shared(sh), index(0), core(&l.core.lane), lead(&l) {}
};

std::uint64_t lane_progress(const ReceiveLane& l) {
    if (l.lead) return l.lead->core.progress();
    return l.counter ? l.counter->load() : 0;
}

Result<void> send_ack(ReceiveLane& l, std::uint64_t progress, MonoTime now) {
    const auto clock_us = static_cast<std::uint32_t>(MonoClock::now().time_since_epoch() / kUs);
    if (!l.core->acks.build(progress, now, clock_us, l.conn.datagram_size, l.ack_buf)) return {};
    auto r = send_packet(l.conn, PacketType::Ack, l.ack_buf);
    if (!r) return std::unexpected(std::move(r.error()));
    l.core->acks.sent(now);
    return {};
}

// Carries out what the lead's core asked for; true when it asks for the further lanes to be joined.
bool apply(ReceiveLane& l, ReceiveActions a) {
    LeadLane& lead = *l.lead;
    for (std::size_t i = 0; i < a.writers.size() && i < lead.handoff.size(); ++i) {
        std::lock_guard lock(lead.handoff[i]->mu);
        lead.handoff[i]->item.emplace(std::move(a.writers[i]));
    }
    for (const Msg& m : a.messages) queue_msg(l.conn, m);
    if (a.refuse_close) {
        if (l.conn.peer_control_seq > 0) --l.conn.peer_control_seq;
        l.conn.ack_owed = false;
        l.conn.closing = true;
    }
    return a.join_lanes;
}

// Every block is here: a last acknowledgement, then the further lanes are woken and joined.
Result<void> join_further_lanes(ReceiveLane& l, std::uint64_t progress, MonoTime now) {
    if (l.core->acks.packets_owed() > 0) OST_TRY(send_ack(l, progress, now));
    {
        std::lock_guard lock(l.shared.addr_mutex);
        wake_lane_sockets(l.shared.lane_addrs);
    }
    LanesJoined<RecvLaneStats> joined = l.lead->further.join();
    Result<void> outcome;
    if (joined.error) outcome = std::unexpected(std::move(*joined.error));
    OST_TRY(l.lead->core.lanes_joined(std::move(outcome), std::move(joined.figures), now));
    (void)apply(l, l.lead->core.take_actions());
    return {};
}

void render_status(LeadLane& lead, const RecvShared& sh, MonoTime now) {
    auto st = lead.core.status();
    if (!st || !lead.observer) return;
    if (!lead.status_started) {
        std::uint64_t total = sh.total_bytes.load();
        lead.observer->started(lead.core.offer_name(),
                               total == UINT64_MAX ? std::nullopt : std::optional<std::uint64_t>(total), now);
        lead.status_started = true;
    }
    lead.observer->sampled({.bytes = st->bytes, .phase = st->text}, now);
}

using Turn = ReceiveCore::Turn;

// One lane's loop, a turn at a time: take in what arrived, see whether the session ended, count a
// stall, acknowledge, then the lane's own duty (the lead: the transfer's dialogue; a further lane:
// its share of the blocks), the control channel, the check that the sender is still there, and a
// sleep when nothing came. The lead lane (given its LeadLane) also draws the status line.
class ReceiveLaneLoop {
public:
    explicit ReceiveLaneLoop(ReceiveLane& l);

    Result<void> run() {
        const std::uint64_t drops_before = c_.socket.socket_drops;
        for (;;) {
            auto t = turn();
            if (const std::uint64_t d = c_.socket.socket_drops - std::min(drops_before, c_.socket.socket_drops);
                d != 0 && t && *t == Turn::Finished)
                trace("lane {} socket dropped {} datagrams (the lane fell behind)", l_.index, d);
            if (!t) return std::unexpected(std::move(t.error()));
            if (*t == Turn::Finished) return {};
        }
    }

private:
    Result<Turn> turn();
    // A further lane: takes the writer the lead handed over at the accept.
    void take_writer();
    Result<void> receive();
    Result<void> receive_batches();
    RecvBatch& batch(std::size_t slot);
    // Hands the batch of `slot` (its first `slots` slots) to the opener; true when its crew opens it.
    bool open_ahead(std::size_t slot, std::size_t slots);
    Result<void> take_batch(std::size_t slot);
    // What a batch's packets are taken with, read once per batch.
    struct Arrival {
        MonoTime now;
        std::uint32_t now_us = 0;    // the delay samples' clock: when the datagram came (see receive)
        std::uint64_t progress = 0;  // the writer side's, the base of the receive window
        bool data_open = false;      // a further lane: the offer is accepted and its writer in hand
        SockAddr from;               // where the datagram came from
    };
    // Datagram k of the batch of `slot` (see LaneOpener).
    void on_datagram(std::size_t slot, std::size_t k, std::span<std::uint8_t> d, const Arrival& at);
    void on_message(const Msg& m, MonoTime now);
    // True when the session ended well; an error when it ended otherwise.
    Result<bool> end_check();
    void stall_check();
    Result<void> acknowledge();
    // The lead: the dialogue's timed work, and the join of the further lanes once every block is held.
    Result<void> lead_advance();
    // A further lane: true once every block is held and its share is acknowledged and flushed.
    Result<bool> share_done();
    Result<void> control();
    // Whether the lane sends a bare acknowledgement when it sent nothing for a while: not while it
    // waits for the offer.
    bool speaks_when_quiet() const { return !lead_ || lead_->core.phase() != ReceivePhase::AwaitingOffer; }
    // The lead: the closing rules and the status line; true when the transfer is over.
    Result<bool> lead_settle();
    Result<void> sender_silence_check() const;
    void sleep_until_due();
    // The time now, with any hold of this thread since the last reading left out of the silences.
    MonoTime clock();

    ReceiveLane& l_;
    LeadLane* lead_;
    RecvShared& sh_;
    LaneReceiver& core_;
    Conn& c_;
    // Datagrams up to the largest a lane takes: a message longer than this lane's (an offer of a
    // name no folder holds) is read and refused by its words, never dropped unheard until silence.
    const std::size_t recv_datagram_;
    RecvBatch batches_[LaneOpener::kSlots];
    LaneOpener opener_;
    std::vector<std::span<std::uint8_t>> grams_[LaneOpener::kSlots];  // each batch's datagrams, trains split
    const BlockWrite write_;
    std::vector<std::uint64_t> ctl_sent_;
    // This turn's clock, counts and progress (read once its packets are in).
    MonoTime turn_start_, received_at_, now_;
    std::uint64_t progress_ = 0;
    std::size_t packets_ = 0, messages_ = 0;
    OwnPause pause_;
};

ReceiveLaneLoop::ReceiveLaneLoop(ReceiveLane& l)
    : l_(l), lead_(l.lead), sh_(l.shared), core_(*l.core), c_(l.conn),
      recv_datagram_(std::max<std::size_t>(c_.datagram_size, kMaxLaneDatagram)),
      batches_{new_recv_batch(c_.socket.recv_segments, recv_datagram_), {}},
      opener_(l.shared.crew),
      write_([this](std::uint64_t off, std::span<const std::uint8_t> d) { return l_.writer->write(off, d); }),
      pause_(c_.last_recv) {
    if (!lead_) {
        // The lead wakes a further lane through this address when every block is held.
        if (auto a = socket_local_addr(c_.socket.socket.get())) {
            std::lock_guard lock(sh_.addr_mutex);
            sh_.lane_addrs.push_back(wake_address(*a));
        }
    }
}

Result<Turn> ReceiveLaneLoop::turn() {
    turn_start_ = clock();
    packets_ = messages_ = 0;
    if (!lead_) take_writer();
    OST_TRY(receive());
    if (OST_TRY(end_check())) return Turn::Finished;
    now_ = clock();
    stall_check();
    progress_ = lane_progress(l_);
    OST_TRY(acknowledge());
    if (lead_) {
        OST_TRY(lead_advance());
    } else if (OST_TRY(share_done())) {
        return Turn::Finished;
    }
    OST_TRY(control());
    if (lead_) {
        if (OST_TRY(lead_settle())) return Turn::Finished;
    } else {
        OST_TRY(sender_silence_check());
    }
    if (messages_ == 0) sleep_until_due();
    return Turn::Again;
}

void ReceiveLaneLoop::take_writer() {
    if (l_.handoff) {
        std::lock_guard lock(l_.handoff->mu);
        if (l_.handoff->item) {
            l_.writer = std::move(l_.handoff->item->writer);
            l_.counter = std::move(l_.handoff->item->progress);
            l_.handoff->item.reset();
        }
    }
    if (l_.writer) l_.handoff.reset();
}

// What the batches wrote counts as held however the receive ends: a lane that fails on a send or
// a receive has its blocks in the part, and a try that resumes from it must not count them as an
// earlier copy's.
Result<void> ReceiveLaneLoop::receive() {
    auto r = receive_batches();
    core_.publish_counts();
    received_at_ = MonoClock::now();
    return r;
}

// A batch the crew opens ahead is taken after the next receive: the lane reads the socket while
// the crew opens, and takes the batch (its checks, its blocks to the writer) while the crew opens
// the next one, so the lane's own thread does none of the opening unless the crew falls behind.
// A batch opened in turn is taken at once, after any batch before it.
Result<void> ReceiveLaneLoop::receive_batches() {
    std::optional<std::size_t> opening;  // the slot of a batch with the crew
    std::size_t slot = 0;
    Result<void> r;
    for (;;) {
        auto got = udp_receive(c_.socket, batch(slot));
        if (!got) {
            r = std::unexpected(std::move(got.error()));
            break;
        }
        // The batch before is opened once the next is started, or here when none came.
        bool ahead = false;
        if (*got > 0)
            ahead = open_ahead(slot, *got);
        else
            opener_.finish();
        if (opening) {
            r = take_batch(*std::exchange(opening, std::nullopt));
            if (!r) break;
        }
        if (*got == 0) break;
        if (ahead) {
            opening = slot;
            slot ^= 1;
        } else if (r = take_batch(slot); !r) {
            break;
        }
        if (sh_.stop.load() || packets_ >= kTurnPackets || core_.pending_error) break;
    }
    opener_.finish();
    if (opening && r) r = take_batch(*opening);
    return r;
}

RecvBatch& ReceiveLaneLoop::batch(std::size_t slot) {
    // The second batch only for a lane whose crew opens ahead.
    if (batches_[slot].buffers.empty()) batches_[slot] = new_recv_batch(c_.socket.recv_segments, recv_datagram_);
    return batches_[slot];
}

bool ReceiveLaneLoop::open_ahead(std::size_t slot, std::size_t slots) {
    RecvBatch& b = batches_[slot];
    std::vector<std::span<std::uint8_t>>& grams = grams_[slot];
    grams.clear();
    for (std::size_t i = 0; i < slots; ++i)
        b.each_datagram(i, [&](std::span<std::uint8_t> d) { grams.push_back(d); });
    return opener_.start(slot, c_, grams, slots == b.buffers.size());
}

// Takes the received batch of `slot` in order; a pending error ends the lane at the end check,
// and the rest of the batch is left.
Result<void> ReceiveLaneLoop::take_batch(std::size_t slot) {
    RecvBatch& b = batches_[slot];
    messages_ += b.filled;
    Arrival at;
    at.progress = lane_progress(l_);
    at.now = MonoClock::now();
    at.data_open = sh_.accepted.load() && l_.writer != nullptr;
    std::size_t k = 0;
    for (std::size_t i = 0; i < b.filled && !core_.pending_error; ++i) {
        // The delay sample is taken at arrival: a lane that woke late has not seen a queue.
        const MonoTime arrival = b.meta[i].arrival;
        const MonoTime came = arrival != MonoTime{} ? std::min(arrival, at.now) : at.now;
        at.now_us = static_cast<std::uint32_t>(came.time_since_epoch() / kUs);
        at.from = b.meta[i].from;
        b.each_datagram(i, [&](std::span<std::uint8_t> d) {
            if (!core_.pending_error) on_datagram(slot, k, d, at);
            ++k;
        });
    }
    if (core_.acks.data_owed() >= kAckAfterDataPackets) OST_TRY(send_ack(l_, lane_progress(l_), MonoClock::now()));
    return {};
}

void ReceiveLaneLoop::on_datagram(std::size_t slot, std::size_t k, std::span<std::uint8_t> d, const Arrival& at) {
    ++packets_;
    auto op = opener_.take(slot, c_, k, d);
    if (!op) {
        if (c_.is_server) (void)resend_hello_reply(c_, d);
        // A listener started again has lost the session: unless the outcome is in, the try ends now.
        else if (!(lead_ && lead_->core.settled()) && is_lane_reset(c_, d)) core_.pending_error = session_gone(c_.peer);
        ++c_.rejected_packets;
        return;
    }
    (void)take_path_check(c_, op->header.type, op->payload, at.from, at.now);
    const LaneReceiver::Packet kind =
        lead_ ? lead_->core.on_packet(op->header, op->payload, d.size(), at.now, at.now_us, at.progress)
              : core_.on_packet(op->header, op->payload, d.size(), at.now, at.now_us, at.data_open, at.progress,
                                write_);
    follow_peer(c_, at.from, op->header, kind != LaneReceiver::Packet::Duplicate, at.now);
    if (kind == LaneReceiver::Packet::Duplicate) return;
    c_.last_recv = at.now;
    if (kind != LaneReceiver::Packet::Control) return;
    ControlDecode cd = decode_control_packet(c_, op->payload);
    if (cd.kind == ControlDecode::Kind::Bad) ++c_.rejected_packets;
    if (cd.kind == ControlDecode::Kind::NewMessage && cd.msg) on_message(*cd.msg, at.now);
}

void ReceiveLaneLoop::on_message(const Msg& m, MonoTime now) {
    if (lead_) {
        lead_->core.on_message(m, now);
        (void)apply(l_, lead_->core.take_actions());
    } else if (auto e = peer_error_text(m)) {
        core_.pending_error = std::move(*e);
    }
}

Result<bool> ReceiveLaneLoop::end_check() {
    if (core_.pending_error) return std::unexpected(std::move(*core_.pending_error));
    if (lead_ && lead_->stop_telling && lead_->stop_telling->asked() && !lead_->core.settled())
        return std::unexpected(StopTelling::stopped_error());
    if (lead_ && lead_->far_end && now_ >= lead_->next_far_end && !lead_->core.settled()) {
        lead_->next_far_end = now_ + kFarEndEvery;
        if (auto e = lead_->far_end()) return std::unexpected(std::move(*e));
    }
    if (sh_.stop.load()) {
        std::lock_guard lock(sh_.error_mutex);
        if (sh_.first_error) return fail(*sh_.first_error);
        return true;
    }
    return false;
}

void ReceiveLaneLoop::stall_check() {
    if (now_ - turn_start_ <= kStallTime) return;
    const double ms = millis(now_ - turn_start_);
    if (lead_) {
        lead_->core.count_stall(ms);
    } else {
        ++l_.stalls;
        l_.stall_ms += ms;
    }
    trace("lane {} stall: {:.1f} ms (recv {:.1f} ms, {} packets in {} messages, {} ack ranges)", l_.index, ms,
          millis(received_at_ - turn_start_), packets_, messages_, core_.acks.received().size());
}

Result<void> ReceiveLaneLoop::acknowledge() {
    const bool window_open =
        lead_ ? lead_->core.phase() == ReceivePhase::Receiving : (sh_.accepted.load() && !sh_.all_held());
    if (core_.acks.due(window_open, progress_, now_)) OST_TRY(send_ack(l_, progress_, now_));
    return {};
}

Result<void> ReceiveLaneLoop::lead_advance() {
    OST_TRY(lead_->core.advance(now_));
    if (apply(l_, lead_->core.take_actions())) OST_TRY(join_further_lanes(l_, progress_, now_));
    return {};
}

Result<bool> ReceiveLaneLoop::share_done() {
    if (!sh_.accepted.load() || !sh_.all_held()) return false;
    if (core_.acks.packets_owed() > 0) OST_TRY(send_ack(l_, progress_, now_));
    if (auto w = std::move(l_.writer)) OST_TRY(w->flush());
    return true;
}

Result<void> ReceiveLaneLoop::control() {
    if (speaks_when_quiet() && now_ - std::min(now_, c_.last_send) >= quiet_send_limit(c_, now_)) c_.ack_owed = true;
    ctl_sent_.clear();
    return flush_control(c_, now_, ctl_sent_);
}

Result<bool> ReceiveLaneLoop::lead_settle() {
    auto st = lead_->core.settle(now_, !c_.in_flight && c_.control_queue.empty());
    (void)apply(l_, lead_->core.take_actions());
    if (!st) return std::unexpected(std::move(st.error()));
    if (*st == Turn::Finished) return true;
    render_status(*lead_, sh_, now_);
    return false;
}

MonoTime ReceiveLaneLoop::clock() {
    const MonoTime t = MonoClock::now();
    if (const Duration held = pause_.held_since_last_reading(t); held != Duration{}) {
        c_.last_recv = heard_after_hold(c_.last_recv, held, t);
        if (lead_) lead_->core.leave_out_hold(held, t);
    }
    return t;
}

Result<void> ReceiveLaneLoop::sender_silence_check() const {
    if (now_ > c_.last_recv && now_ - c_.last_recv > kSenderSilence)
        return fail(fmt::format("no packets from the sender for {} s", kSenderSilence / kSec), Retry::Again);
    return {};
}

void ReceiveLaneLoop::sleep_until_due() {
    MonoTime deadline = now_ + (lead_ ? kLeadIdleWait : kLaneIdleWait);
    if (core_.acks.packets_owed() > 0) deadline = std::min(deadline, now_ + kOwedAckWait);
    if (c_.in_flight) deadline = std::min(deadline, c_.in_flight->last_sent + c_.resend_interval);
    if (speaks_when_quiet() && c_.path.lively(now_)) deadline = std::min(deadline, c_.last_send + kLivelySend);
    if (lead_) deadline = std::min(deadline, lead_->core.next_deadline(now_));
    if (lead_ && lead_->far_end && !lead_->core.settled()) deadline = std::min(deadline, lead_->next_far_end);
    const MonoTime t = MonoClock::now();
    if (deadline > t) wait_readable(c_.socket, deadline - t);
}

Result<void> receiver_loop(ReceiveLane& l) {
    raise_thread_priority();
    ReceiveLaneLoop loop(l);
    return loop.run();
}

RecvLaneStats lane_figures(ReceiveLane& l) {
    RecvLaneStats s;
    s.packets = l.core->counters.packets;
    s.duplicate_packets = l.core->counters.duplicate_packets;
    s.duplicate_blocks = l.core->counters.duplicate_blocks;
    s.rejected = l.conn.rejected_packets + l.core->counters.rejected;
    s.acks_sent = l.core->acks.acks_sent();
    s.stalls = l.stalls;
    s.stall_ms = l.stall_ms;
    return s;
}

// A further lane's thread: its loop, then its figures. Its failure stops every lane.
RecvLaneStats further_lane_thread(ReceiveLane& l) {
    auto r = receiver_loop(l);
    RecvLaneStats s = lane_figures(l);
    if (!r) {
        l.shared.fail(r.error());
        s.error = std::move(r.error());
    }
    return s;
}

// The lead lane's core set up for this session's lanes and parameters.
ReceiveConfig lead_config(RecvParams& params, const std::vector<Conn>& lanes) {
    ReceiveConfig cfg;
    cfg.make_sink = std::move(params.make_sink);
    cfg.discard_synthetic = params.discard_synthetic;
    cfg.further_lanes = lanes.size() - 1;
    cfg.verify = params.verify;
    cfg.fsync = params.fsync;
    cfg.progress = params.progress;
    cfg.other_route = std::move(params.other_route);
    cfg.tail = std::move(params.tail);
    cfg.peer_until = lanes[0].peer_has("until");
    cfg.peer_checkprog = lanes[0].peer_has("checkprog");
    cfg.last_heard = lanes[0].last_recv;
    cfg.clock = &MonoClock::now;
    // The drops the system had counted before the transfer.
    const std::uint64_t drop_baseline = udp_receive_drops();
    cfg.host = [drop_baseline] {
        const std::uint64_t drops = udp_receive_drops();
        return HostFigures{drops > drop_baseline ? drops - drop_baseline : 0, process_cpu_seconds()};
    };
    return cfg;
}

}  // namespace

std::pair<Result<ReceiverReport>, Conn> run_receive_side(std::vector<Conn> lanes, RecvParams params) {
    if (lanes.empty()) fault("a transfer needs a lane");
    const std::size_t N = lanes.size();
    RecvShared shared;
    shared.block_size = lanes_block_size(lanes);
    shared.crew = params.crew.value_or(CrewPlan{crew_helpers_for(N, logical_processors())});
    shared.base_window = params.base_window;
    LeadLane lead(shared, lead_config(params, lanes), MonoClock::now());
    lead.progress = params.progress;
    lead.observer = params.observer;
    lead.far_end = std::move(params.far_end);
    ReceiveLane lead_lane(std::move(lanes[0]), shared, lead);
    auto finish_fail = [&](Error e) -> std::pair<Result<ReceiverReport>, Conn> {
        lead.core.failed(e);
        if (!e.has(ErrorKind::Peer)) {
            send_error_and_wait(lead_lane.conn, e);
            e = std::move(e).told();
        } else {
            acknowledge_peer_error(lead_lane.conn);
        }
        return {std::unexpected(std::move(e)), std::move(lead_lane.conn)};
    };
    // Each further lane gets its writer through its slot at the accept.
    std::vector<std::unique_ptr<ReceiveLane>> further;
    for (std::size_t j = 1; j < N; ++j) {
        lead.handoff.push_back(std::make_shared<WriterSlot>());
        further.push_back(std::make_unique<ReceiveLane>(std::move(lanes[j]), shared, j, lead.handoff.back()));
    }
    if (auto r = lead.further.start(N, shared.stop, [&further](std::size_t j) {
            return further_lane_thread(*further[j - 1]);
        });
        !r)
        return finish_fail(std::move(r.error()));

    StopTelling stop_telling;
    lead.stop_telling = &stop_telling;
    auto lead_result = receiver_loop(lead_lane);
    shared.stop = true;
    LanesJoined<RecvLaneStats> joined = lead.further.join();
    lead.core.add_lane_figures(std::move(joined.figures));
    if (params.progress) params.progress->held_at_end.store(shared.bytes_held.load());
    if (!lead_result) return finish_fail(std::move(lead_result.error()));
    if (joined.error) return finish_fail(std::move(*joined.error));

    const MonoTime ended = MonoClock::now();
    if (lead.status_started) lead.observer->finished(shared.bytes_held.load(), ended);
    auto rep = lead.core.report(N, lead_lane.conn.rejected_packets, ended);
    if (!rep) return finish_fail(std::move(rep.error()));
    return {std::move(*rep), std::move(lead_lane.conn)};
}

}  // namespace ostrand
