#include "engine/transport/send_side.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "engine/transport/cipher_crew.hpp"
#include "engine/transport/close_wait.hpp"
#include "engine/transport/hello_accept.hpp"
#include "engine/transport/lane_datagram.hpp"
#include "engine/transport/lane_send_thread.hpp"
#include "engine/transport/lane_sender.hpp"
#include "engine/transport/lane_threads.hpp"
#include "engine/transport/own_pause.hpp"
#include "engine/transport/rate_log.hpp"
#include "engine/transport/send_core.hpp"
#include "engine/transport/session_reset.hpp"
#include "platform/fault.hpp"
#include "platform/poll.hpp"
#include "platform/processors.hpp"
#include "platform/thread.hpp"
#include "platform/time_units.hpp"
#include "platform/trace.hpp"

namespace ostrand {

namespace {

// ---- the lane loop's limits ---------------------------------------------------------------------

// A segmented train must fit one IP datagram's length field and the stack's segment limit.
constexpr std::size_t kTrainBytes = 65000;
// Without segmentation a paced round holds at most this many packets, handed to the stack in
// batches: few system calls per round, rounds short enough to keep the pacing even.
constexpr std::size_t kPlainBatch = 32;
// The round trip the control dialogue assumes before the first sample (it sets the close's wait).
constexpr Duration kRttBeforeSample = 300 * kMs;
// A control message is resent after twice the smoothed RTT, never sooner than this: a LAN's
// sub-millisecond RTT would otherwise resend on every pass.
constexpr Duration kMinControlResend = 200 * kMs;
// A wake closer than this is not slept for: the sleep itself would overshoot it.
constexpr Duration kMinSleep = 15 * kUs;
// A lane this far behind its pacing is held back by its own thread.
constexpr Duration kBehindPacing = 1 * kMs;

struct SendLane {
    Conn conn;
    ReplayWindow replay;
    SendShared& shared;
    std::size_t index;
    std::unique_ptr<SourceReader> reader;
    LaneSender core;
    std::size_t segments = 0;
    std::optional<Error> pending;
    std::uint64_t next_pn_seen = 0;
    const StopTelling* stop_telling = nullptr;  // the lead lane's
    const FarEndCheck* far_end = nullptr;       // the lead lane's, when the caller gave one
    SessionTail* tail = nullptr;                // the lead lane's, of a listener's session
    CipherCrew crew;                            // seals the sends of a fast lane
    CrewKeys crew_keys;
    CrewGate crew_gate;
    bool send_thread = false;  // a fast lane's trains leave from a thread of their own

