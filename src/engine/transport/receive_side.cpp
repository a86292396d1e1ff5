#include "engine/transport/receive_side.hpp"

#include <algorithm>

#include "engine/transport/close_wait.hpp"
#include "engine/transport/hello.hpp"
#include "engine/transport/receive_core.hpp"
#include "engine/transport/receiver.hpp"
#include "engine/transport/send_side.hpp"
#include "platform/fault.hpp"
#include "platform/netstat.hpp"
#include "platform/poll.hpp"
#include "platform/thread.hpp"
#include "platform/time_units.hpp"
#include "platform/trace.hpp"

namespace ostrand {

namespace {

struct WriterSlot {
    std::mutex mu;
    std::optional<LaneWriter> item;
};

// What only the lead lane holds beside its core: the further lanes' threads and hand-off slots,
// and the transfer's watcher.
struct LeadLane {
    ReceiveCore core;
    std::vector<std::shared_ptr<WriterSlot>> handoff;
    std::vector<LaneThread<RecvLaneStats>> threads;
    std::shared_ptr<TransferProgress> progress;
    std::shared_ptr<TransferObserver> observer;
    bool status_started = false;

    LeadLane(RecvShared& shared, ReceiveConfig config, std::uint64_t now) : core(shared, std::move(config), now) {}
};

// One lane's socket side. A further lane runs its own data core; the lead lane runs the one
// inside its ReceiveCore.
struct RecvLane {
    Conn conn;
    RecvShared& shared;
    std::size_t index;
    std::optional<ReceiverCore> own;
    ReceiverCore* core = nullptr;
    LeadLane* lead = nullptr;
    std::shared_ptr<WriterSlot> handoff;
    std::unique_ptr<SinkWriter> writer;
    ProgressCounter counter;
    std::uint64_t stalls = 0;  // a further lane's; the lead lane's core counts its own
    double stall_ms = 0;
    std::vector<std::uint8_t> ack_buf;

