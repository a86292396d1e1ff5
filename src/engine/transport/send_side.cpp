#include "engine/transport/send_side.hpp"

#include <algorithm>
#include <cmath>

#include "engine/transport/close_wait.hpp"
#include "engine/transport/hello.hpp"
#include "engine/transport/rate_log.hpp"
#include "platform/fault.hpp"
#include "platform/poll.hpp"
#include "platform/thread.hpp"
#include "platform/time_units.hpp"
#include "platform/trace.hpp"

namespace ostrand {

namespace {

struct SenderLane {
    Conn conn;
    ReplayWindow replay;
    SendShared& shared;
    std::size_t index;
    std::unique_ptr<SourceReader> reader;
    SenderCore core;
    std::size_t segments = 0;
    std::optional<Error> pending;
    std::uint64_t next_pn_seen = 0;

    SenderLane(Conn c, SendShared& sh, std::size_t i, std::unique_ptr<SourceReader> r, const RateConfig& rc,
               std::size_t segs, std::uint64_t now)
        : conn(std::move(c)), shared(sh), index(i), reader(std::move(r)), core(sh, i, rc, reader.get(), now, 32),
          segments(segs) {}
};

// Builds data packets in place in one buffer and sends them as one segmented train or one by one.
class ConnWriter final : public PacketWriter {
public:
    ConnWriter(SenderLane& l, std::vector<std::uint8_t>& buf, std::size_t seg_size, bool segmented)
        : l_(l), buf_(buf), seg_(seg_size), segmented_(segmented) {}
    Result<std::uint64_t> add(std::uint64_t block, std::uint32_t len, std::uint32_t ts, bool retransmit) override {
        const std::uint64_t B = l_.shared.acked.block_size;
        std::uint8_t* p = buf_.data() + used_;
        std::uint64_t pn = l_.conn.next_pn++;
        write_packet_header(make_header(pn, l_.conn.lane_id, PacketType::Data), std::span(p, kHeaderLen));
        store_be32(p + 16, 0);
        store_be32(p + 20, ts);
        store_be64(p + 24, block);
        std::span<std::uint8_t> data(p + 32, len);
        Result<void> r = retransmit ? l_.reader->read_at(block * B, data) : l_.reader->read_in_hand(block * B, data);
        if (!r) return std::unexpected(std::move(r.error()));
        std::size_t total = len + kDatagramOverhead;
        seal_with_epoch_key(l_.conn.send_keys, pn, std::span(p, total));
        used_ += total;
        return pn;
    }
    Result<void> flush() override {
        if (used_ == 0) return {};
        std::span<const std::uint8_t> d(buf_.data(), used_);
        Result<void> r = segmented_ ? udp_send(l_.conn.socket, l_.conn.peer, d, true, seg_)
                                    : udp_send_wait(l_.conn.socket, l_.conn.peer, d, seg_);
        used_ = 0;
        l_.conn.last_send_ns = now_ns();
        return r;
    }
    std::uint64_t next_pn() const override { return l_.conn.next_pn; }

private:
    SenderLane& l_;
    std::vector<std::uint8_t>& buf_;
    std::size_t seg_;
    bool segmented_;
    std::size_t used_ = 0;
};

Result<void> sender_loop(SenderLane& l, SendControl* ctl) {
    raise_thread_priority();
    SendShared& sh = l.shared;
    SenderCore& core = l.core;
    Conn& c = l.conn;
    if (!ctl) {
        if (auto a = socket_local_addr(c.socket.socket.get())) {
            std::lock_guard lock(sh.addr_mutex);
            sh.lane_addrs.push_back(wake_address(*a));
        }
        core.start_time = 0;
    }
    const std::size_t S = sh.acked.block_size + kDatagramOverhead;
    std::size_t g = 1;
    if (l.segments != 0)
        g = std::min({std::max<std::size_t>(65000 / S, 1), l.segments, std::max<std::size_t>(c.socket.gso_segments, 1)});
    const std::size_t n = g >= 2 ? g : 32;
    core.set_batch(n);
    std::vector<std::uint8_t> buf(n * S, 0);
    RecvBatch batch = new_recv_batch(c.socket.recv_segments, std::max<std::size_t>(c.datagram_size, 1500));
    std::vector<std::uint64_t> ctl_sent;
    const auto queue = [&](const Msg& m) { queue_msg(c, m); };
    const auto clock = [] { return now_ns(); };

    for (;;) {
        std::uint64_t now = now_ns();
        // Receive phase: drain everything waiting.
        for (;;) {
            auto got = udp_receive(c.socket, batch);
            if (!got) return std::unexpected(std::move(got.error()));
            // Acknowledgements that came in while this thread was held up since the last reading
            // would otherwise give round trips shorter than the path's, and the smallest one stays.
            if (*got > 0) now = now_ns();
            for (std::size_t i = 0; i < *got; ++i) {
                std::size_t len = batch.meta[i].len;
                std::size_t stride = batch.meta[i].stride ? batch.meta[i].stride : len;
                for (std::size_t off = 0; off < len; off += stride) {
                    std::span<std::uint8_t> d(batch.buffers[i].data() + off, std::min(stride, len - off));
                    auto op = open_lane_datagram(c, d);
                    if (!op) {
                        if (c.is_server) (void)resend_hello_reply(c, d);
                        ++c.rejected_packets;
                        continue;
                    }
                    if (!l.replay.check(op->header.number)) continue;
                    c.last_recv_ns = now;
                    if (op->header.type == static_cast<std::uint8_t>(PacketType::Control)) {
                        ControlDecode cd = decode_control_packet(c, op->payload);
                        if (cd.kind == ControlDecode::Kind::Bad) ++c.rejected_packets;
                        if (cd.kind != ControlDecode::Kind::NewMessage || !cd.msg) continue;
                        if (auto e = peer_error_text(*cd.msg)) {
                            l.pending = std::move(*e);
                            continue;
                        }
                        if (ctl) {
                            if (auto e = send_dialogue_msg(*ctl, sh, *cd.msg, now,
                                                           core.tracker.has_sample ? core.tracker.srtt : 300 * kMs,
                                                           core, queue))
                                l.pending = std::move(*e);
                        }
                    } else if (op->header.type == static_cast<std::uint8_t>(PacketType::Ack)) {
                        if (!core.on_ack_payload(op->payload, c.next_pn, now)) ++c.rejected_packets;
                    }
                }
            }
            if (*got < batch.buffers.size()) break;
        }

        if (l.pending) return std::unexpected(std::move(*l.pending));
        if (sh.stop.load()) {
            std::lock_guard lock(sh.error_mutex);
            if (sh.first_error) return fail(*sh.first_error);
            return {};
        }
        if (ctl && ctl->progress)
            if (auto t = ctl->progress->abort_text()) return fail(*t);
        if (sh.accepted.load() && core.start_time == 0) core.on_accepted(now);
        core.timers(now);
        if (now - std::min(now, c.last_send_ns) >= 1000 * kMs) c.ack_owed = true;
        OST_TRY(check_peer_silence(c.last_recv_ns, now));
        OST_TRY(core.fixed_no_ack_check(now));

        // Control flush and end checks.
        if (ctl) OST_TRY(send_dialogue_pass(*ctl, sh, now, core, queue));
        if (core.tracker.has_sample) c.resend_interval = std::max<std::uint64_t>(2 * core.tracker.srtt, 200 * kMs);
        ctl_sent.clear();
        OST_TRY(flush_control(c, now, ctl_sent));
        for (std::uint64_t pn : ctl_sent)
            core.tracker.record_sent(pn, SentPacket{kNoBlock, now, 0, SentPacket::ControlUnacked});
        if (ctl) {
            if (send_dialogue_finished(*ctl, now, !c.in_flight && c.control_queue.empty())) return {};
        } else if (sh.accepted.load() && sh.all_acked()) {
            return {};
        }
        core.unblock_check();

        if (core.can_send()) {
            ConnWriter w(l, buf, S, g > 1);
            OST_TRY(core.send_phase(w, now, clock));
        }
        now = now_ns();
        core.account(now);
        if (ctl) status_tick(*ctl, sh, core, now);
        OST_TRY(core.fixed_checks(now));

        std::uint64_t wake = core.wake_time(now);
        if (c.in_flight) wake = std::min(wake, c.in_flight->last_sent + c.resend_interval);
        if (ctl && hash_due(*ctl, sh)) wake = 0;
        std::uint64_t t = now_ns();
        if (wake > t + 15'000) wait_readable_precise(c.socket, wake - t);
    }
}

LaneStats lane_stats(SenderLane& l, std::optional<Error> err) {
    LaneStats s;
    const SentTracker& t = l.core.tracker;
    s.rtt_min = t.smallest_sample;
    s.sent = l.core.counters.sent;
    s.retransmitted = l.core.counters.retransmitted;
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

LaneStats sender_thread(SenderLane& l) {
    auto r = sender_loop(l, nullptr);
    std::optional<Error> err;
    if (!r) {
        l.shared.fail(r.error());
        err = std::move(r.error());
    }
    return lane_stats(l, std::move(err));
}

}  // namespace

std::uint64_t lanes_block_size(const std::vector<Conn>& lanes) {
    std::size_t m = SIZE_MAX;
    for (const Conn& c : lanes) m = std::min(m, c.datagram_size);
    return m > kDatagramOverhead ? m - kDatagramOverhead : 1;
}

std::pair<Result<SenderReport>, Conn> run_send_side(std::vector<Conn> lanes, Source& source, const SendParams& params) {
    if (lanes.empty()) fault("a transfer needs a lane");
    const std::size_t N = lanes.size();
    const std::uint64_t B = lanes_block_size(lanes);
    std::vector<Conn> rest;
    for (std::size_t i = 1; i < N; ++i) rest.push_back(std::move(lanes[i]));
    Conn lead = std::move(lanes[0]);
    auto finish_fail = [&](Error e, Conn& c) -> std::pair<Result<SenderReport>, Conn> {
        if (!e.has(ErrorKind::Peer)) send_error_and_wait(c, e.chain_text());
        return {std::unexpected(std::move(e)), std::move(c)};
    };
    if (auto r = source.start(B); !r) return finish_fail(std::move(r.error()), lead);
    std::optional<std::uint64_t> size = source.size();
    SendShared shared(N);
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
    RateConfig rc = lane_rate_config(params.expect_rate, params.max_rate, params.min_rate, params.start_rate,
                                     params.policy, N);
    std::vector<std::unique_ptr<SenderLane>> states;
    {
        auto r = source.reader();
        if (!r) return finish_fail(std::move(r.error()), lead);
        states.push_back(std::make_unique<SenderLane>(std::move(lead), shared, 0, std::move(*r), rc, params.segments,
                                                      now_ns()));
    }
    for (std::size_t j = 1; j < N; ++j) {
        auto r = source.reader();
        if (!r) return finish_fail(std::move(r.error()), states[0]->conn);
        states.push_back(std::make_unique<SenderLane>(std::move(rest[j - 1]), shared, j, std::move(*r), rc,
                                                      params.segments, now_ns()));
    }
    Conn& c0 = states[0]->conn;
    queue_msg(c0, Msg{msg::Offer{.file_id = 0,
                                 .name = source.name(),
                                 .size = size,
                                 .block = static_cast<std::uint32_t>(B),
                                 .synthetic = source.synthetic(),
                                 .mode = source.mode(),
                                 .mtime = source.mtime(),
                                 .resume = params.resume,
                                 .tree = source.is_tree(),
                                 .index_len = source.index_len()}});
    std::vector<LaneThread<LaneStats>> threads;
    for (std::size_t j = 1; j < N; ++j) {
        SenderLane* st = states[j].get();
        try {
            threads.push_back(spawn_lane_thread<LaneStats>([st, j]() -> Result<LaneStats> {
                set_thread_name(fmt::format("ostrand-lane{}", j));
                return sender_thread(*st);
            }));
        } catch (const std::system_error& e) {
            shared.stop.store(true);
            std::vector<LaneStats> ignored;
            (void)join_lane_threads(threads, ignored);
            return finish_fail(Error::msg(fmt::format("cannot start a lane thread: {}", e.what())), c0);
        }
    }
    const std::uint64_t t0 = now_ns();
    SendControl ctl;
    ctl.time_limited = params.timed && !size;
    ctl.time_limit = params.time_limit;
    ctl.source = &source;
    ctl.progress = params.progress;
    ctl.log = params.log;
    ctl.next_log = t0;
    ctl.peak_since = t0;
    status_line_begin(ctl.status, params.show_progress, source.name(), size, t0);

    auto lead_result = sender_loop(*states[0], &ctl);
    shared.stop.store(true);
    shared.wake_lanes();
    std::vector<LaneStats> stats;
    stats.push_back(lane_stats(*states[0], lead_result ? std::nullopt : std::optional<Error>(lead_result.error())));
    std::optional<Error> lane_error;
    {
        std::vector<LaneStats> joined;
        if (auto r = join_lane_threads(threads, joined); !r) lane_error = std::move(r.error());
        for (auto& s : joined) {
            if (s.error && !lane_error) lane_error = s.error;
            stats.push_back(std::move(s));
        }
    }
    std::optional<Error> outcome;
    if (!lead_result)
        outcome = std::move(lead_result.error());
    else if (lane_error && !ctl.confirmed)
        outcome = std::move(lane_error);
    Conn lead_conn = std::move(states[0]->conn);
    if (params.progress) params.progress->held_at_end.store(shared.acked.bytes.load());
    if (outcome) return finish_fail(std::move(*outcome), lead_conn);

    print_progress_line(ctl.status, shared.acked.bytes.load());
    SenderReport rep;
    rep.name = source.name();
    rep.bytes = shared.acked.bytes.load();
    // The transfer ends when the close is queued; what follows is only the wait for its answer.
    const std::uint64_t started = states[0]->core.start_time, ended = ctl.close_queued.value_or(now_ns());
    rep.seconds = ended > started ? static_cast<double>(ended - started) / 1e9 : 0;
    rep.lanes = N;
    LaneStats all;
    for (const LaneStats& s : stats) all += s;
    rep.packets_sent = all.sent;
    rep.packets_retransmitted = all.retransmitted;
    rep.packets_lost = all.lost;
    rep.packets_spurious = all.spurious;
    rep.bytes_on_wire = all.bytes_on_wire;
    rep.local_send_drops = all.local_send_drops;
    rep.delay_cuts = all.delay_cuts;
    rep.loss_cuts = all.loss_cuts;
    rep.cpu_limited_s = static_cast<double>(all.pacing_lag) / 1e9;
    rep.cwnd_limited_s = static_cast<double>(all.blocked_time) / 1e9;
    rep.rtt_min_ms = all.rtt_min ? static_cast<double>(*all.rtt_min) / 1e6 : 0;
    rep.rtt_avg_ms = all.rtt_samples ? all.rtt_sum / static_cast<double>(all.rtt_samples) / 1e6 : 0;
    rep.peak_rate_mbps = ctl.peak_rate_mbps;
    // Under a second no one-second window completed: the whole run is the best measure there is.
    if (rep.peak_rate_mbps == 0 && rep.seconds > 0 && rep.bytes > ctl.acked_at_accept)
        rep.peak_rate_mbps = static_cast<double>(rep.bytes - ctl.acked_at_accept) * 8 / rep.seconds / 1e6;
    for (const LaneStatusSlot& s : shared.slots) {
        rep.end_rate += s.pacing_rate.load();
        rep.end_btl_bw += s.btl_bw.load();
    }
    rep.verified = ctl.verdict == 2 ? std::nullopt : std::optional<bool>(ctl.verdict == 1);
    rep.source_blake3 = ctl.source_hash;
    rep.peer_blake3 = ctl.peer_hash;
    rep.receiver_rcvbuf_drops = ctl.rcvbuf_drops;
    rep.receiver_cpu_s = ctl.cpu_s;
    rep.receiver_stalls = ctl.stalls;
    rep.receiver_stall_ms = ctl.stall_ms;
    rep.resumed_bytes = ctl.acked_at_accept;
    rep.close_confirmed = ctl.confirmed;
    if (rep.verified == false) {
        Error e = Error::msg(fmt::format("the file hash on the receiver does not match the source (source {}, receiver {})",
                                         rep.source_blake3.value_or(""), rep.peer_blake3.value_or("")));
        return finish_fail(std::move(e), lead_conn);
    }
    return {std::move(rep), std::move(lead_conn)};
}

}  // namespace ostrand