    SendLane(Conn c, SendShared& sh, std::size_t i, std::unique_ptr<SourceReader> r, const RateConfig& rc,
               std::size_t segs, MonoTime now, const CrewPlan& plan, bool own_sends)
        : conn(std::move(c)), shared(sh), index(i), reader(std::move(r)),
          core(sh, i, rc, reader.get(), now, kPlainBatch), segments(segs), crew(plan.helpers),
          crew_gate(plan.min_packet_rate), send_thread(own_sends) {}
};

// A lane's train buffers: one built while the one before is sealed and the one before that is
// with the send thread.
using TrainBuffers = std::array<std::vector<std::uint8_t>, 3>;

// Builds data packets in place and sends them as one segmented train or one by one. The packets of
// a send are sealed together, over the lane's crew when they are many, while the lane builds the
// next send in another buffer: a send leaves once the next one is handed to the crew, or at the
// push. A fast lane's sends go to its send thread, which makes them while the lane goes on. Their
// numbers were given in order as they were added, and the sends leave in that order: one made here
// waits until the thread has made those handed to it.
class ConnWriter final : public PacketWriter {
public:
    ConnWriter(SendLane& l, TrainBuffers& bufs, std::size_t seg_size, bool segmented)
        : l_(l), bufs_(bufs), seg_(seg_size), segmented_(segmented) {}
    ~ConnWriter() override {
        // Only after a failure: the helpers must be done with the buffer before it is reused. The
        // send thread, destroyed with this writer, finishes its send in hand and drops the rest.
        if (sealing_) l_.crew.finish();
    }
    Result<std::uint64_t> add(std::uint64_t block, std::uint32_t len, std::uint32_t ts, bool retransmit) override {
        const std::uint64_t B = l_.shared.acked.block_size;
        Train& t = trains_[building_];
        // The buffer's last train may still be with the send thread.
        if (t.count == 0 && tickets_[building_])
            OST_TRY(send_thread_->wait_sent(*std::exchange(tickets_[building_], std::nullopt)));
        // The segmented send cuts the buffer into whole segments: only the last may be short.
        if (t.used != t.count * seg_) fault("a short packet before the end of a send");
        std::uint8_t* p = bufs_[building_].data() + t.used;
        std::uint64_t pn = l_.conn.next_pn++;
        write_packet_header(make_header(pn, l_.conn.lane_id, PacketType::Data), std::span(p, kHeaderLen));
        write_data_header(std::span(p + kHeaderLen, kDataHeaderLen), 0, ts, block);
        std::span<std::uint8_t> data(p + kHeaderLen + kDataHeaderLen, len);
        Result<void> r = retransmit ? l_.reader->read_at(block * B, data) : l_.reader->read_in_hand(block * B, data);
        if (!r) return std::unexpected(std::move(r.error()));
        if (t.count++ == 0) t.first_pn = pn;
        t.used += len + kDatagramOverhead;
        return pn;
    }
    // The crew takes this train while the one before it leaves.
    Result<void> flush() override {
        if (trains_[building_].count == 0) return {};
        const std::size_t ready = building_;
        building_ = (building_ + 1) % bufs_.size();
        ++handed_;
        const std::optional<std::size_t> before = finish_sealing();
        start_sealing(ready);
        return before ? send(*before) : Result<void>{};
    }
    // Sends the train being sealed, if any; the send thread may still be making it.
    Result<void> push() {
        const std::optional<std::size_t> t = finish_sealing();
        return t ? send(*t) : Result<void>{};
    }
    // The same, and returns once every train has left: anything the lane sends next goes after.
    Result<void> drain() {
        OST_TRY(push());
        return send_thread_ ? send_thread_->drain() : Result<void>{};
    }
    std::uint64_t next_pn() const override { return l_.conn.next_pn; }
    // Trains handed to the crew so far.
    std::size_t handed() const { return handed_; }

private:
    struct Train {
        std::size_t used = 0;   // bytes
        std::size_t count = 0;  // datagrams
        std::uint64_t first_pn = 0;
        bool fast = false;  // the lane's rate called for its crew and its send thread
    };
    // Datagram i of train t: every one a whole segment but the last (only a file's last block is
    // short, and the core ends a send with it), so each lies where the segmented send cuts it.
    std::span<std::uint8_t> datagram(std::size_t t, std::size_t i) const {
        return std::span(bufs_[t].data() + i * seg_, std::min(seg_, trains_[t].used - i * seg_));
    }
    std::optional<std::size_t> finish_sealing() {
        if (!sealing_) return std::nullopt;
        l_.crew.finish();
        sealing_ = false;
        return sealed_;
    }
    Result<void> send(std::size_t t) {
        std::span<const std::uint8_t> d(bufs_[t].data(), trains_[t].used);
        const bool fast = trains_[t].fast;
        trains_[t] = Train{};
        l_.conn.last_send = MonoClock::now();
        if (fast && start_send_thread()) {
            tickets_[t] = OST_TRY(send_thread_->hand(d, l_.conn.peer));
            return {};
        }
        if (send_thread_) OST_TRY(send_thread_->drain());
        return send_train(l_.conn.socket, l_.conn.peer, d, seg_, segmented_);
    }
    static Result<void> send_train(LaneSocket& s, const SockAddr& to, std::span<const std::uint8_t> d, std::size_t seg,
                                   bool segmented) {
        return segmented ? udp_send(s, to, d, true, seg) : udp_send_wait(s, to, d, seg);
    }
    // True when the lane's send thread runs, started now if need be; a lane that cannot start one
    // sends on its own thread.
    bool start_send_thread() {
        if (send_thread_ || !l_.send_thread) return send_thread_.has_value();
        try {
            send_thread_.emplace([&s = l_.conn.socket, seg = seg_, segmented = segmented_](
                                     const SockAddr& to, std::span<const std::uint8_t> d) {
                return send_train(s, to, d, seg, segmented);
            });
        } catch (const std::system_error&) {
            l_.send_thread = false;
        }
        return send_thread_.has_value();
    }
    static void seal_one(void* self, std::size_t part, std::size_t i) {
        auto& w = *static_cast<ConnWriter*>(self);
        w.l_.crew_keys.of(part).seal(w.trains_[w.sealed_].first_pn + i, w.datagram(w.sealed_, i), kHeaderLen);
    }
    // A train across an epoch's end (once in 2^22 packets) is sealed here at once, with the
    // lane's own keys.
    void start_sealing(std::size_t t) {
        const Train& tr = trains_[t];
        const std::uint64_t epoch = tr.first_pn >> kEpochShift;
        sealed_ = t;
        sealing_ = true;
        const MonoTime now = MonoClock::now();
        const bool behind = now > l_.core.next_send + kBehindPacing;
        const bool fast = l_.crew_gate.note(tr.count, now, behind);
        trains_[t].fast = fast;
        if (fast && l_.crew.spreads(tr.count) && (tr.first_pn + tr.count - 1) >> kEpochShift == epoch) {
            l_.crew_keys.prepare(l_.conn.send_keys.sealing_key(tr.first_pn), epoch, l_.crew.parts());
            l_.crew.start(tr.count, &seal_one, this);
            return;
        }
        for (std::size_t i = 0; i < tr.count; ++i)
            seal_with_epoch_key(l_.conn.send_keys, tr.first_pn + i, datagram(t, i));
        l_.crew.start(0, &seal_one, this);
    }