    // A further lane.
    RecvLane(Conn c, RecvShared& sh, std::size_t i, std::shared_ptr<WriterSlot> slot)
        : conn(std::move(c)), shared(sh), index(i), own(std::in_place, sh, now_ns()), core(&*own),
          handoff(std::move(slot)) {}
    // The lead lane.
    RecvLane(Conn c, RecvShared& sh, LeadLane& l)
        : conn(std::move(c)), shared(sh), index(0), core(&l.core.lane), lead(&l) {}
};

std::uint64_t lane_progress(const RecvLane& l) {
    if (l.lead) return l.lead->core.progress();
    return l.counter ? l.counter->load() : 0;
}

Result<void> send_ack(RecvLane& l, std::uint64_t progress, std::uint64_t now) {
    if (!l.core->acks.build(progress, now, static_cast<std::uint32_t>(now_ns() / 1000), l.conn.datagram_size,
                            l.ack_buf))
        return {};
    auto r = send_packet(l.conn, PacketType::Ack, l.ack_buf);
    if (!r) return std::unexpected(std::move(r.error()));
    l.core->acks.sent(now);
    return {};
}

// Carries out what the core asked for; true when it asks for the further lanes to be joined.
bool apply(RecvLane& l, ReceiveActions a) {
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
Result<void> join_further_lanes(RecvLane& l, std::uint64_t progress, std::uint64_t now) {
    if (l.core->acks.packets_owed() > 0) OST_TRY(send_ack(l, progress, now));
    {
        std::lock_guard lock(l.shared.addr_mutex);
        wake_lane_sockets(l.shared.lane_addrs);
    }
    std::vector<RecvLaneStats> joined;
    auto r = join_lane_threads(l.lead->threads, joined);
    OST_TRY(l.lead->core.lanes_joined(std::move(r), std::move(joined), now));
    (void)apply(l, l.lead->core.take_actions());
    return {};
}

void render_status(LeadLane& lead, const RecvShared& sh, std::uint64_t now) {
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

Result<Turn> receive_turn(RecvLane& l, RecvBatch& batch) {
    RecvShared& sh = l.shared;
    Conn& conn = l.conn;
    ReceiverCore& core = *l.core;
    LeadLane* lead = l.lead;
    const std::uint64_t t0 = now_ns();
    std::size_t processed = 0, messages = 0;
    if (!lead && l.handoff) {
        std::lock_guard lock(l.handoff->mu);
        if (l.handoff->item) {
            l.writer = std::move(l.handoff->item->writer);
            l.counter = std::move(l.handoff->item->progress);
            l.handoff->item.reset();
        }
    }
    if (!lead && l.writer) l.handoff.reset();
    for (;;) {
        auto got = udp_receive(conn.socket, batch);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) break;
        messages += *got;
        const std::uint64_t progress = lane_progress(l);
        const std::uint64_t now = now_ns();
        const auto now_us = static_cast<std::uint32_t>(now / 1000);
        const bool data_open = sh.accepted.load() && l.writer != nullptr;
        BlockWrite write = [&](std::uint64_t off, std::span<const std::uint8_t> d) { return l.writer->write(off, d); };
        // A pending error ends the lane at the timed work; the rest of the batch is left.
        for (std::size_t i = 0; i < *got && !core.pending_error; ++i) {
            std::size_t len = batch.meta[i].len;
            std::size_t stride = batch.meta[i].stride ? batch.meta[i].stride : len;
            for (std::size_t off = 0; off < len && !core.pending_error; off += stride) {
                ++processed;
                std::span<std::uint8_t> d(batch.buffers[i].data() + off, std::min(stride, len - off));
                auto op = open_lane_datagram(conn, d);
                if (!op) {
                    if (conn.is_server) (void)resend_hello_reply(conn, d);
                    ++conn.rejected_packets;
                    continue;
                }
                auto kind = lead ? lead->core.on_packet(op->header, op->payload, d.size(), now, now_us, progress)
                                 : core.on_packet(op->header, op->payload, d.size(), now, now_us, data_open, progress,
                                                  write);
                if (kind == ReceiverCore::Packet::Duplicate) continue;
                conn.last_recv_ns = now;
                if (kind != ReceiverCore::Packet::Control) continue;
                ControlDecode cd = decode_control_packet(conn, op->payload);
                if (cd.kind == ControlDecode::Kind::Bad) ++conn.rejected_packets;
                if (cd.kind != ControlDecode::Kind::NewMessage || !cd.msg) continue;
                if (lead) {
                    lead->core.on_message(*cd.msg, now);
                    (void)apply(l, lead->core.take_actions());
                } else if (auto e = peer_error_text(*cd.msg)) {
                    core.pending_error = std::move(*e);
                }
            }
        }
        if (core.acks.data_owed() >= 32) OST_TRY(send_ack(l, lane_progress(l), now_ns()));
        if (sh.stop.load() || processed > 1023 || core.pending_error) break;
    }

    // Timed work.
    core.publish_counts();
    const std::uint64_t recv_end = now_ns();
    if (core.pending_error) return std::unexpected(std::move(*core.pending_error));
    if (sh.stop.load()) {
        std::lock_guard lock(sh.error_mutex);
        if (sh.first_error) return fail(*sh.first_error);
        return Turn::Finished;
    }
    if (lead && lead->progress)
        if (auto t = lead->progress->abort_text()) return fail(*t);
    std::uint64_t now = now_ns();
    if (now - t0 > 20 * kMs) {
        const double ms = static_cast<double>(now - t0) / 1e6;
        if (lead) {
            lead->core.count_stall(ms);
        } else {
            ++l.stalls;
            l.stall_ms += ms;
        }
        trace("lane {} stall: {:.1f} ms (recv {:.1f} ms, {} packets in {} messages, {} ack ranges)", l.index, ms,
              static_cast<double>(recv_end - t0) / 1e6, processed, messages, core.acks.received().size());
    }
    const std::uint64_t progress = lane_progress(l);
    const bool window_open =
        lead ? lead->core.phase() == ReceivePhase::Receiving : (sh.accepted.load() && !sh.all_held());
    if (core.acks.due(window_open, progress, now)) OST_TRY(send_ack(l, progress, now));
    if (lead) {
        OST_TRY(lead->core.advance(now));
        if (apply(l, lead->core.take_actions())) OST_TRY(join_further_lanes(l, progress, now));
    } else if (sh.accepted.load() && sh.all_held()) {
        if (core.acks.packets_owed() > 0) OST_TRY(send_ack(l, progress, now));
        if (auto w = std::move(l.writer)) OST_TRY(w->flush());
        return Turn::Finished;
    }
    // Keep-alive: a bare acknowledgement at least every second once the transfer runs.
    const bool running = !lead || lead->core.phase() != ReceivePhase::AwaitingOffer;
    if (running && now - std::min(now, conn.last_send_ns) >= 1000 * kMs) conn.ack_owed = true;
    std::vector<std::uint64_t> scratch;
    OST_TRY(flush_control(conn, now, scratch));
    if (lead) {
        auto st = lead->core.settle(now, !conn.in_flight && conn.control_queue.empty());
        (void)apply(l, lead->core.take_actions());
        if (!st) return std::unexpected(std::move(st.error()));
        if (*st == Turn::Finished) return Turn::Finished;
        render_status(*lead, sh, now);
    } else if (now > conn.last_recv_ns && now - conn.last_recv_ns > kSenderSilence) {
        return failf("no packets from the sender for {} s", kSenderSilence / 1'000'000'000);
    }
    if (messages == 0) {
        std::uint64_t deadline = now + (lead ? 50 : 20) * kMs;
        if (core.acks.packets_owed() > 0) deadline = std::min(deadline, now + kMs);
        if (conn.in_flight) deadline = std::min(deadline, conn.in_flight->last_sent + conn.resend_interval);
        if (lead) deadline = std::min(deadline, lead->core.next_deadline(now));
        std::uint64_t t = now_ns();
        if (deadline > t) wait_readable(conn.socket, deadline - t);
    }
    return Turn::Again;
}

Result<void> run_receiver(RecvLane& l) {
    raise_thread_priority();
    if (!l.lead) {
        if (auto a = socket_local_addr(l.conn.socket.socket.get())) {
            std::lock_guard lock(l.shared.addr_mutex);
            l.shared.lane_addrs.push_back(wake_address(*a));
        }
    }
    RecvBatch batch = new_recv_batch(l.conn.socket.recv_segments, std::max<std::size_t>(l.conn.datagram_size, 1500));
    const std::uint64_t drops_before = l.conn.socket.socket_drops;
    for (;;) {
        auto t = receive_turn(l, batch);
        if (const std::uint64_t d = l.conn.socket.socket_drops - std::min(drops_before, l.conn.socket.socket_drops);
            d != 0 && t && *t == Turn::Finished)
            trace("lane {} socket dropped {} datagrams (the lane fell behind)", l.index, d);
        if (!t) return std::unexpected(std::move(t.error()));
        if (*t == Turn::Finished) return {};
    }
}

RecvLaneStats lane_figures(RecvLane& l) {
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

}  // namespace

std::pair<Result<ReceiverReport>, Conn> run_receive_side(std::vector<Conn> lanes, RecvParams params) {
    if (lanes.empty()) fault("a transfer needs a lane");
    const std::size_t N = lanes.size();
    RecvShared shared;
    shared.block_size = lanes_block_size(lanes);
    shared.base_window = params.base_window;
    ReceiveConfig cfg;
    cfg.make_sink = std::move(params.make_sink);
    cfg.discard_synthetic = params.discard_synthetic;
    cfg.further_lanes = N - 1;
    cfg.verify = params.verify;
    cfg.fsync = params.fsync;
    cfg.progress = params.progress;
    cfg.other_route = std::move(params.other_route);
    cfg.peer_until = lanes[0].peer_has("until");
    cfg.peer_checkprog = lanes[0].peer_has("checkprog");
    cfg.last_heard = lanes[0].last_recv_ns;
    cfg.clock = now_ns;
    // The drops the system had counted before the transfer.
    const std::uint64_t drop_baseline = udp_receive_drops();
    cfg.host = [drop_baseline] {
        const std::uint64_t drops = udp_receive_drops();
        return HostFigures{drops > drop_baseline ? drops - drop_baseline : 0, process_cpu_seconds()};
    };
    LeadLane lead(shared, std::move(cfg), now_ns());
    lead.progress = params.progress;
    lead.observer = params.observer;
    RecvLane lead_lane(std::move(lanes[0]), shared, lead);
    std::vector<std::unique_ptr<RecvLane>> further;
    auto finish_fail = [&](Error e) -> std::pair<Result<ReceiverReport>, Conn> {
        if (!e.has(ErrorKind::Peer)) send_error_and_wait(lead_lane.conn, e.chain_text());
        return {std::unexpected(std::move(e)), std::move(lead_lane.conn)};
    };
    for (std::size_t j = 1; j < N; ++j) {
        auto slot = std::make_shared<WriterSlot>();
        lead.handoff.push_back(slot);
        further.push_back(std::make_unique<RecvLane>(std::move(lanes[j]), shared, j, slot));
        RecvLane* st = further.back().get();
        try {
            lead.threads.push_back(spawn_lane_thread<RecvLaneStats>([st, j]() -> Result<RecvLaneStats> {
                set_thread_name(fmt::format("ostrand-lane{}", j));
                auto r = run_receiver(*st);
                RecvLaneStats s = lane_figures(*st);
                if (!r) {
                    st->shared.fail(r.error());
                    s.error = std::move(r.error());
                }
                return s;
            }));
        } catch (const std::system_error& e) {
            shared.stop = true;
            std::vector<RecvLaneStats> ignored;
            (void)join_lane_threads(lead.threads, ignored);
            return finish_fail(Error::msg(fmt::format("cannot start a lane thread: {}", e.what())));
        }
    }
    auto lead_result = run_receiver(lead_lane);
    shared.stop = true;
    std::optional<Error> lane_error;
    {
        std::vector<RecvLaneStats> joined;
        if (auto r = join_lane_threads(lead.threads, joined); !r) lane_error = std::move(r.error());
        for (auto& s : joined)
            if (s.error && !lane_error) lane_error = s.error;
        lead.core.add_lane_figures(std::move(joined));
    }
    if (params.progress) params.progress->held_at_end.store(shared.bytes_held.load());
    if (!lead_result) return finish_fail(std::move(lead_result.error()));
    if (lane_error) return finish_fail(std::move(*lane_error));

    if (lead.status_started) lead.observer->finished(shared.bytes_held.load(), now_ns());
    auto rep = lead.core.report(N, lead_lane.conn.rejected_packets, now_ns());
    if (!rep) return finish_fail(std::move(rep.error()));
    return {std::move(*rep), std::move(lead_lane.conn)};
}

}  // namespace ostrand