    SendLane& l_;
    TrainBuffers& bufs_;
    std::size_t seg_;
    bool segmented_;
    std::array<Train, std::tuple_size_v<TrainBuffers>> trains_{};
    // Per buffer, the ticket of its train with the send thread, until the lane knows it left.
    std::array<std::optional<std::uint64_t>, std::tuple_size_v<TrainBuffers>> tickets_{};
    std::size_t building_ = 0;  // the buffer add() writes to
    std::size_t sealed_ = 0;    // the buffer being sealed, while sealing_
    bool sealing_ = false;
    std::size_t handed_ = 0;
    std::optional<LaneSendThread> send_thread_;  // last: it stops before the rest goes
};

// Datagrams per send: a segmented train as long as the stack, the lane and kTrainBytes allow, or
// one at a time.
std::size_t train_length(const SendLane& l, std::size_t packet) {
    if (l.segments == 0) return 1;
    return std::min({std::max<std::size_t>(kTrainBytes / packet, 1), l.segments,
                     std::max<std::size_t>(l.conn.socket.gso_segments, 1)});
}

// One lane's loop, a pass at a time: take in what arrived, see whether the session ended, run the
// timers, the control channel, send what the pacing allows, sleep until the next thing is due.
// The lead lane (given the SendCore) also runs the control dialogue and tells the watcher.
class SendLaneLoop {
public:
    SendLaneLoop(SendLane& l, SendCore* ctl);
    ~SendLaneLoop() { c_.send_order = {}; }
    SendLaneLoop(const SendLaneLoop&) = delete;
    SendLaneLoop& operator=(const SendLaneLoop&) = delete;

    Result<void> run() {
        for (;;) {
            OST_TRY(receive());
            if (OST_TRY(end_check())) return {};
            OST_TRY(timers());
            if (OST_TRY(control())) return {};
            OST_TRY(send());
            OST_TRY(sleep_until_due());
        }
    }

private:
    Result<void> receive();
    void on_datagram(std::span<std::uint8_t> d, const SockAddr& from);
    void on_control(std::span<const std::uint8_t> payload);
    // True when the session ended well; an error when it ended otherwise.
    Result<bool> end_check();
    Result<void> timers();
    // True when the lane may end with success.
    Result<bool> control();
    Result<void> send();
    // Sends the data train still being sealed, before the lane sleeps or sends anything else.
    Result<void> push() { return writer_ ? writer_->push() : Result<void>{}; }
    // The same, and returns once every data train has left: for what the lane sends next.
    Result<void> drain() { return writer_ ? writer_->drain() : Result<void>{}; }
    static Result<void> drain_before_send(void* self) { return static_cast<SendLaneLoop*>(self)->drain(); }
    Result<void> sleep_until_due();
    // The time now, with any hold of this thread since the last reading left out of the silence.
    MonoTime clock();
    bool far_end_due() const { return l_.far_end && *l_.far_end && ctl_ && now_ >= next_far_end_; }

    SendLane& l_;
    SendCore* ctl_;
    SendShared& sh_;
    LaneSender& core_;
    Conn& c_;
    const std::size_t packet_;  // a data packet's datagram
    const std::size_t train_;
    TrainBuffers bufs_;
    // The last train of a pass may still be sealing while the lane takes in what arrived: it
    // leaves at the next flush, before any control packet, at a pass that sends nothing though
    // its pacing allowed it, or before the lane sleeps.
    std::optional<ConnWriter> writer_;
    RecvBatch batch_;
    std::vector<std::uint64_t> ctl_sent_;
    QueueMsg queue_;
    OwnPause pause_;
    MonoTime now_{};
    MonoTime next_far_end_{};
    // The lead lane of a session its client opened by proof, until the client's first word past
    // that proof: how long it may say nothing. The client of a download speaks only once this side
    // has, so nothing before this loop can tell that it is gone, or was never there.
    std::optional<ProvenSilence> unheard_;
};

SendLaneLoop::SendLaneLoop(SendLane& l, SendCore* ctl)
    : l_(l), ctl_(ctl), sh_(l.shared), core_(l.core), c_(l.conn), packet_(sh_.acked.block_size + kDatagramOverhead),
      train_(train_length(l, packet_)),
      batch_(new_recv_batch(c_.socket.recv_segments, std::max<std::size_t>(c_.datagram_size, kMinReceiveBuffer))),
      queue_([this](const Msg& m) { queue_msg(c_, m); }), pause_(c_.last_recv) {
    if (!ctl) {
        // The lead wakes a further lane through this address at the end; the lane's clock starts
        // when it sees the acceptance the lead heard.
        if (auto a = socket_local_addr(c_.socket.socket.get())) {
            std::lock_guard lock(sh_.addr_mutex);
            sh_.lane_addrs.push_back(wake_address(*a));
        }
        core_.start_time = MonoTime{};
    }
    if (ctl && c_.hello_reply && c_.hello_reply->proven) unheard_.emplace(c_, MonoClock::now());
    const std::size_t batch = train_ >= 2 ? train_ : kPlainBatch;
    core_.set_batch(batch);
    for (auto& b : bufs_) b.assign(batch * packet_, 0);
    // A path check or a control packet numbered after a data train leaves after it.
    c_.send_order = {&drain_before_send, this};
}

Result<void> SendLaneLoop::receive() {
    now_ = clock();
    for (;;) {
        const std::size_t got = OST_TRY(udp_receive(c_.socket, batch_));
        // Acknowledgements that came in while this thread was held up since the last reading
        // would otherwise give round trips shorter than the path's, and the smallest one stays.
        if (got > 0) now_ = clock();
        for (std::size_t i = 0; i < got; ++i)
            batch_.each_datagram(i, [&](std::span<std::uint8_t> d) { on_datagram(d, batch_.meta[i].from); });
        if (got < batch_.buffers.size()) return {};
    }
}

void SendLaneLoop::on_datagram(std::span<std::uint8_t> d, const SockAddr& from) {
    auto op = open_lane_datagram(c_, d);
    if (!op) {
        if (c_.is_server) (void)resend_hello_reply(c_, d);
        // A listener started again has lost the session: unless the outcome is in, the try ends now.
        else if (!l_.pending && !(ctl_ && ctl_->close_queued) && is_lane_reset(c_, d))
            l_.pending = session_gone(c_.peer);
        ++c_.rejected_packets;
        return;
    }
    (void)take_path_check(c_, op->header.type, op->payload, from, now_);
    const bool fresh = l_.replay.check(op->header.number);
    follow_peer(c_, from, op->header, fresh, now_);
    if (!fresh) return;
    if (unheard_) {
        if (!is_proof_payload(op->header.type, op->payload)) unheard_.reset();
        else (void)unheard_->new_proof(op->header.number, now_);
    }
    c_.last_recv = now_;
    if (l_.tail) l_.tail->client_heard(now_);
    if (op->header.type == static_cast<std::uint8_t>(PacketType::Control)) {
        on_control(op->payload);
    } else if (op->header.type == static_cast<std::uint8_t>(PacketType::Ack)) {
        if (!core_.on_ack_payload(op->payload, c_.next_pn, now_)) ++c_.rejected_packets;
    }
}

void SendLaneLoop::on_control(std::span<const std::uint8_t> payload) {
    ControlDecode cd = decode_control_packet(c_, payload);
    if (cd.kind == ControlDecode::Kind::Bad) ++c_.rejected_packets;
    if (cd.kind != ControlDecode::Kind::NewMessage || !cd.msg) return;
    if (auto e = peer_error_text(*cd.msg)) {
        l_.pending = std::move(*e);
        return;
    }
    if (!ctl_) return;
    const Duration srtt = core_.tracker.has_sample ? core_.tracker.srtt : kRttBeforeSample;
    if (auto e = send_dialogue_msg(*ctl_, sh_, *cd.msg, now_, srtt, core_, queue_)) l_.pending = std::move(*e);
}

Result<bool> SendLaneLoop::end_check() {
    if (l_.pending) return std::unexpected(std::move(*l_.pending));
    // Once the close is on its way the copy's outcome is decided; a stop then must not report a
    // kept file as stopped.
    if (l_.stop_telling && l_.stop_telling->asked() && !(ctl_ && ctl_->close_queued))
        return std::unexpected(StopTelling::stopped_error());
    if (far_end_due() && !ctl_->close_queued) {
        next_far_end_ = now_ + kFarEndEvery;
        if (auto e = (*l_.far_end)()) return std::unexpected(std::move(*e));
    }
    if (sh_.stop.load()) {
        std::lock_guard lock(sh_.error_mutex);
        if (sh_.first_error) return fail(*sh_.first_error);
        return true;
    }
    return false;
}

Result<void> SendLaneLoop::timers() {
    if (sh_.accepted.load() && core_.start_time == MonoTime{}) core_.on_accepted(now_);
    core_.timers(now_);
    if (now_ - std::min(now_, c_.last_send) >= quiet_send_limit(c_, now_)) c_.ack_owed = true;
    if (unheard_ && unheard_->over(now_)) return std::unexpected(unheard_->gone());
    OST_TRY(check_peer_silence(c_.last_recv, now_));
    if (l_.tail && l_.tail->makes_way(c_.last_recv, now_))
        return fail(fmt::format("the client sent nothing for {} s while another client asked for the listener",
                                kClientGoneSilence / kSec),
                    Retry::Again);
    return core_.fixed_no_ack_check(now_);
}

Result<bool> SendLaneLoop::control() {
    if (ctl_) OST_TRY(send_dialogue_pass(*ctl_, sh_, now_, core_, queue_));
    if (core_.tracker.has_sample)
        c_.resend_interval = std::max(2 * core_.tracker.srtt, kMinControlResend);
    // A control packet takes a number after the sealing train's: the train leaves first. Draining
    // on every pass instead would make the lane wait for a train it has just handed to the crew.
    if (control_due(c_, now_)) OST_TRY(drain());
    ctl_sent_.clear();
    OST_TRY(flush_control(c_, now_, ctl_sent_));
    for (std::uint64_t pn : ctl_sent_)
        core_.tracker.record_sent(pn, SentPacket{kNoBlock, now_, 0, SentPacket::ControlUnacked});
    bool ended = ctl_ ? send_dialogue_finished(*ctl_, now_, !c_.in_flight && c_.control_queue.empty())
                      : sh_.accepted.load() && sh_.all_acked();
    if (ended) OST_TRY(drain());
    return ended;
}

MonoTime SendLaneLoop::clock() {
    const MonoTime t = MonoClock::now();
    if (const Duration held = pause_.held_since_last_reading(t); held != Duration{})
        c_.last_recv = heard_after_hold(c_.last_recv, held, t);
    return t;
}

Result<void> SendLaneLoop::send() {
    core_.unblock_check();
    const std::size_t handed = writer_ ? writer_->handed() : 0;
    if (core_.can_send()) {
        if (!writer_) writer_.emplace(l_, bufs_, packet_, train_ > 1);
        OST_TRY(core_.send_phase(*writer_, now_, [] { return MonoClock::now(); }));
    }
    // The train an earlier pass left sealing leaves at this pass's first flush, or here when this
    // pass sent nothing for a reason other than its pacing: a lane with nothing more to send would
    // otherwise keep it back for good. One waiting for its pacing sends again by a known time.
    const bool paced = core_.can_send() && core_.next_send > MonoClock::now();
    if (writer_ && writer_->handed() == handed && !paced) OST_TRY(push());
    now_ = clock();
    core_.account(now_);
    if (ctl_) status_tick(*ctl_, sh_, core_, now_);
    return core_.fixed_checks(now_);
}

Result<void> SendLaneLoop::sleep_until_due() {
    MonoTime wake = core_.wake_time(now_);
    if (c_.in_flight) wake = std::min(wake, c_.in_flight->last_sent + c_.resend_interval);
    if (c_.path.lively(now_)) wake = std::min(wake, c_.last_send + kLivelySend);
    if (ctl_ && hash_due(*ctl_, sh_)) wake = MonoTime{};
    if (l_.far_end && *l_.far_end && ctl_ && !ctl_->close_queued) wake = std::min(wake, next_far_end_);
    const MonoTime t = MonoClock::now();
    if (wake <= t + kMinSleep) return {};
    OST_TRY(push());
    const MonoTime drained = MonoClock::now();
    if (wake > drained) wait_readable_precise(c_.socket, wake - drained);
    return {};
}

Result<void> sender_loop(SendLane& l, SendCore* ctl) {
    raise_thread_priority();
    SendLaneLoop loop(l, ctl);
    return loop.run();
}

LaneStats lane_stats(SendLane& l, std::optional<Error> err) {
    LaneStats s;
    const SentTracker& t = l.core.tracker;
    s.rtt_min = t.smallest_sample;
    s.sent = l.core.counters.sent;
    s.retransmitted = l.core.counters.retransmitted;
    s.tail_copies = l.core.counters.tail_copies;
    s.lost = t.lost;
    s.spurious = t.spurious;
    s.bytes_on_wire = l.core.counters.bytes_on_wire;
    s.rtt_sum = t.rtt_sum;
    s.rtt_samples = t.rtt_samples;
    s.pacing_lag = l.core.counters.pacing_lag;
    s.blocked_time = l.core.counters.blocked_time;
    s.local_send_drops = l.conn.socket.local_send_drops;
    const RateSnapshot cc = l.core.cc.snapshot();
    s.delay_cuts = cc.cuts_slope + cc.cuts_delay;
    s.loss_cuts = cc.cuts_loss;
    s.error = std::move(err);
    return s;
}

LaneStats sender_thread(SendLane& l) {
    auto r = sender_loop(l, nullptr);
    std::optional<Error> err;
    if (!r) {
        l.shared.fail(r.error());
        err = std::move(r.error());
    }
    return lane_stats(l, std::move(err));
}

using SendOutcome = std::pair<Result<SenderReport>, Conn>;
using SenderLanes = std::vector<std::unique_ptr<SendLane>>;

// The peer hears why the session failed, unless the failure is its own; the lead lane's
// connection goes back to the caller with the error. A listener's session is settled from here: a
// client asking meanwhile waits for the port rather than hearing that it is busy.
SendOutcome end_with_error(Error e, Conn& lead, SessionTail* tail) {
    if (tail) tail->lingering.store(true, std::memory_order_release);
    if (!e.has(ErrorKind::Peer)) {
        send_error_and_wait(lead, e);
        e = std::move(e).told();
    } else {
        acknowledge_peer_error(lead);
    }
    return {std::unexpected(std::move(e)), std::move(lead)};
}

// One SendLane per connection, each with its own reader of the source; a connection whose
// lane could not be made stays in `conns`.
Result<void> make_lanes(std::vector<Conn>& conns, Source& source, const SendParams& params, SendShared& shared,
                        SenderLanes& lanes) {
    const RateConfig rc = lane_rate_config(params.expect_rate, params.max_rate, params.min_rate, params.start_rate,
                                           params.policy, conns.size());
    const CrewPlan crew = params.crew.value_or(CrewPlan{crew_helpers_for(conns.size(), logical_processors())});
    const bool own_sends = params.send_thread.value_or(send_thread_for(conns.size(), logical_processors()));
    for (std::size_t j = 0; j < conns.size(); ++j) {
        auto reader = OST_TRY(source.reader());
        lanes.push_back(std::make_unique<SendLane>(std::move(conns[j]), shared, j, std::move(reader), rc,
                                                     params.segments, MonoClock::now(), crew, own_sends));
    }
    return {};
}

// The lead lane's dialogue, and its watcher told of the start now.
SendCore lead_control(Source& source, std::optional<std::uint64_t> size, const SendParams& params) {
    const MonoTime t0 = MonoClock::now();
    SendCore ctl;
    ctl.time_limited = params.timed && !size;
    ctl.time_limit = params.time_limit;
    ctl.source = &source;
    ctl.progress = params.progress;
    ctl.log = params.log;
    ctl.next_log = t0;
    ctl.peak_since = t0;
    ctl.observer = params.observer;
    if (ctl.observer) ctl.observer->started(source.name(), size, t0);
    return ctl;
}

// The lanes' figures summed, lead first, and the first error of a further lane.
struct FurtherLanesEnd {
    LaneStats all;
    std::optional<Error> error;
};

// Once the lead's loop ended: stops and wakes the further lanes and joins them.
FurtherLanesEnd stop_further_lanes(SendLane& lead, SendShared& shared, FurtherLanes<LaneStats>& further) {
    shared.stop.store(true);
    shared.wake_lanes();
    FurtherLanesEnd end;
    end.all += lane_stats(lead, std::nullopt);
    LanesJoined<LaneStats> joined = further.join();
    end.error = std::move(joined.error);
    for (const LaneStats& s : joined.figures) end.all += s;
    return end;
}

// The report of a session whose lanes all ended: the lanes' summed figures, what the dialogue
// learnt from the receiver, and the rates the lanes ended at.
SenderReport sender_report(const Source& source, const SendShared& shared, const SendCore& ctl,
                           const LaneStats& all, MonoTime started) {
    SenderReport rep;
    rep.name = source.name();
    rep.bytes = shared.acked.bytes.load();
    // The transfer ends when the close is queued; what follows is only the wait for its answer.
    const MonoTime ended = ctl.close_queued.value_or(MonoClock::now());
    rep.seconds = ended > started ? to_seconds(ended - started) : 0;
    rep.lanes = shared.slots.size();
    rep.packets_sent = all.sent;
    rep.packets_retransmitted = all.retransmitted;
    rep.packets_tail_copies = all.tail_copies;
    rep.packets_lost = all.lost;
    rep.packets_spurious = all.spurious;
    rep.bytes_on_wire = all.bytes_on_wire;
    rep.local_send_drops = all.local_send_drops;
    rep.delay_cuts = all.delay_cuts;
    rep.loss_cuts = all.loss_cuts;
    rep.cpu_limited_s = to_seconds(all.pacing_lag);
    rep.cwnd_limited_s = to_seconds(all.blocked_time);
    rep.rtt_min_ms = all.rtt_min ? static_cast<double>(to_ns(*all.rtt_min)) / 1e6 : 0;
    rep.rtt_avg_ms = all.rtt_samples ? all.rtt_sum / static_cast<double>(all.rtt_samples) / 1e6 : 0;
    rep.peak_rate_mbps = ctl.peak_rate_mbps;
    // Under a second no one-second window completed: the whole run is the best measure there is.
    if (rep.peak_rate_mbps == 0 && rep.seconds > 0 && rep.bytes > ctl.acked_at_accept)
        rep.peak_rate_mbps = static_cast<double>(rep.bytes - ctl.acked_at_accept) * 8 / rep.seconds / 1e6;
    for (const LaneStatusSlot& s : shared.slots) {
        rep.end_rate += s.pacing_rate.load();
        rep.end_btl_bw += s.btl_bw.load();
    }
    rep.verified = hash_verified(ctl.verdict);
    rep.source_blake3 = ctl.source_hash;
    rep.peer_blake3 = ctl.peer_hash;
    rep.receiver_rcvbuf_drops = ctl.rcvbuf_drops;
    rep.receiver_cpu_s = ctl.cpu_s;
    rep.receiver_stalls = ctl.stalls;
    rep.receiver_stall_ms = ctl.stall_ms;
    rep.resumed_bytes = ctl.acked_at_accept;
    rep.close_confirmed = ctl.confirmed;
    return rep;
}

}  // namespace

std::pair<Result<SenderReport>, Conn> run_send_side(std::vector<Conn> conns, Source& source, const SendParams& params) {
    if (conns.empty()) fault("a transfer needs a lane");
    const std::uint64_t B = lanes_block_size(conns);
    if (auto r = source.start(B); !r) return end_with_error(std::move(r.error()), conns[0], params.tail.get());
    const std::optional<std::uint64_t> size = source.size();
    SendShared shared(conns.size());
    shared.wake_lanes = [&shared] {
        std::lock_guard lock(shared.addr_mutex);
        wake_lane_sockets(shared.lane_addrs);
    };
    shared.acked.block_size = B;
    if (size) {
        shared.acked.total_bytes = *size;
        shared.acked.total_blocks = (*size + B - 1) / B;
        shared.acked.bits.reserve(shared.acked.total_blocks.load());
    }
    SenderLanes lanes;
    if (auto r = make_lanes(conns, source, params, shared, lanes); !r)
        return end_with_error(std::move(r.error()), lanes.empty() ? conns[0] : lanes[0]->conn, params.tail.get());
    SendLane& lead = *lanes[0];
    queue_msg(lead.conn, Msg{source_offer(source, size, B, params.resume)});
    FurtherLanes<LaneStats> further_lanes;
    if (auto r = further_lanes.start(lanes.size(), shared.stop,
                                     [&lanes](std::size_t j) { return sender_thread(*lanes[j]); });
        !r)
        return end_with_error(std::move(r.error()), lead.conn, params.tail.get());

    SendCore ctl = lead_control(source, size, params);
    StopTelling stop_telling;
    lead.stop_telling = &stop_telling;
    lead.far_end = &params.far_end;
    lead.tail = params.tail.get();
    auto lead_result = sender_loop(lead, &ctl);
    FurtherLanesEnd further = stop_further_lanes(lead, shared, further_lanes);
    if (params.progress) params.progress->held_at_end.store(shared.acked.bytes.load());
    if (!lead_result) return end_with_error(std::move(lead_result.error()), lead.conn, params.tail.get());
    // Once the receiver confirmed the file, a further lane's failure no longer matters.
    if (further.error && !ctl.confirmed) return end_with_error(std::move(*further.error), lead.conn, params.tail.get());

    if (ctl.observer) ctl.observer->finished(shared.acked.bytes.load(), MonoClock::now());
    SenderReport rep = sender_report(source, shared, ctl, further.all, lead.core.start_time);
    if (rep.verified == false) {
        // As with kept bytes that were not the source's: the receiver drops its part at this close,
        // and a new try sends the file whole.
        Error e = Error::unproven(fmt::format("the file hash on the receiver does not match the source (source {}, receiver {})",
                                              rep.source_blake3.value_or(""), rep.peer_blake3.value_or("")));
        return end_with_error(std::move(e), lead.conn, params.tail.get());
    }
    return {std::move(rep), std::move(lead.conn)};
}

}  // namespace ostrand
