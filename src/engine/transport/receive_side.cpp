#include "engine/transport/receive_side.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>

#include "engine/transport/close_wait.hpp"
#include "engine/transport/hello.hpp"
#include "engine/transport/receiver.hpp"
#include "engine/transport/send_side.hpp"
#include "platform/fault.hpp"
#include "platform/netstat.hpp"
#include "platform/poll.hpp"
#include "platform/thread.hpp"
#include "platform/trace.hpp"

namespace ostrand {

namespace {

constexpr std::uint64_t kMs = 1'000'000;

struct RecvLaneStats {
    std::uint64_t packets = 0, duplicate_packets = 0, duplicate_blocks = 0, rejected = 0, acks_sent = 0, stalls = 0;
    double stall_ms = 0;
    std::optional<Error> error;
};

struct WriterSlot {
    std::mutex mu;
    std::optional<std::pair<std::unique_ptr<SinkWriter>, ProgressCounter>> item;
};

struct RecvLane {
    Conn conn;
    RecvShared& shared;
    std::size_t index;
    ReceiverCore core;
    std::shared_ptr<WriterSlot> handoff;
    std::unique_ptr<SinkWriter> writer;
    ProgressCounter counter;
    std::uint64_t stalls = 0;
    double stall_ms = 0;
    std::vector<std::uint8_t> ack_buf;

    RecvLane(Conn c, RecvShared& sh, std::size_t i, std::shared_ptr<WriterSlot> slot)
        : conn(std::move(c)), shared(sh), index(i), core(sh, now_ns()), handoff(std::move(slot)) {}
};

struct RecvControl {
    int phase = 0;
    SinkFactory make_sink;
    std::unique_ptr<Sink> sink;
    std::string sink_name, offer_name;
    std::optional<std::uint32_t> mode;
    std::vector<std::shared_ptr<WriterSlot>> handoff;
    std::vector<LaneThread<RecvLaneStats>> threads;
    std::vector<RecvLaneStats> joined;
    std::uint64_t expected_bytes = 0;
    std::optional<std::string> expected_blake3;
    bool finish_held = false;
    std::optional<std::string> finish_hash;
    std::uint64_t finish_time = 0;
    std::uint64_t accept_time = 0, done_time = 0, deadline = 0;
    std::optional<std::string> own_blake3;
    std::uint64_t resumed_bytes = 0;
    double check_seconds = 0;
    std::uint64_t rcvbuf_drops = 0, drop_baseline = 0;
    double cpu_s = 0;
    std::uint64_t last_checking = 0;
    bool hash_mismatch = false;
    bool committed = false;
    std::uint8_t close_ok = 2, close_verified = 2;
    std::optional<std::string> close_reason;
    bool early_close = false;  // a close that came before our own check was done
    std::optional<std::uint64_t> idle_since;
    StatusLine status;
    bool status_started = false;
    bool verify = true, fsync = false, show = false;
    std::shared_ptr<TransferProgress> progress;
    std::uint64_t start = 0;
    std::shared_ptr<OtherRouteRanges> other_route;
    HeldList other_merged;  // sorted, disjoint
    bool until_mode = false;
    std::uint64_t last_until = UINT64_MAX;
};

std::uint64_t udp_in_errors() {
    std::uint64_t n = 0;
    if (auto v4 = read_udp_counters_v4()) n += v4->in_errors;
    if (auto v6 = read_udp_counters_v6()) n += v6->in_errors;
    return n;
}

double process_cpu_seconds() {
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0.0;
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::uint64_t lane_progress(RecvLane& l, RecvControl* ctl) {
    if (ctl) return ctl->sink ? ctl->sink->progress() : 0;
    return l.counter ? l.counter->load() : 0;
}

Result<void> send_ack(RecvLane& l, std::uint64_t progress, std::uint64_t now) {
    if (!l.core.acks.build(progress, now, static_cast<std::uint32_t>(now_ns() / 1000), l.conn.datagram_size, l.ack_buf))
        return {};
    auto r = send_packet(l.conn, PacketType::Ack, l.ack_buf);
    if (!r) return std::unexpected(std::move(r.error()));
    l.core.acks.sent(now);
    return {};
}

Result<void> commit_sink(RecvControl& c) {
    if (!c.sink) return {};
    OST_TRY(c.sink->commit(c.mode));
    c.committed = true;
    return {};
}

void handle_offer(RecvLane& l, RecvControl& c, const msg::Offer& o, std::uint64_t now) {
    RecvShared& sh = l.shared;
    if (c.phase != 0) return;
    Conn& conn = l.conn;
    if (o.block != sh.block_size) {
        queue_msg(conn, Msg{msg::Reject{fmt::format("block size {} does not match {}", o.block, sh.block_size)}});
        l.core.pending_error = Error::msg("block size mismatch");
        return;
    }
    auto sink = c.make_sink(o.name, o.size, o.mtime, o.resume, o.tree, o.index_len);
    if (!sink) {
        queue_msg(conn, Msg{msg::Reject{sink.error().chain_text()}});
        l.core.pending_error = std::move(sink.error());
        return;
    }
    c.sink = std::move(*sink);
    c.sink_name = c.sink->name();
    c.offer_name = o.name;
    c.mode = o.mode;
    std::vector<msg::BlockRun> runs;
    if (o.size) {
        const std::uint64_t B = sh.block_size, size = *o.size;
        sh.total_bytes = size;
        sh.total_blocks = (size + B - 1) / B;
        HeldList held = c.sink->held_ranges();
        if (held.size() > 40) {
            std::stable_sort(held.begin(), held.end(),
                             [](auto& a, auto& b) { return a.second - a.first > b.second - b.first; });
            held.resize(40);
            std::sort(held.begin(), held.end());
        }
        std::uint64_t blocks = 0, bytes = 0;
        for (auto [a, b] : blocks_within_ranges(held, B, size)) {
            for (std::uint64_t k = a; k <= b; ++k) sh.held.set(k);
            blocks += b - a + 1;
            bytes += std::min((b + 1) * B, size) - std::min(a * B, size);
            runs.push_back({a, b});
        }
        sh.blocks_held = blocks;
        sh.bytes_held = bytes;
        c.resumed_bytes = bytes;
        if (c.progress) c.progress->base_bytes = bytes;
    }
    for (auto& slot : c.handoff) {
        std::lock_guard lock(slot->mu);
        slot->item.emplace(c.sink->writer(), c.sink->progress_counter());
    }
    c.phase = 1;
    c.accept_time = now;
    auto w = receive_window(sh.base_window, c.sink->progress());
    l.core.acks.set_last_limit(w.limit);
    sh.accepted = true;
    queue_msg(conn, Msg{msg::Accept{.file_id = 0, .max_data = w.limit, .have = std::move(runs)}});
    if (c.other_route) {
        c.until_mode = !o.tree && o.size &&
                       std::ranges::find(conn.peer_features, std::string("until")) != conn.peer_features.end();
        c.other_route->mode = c.until_mode ? 1 : 2;
    }
}

// Joins [s, e) into a sorted list of disjoint ranges; ranges that overlap or touch become one.
void merge_range(HeldList& list, std::uint64_t s, std::uint64_t e) {
    auto it = std::ranges::lower_bound(list, s, {}, [](const auto& r) { return r.second; });
    while (it != list.end() && it->first <= e) {
        s = std::min(s, it->first);
        e = std::max(e, it->second);
        it = list.erase(it);
    }
    list.insert(it, {s, e});
}

// What the other route wrote since the last turn counts as held; once it reaches the end, the
// sender is told where the tail it need not send begins.
void parallel_fill(RecvLane& l, RecvControl& c) {
    RecvShared& sh = l.shared;
    OtherRouteRanges& route = *c.other_route;
    HeldList fresh;
    {
        std::lock_guard lock(route.mu);
        fresh.swap(route.fresh);
    }
    const std::uint64_t B = sh.block_size, total = sh.total_bytes.load();
    std::uint64_t blocks = 0, bytes = 0;
    for (auto [s, e] : fresh) {
        e = std::min(e, total);
        if (s >= e) continue;
        if (c.sink) c.sink->mark_held(s, e);
        merge_range(c.other_merged, s, e);
        for (auto [a, b] : blocks_within_ranges(HeldList{{s, e}}, B, total))
            for (std::uint64_t k = a; k <= b; ++k)
                if (!sh.held.set(k)) {
                    ++blocks;
                    bytes += std::min((k + 1) * B, total) - k * B;
                }
    }
    sh.blocks_held += blocks;
    sh.bytes_held += bytes;
    if (c.sink) route.held_prefix = c.sink->held_prefix();
    const std::uint64_t tail = route.tail_offset.load();
    if (c.until_mode && !c.other_merged.empty() && c.other_merged.back().second >= total && tail != UINT64_MAX) {
        std::uint64_t u = (std::max(c.other_merged.back().first, tail) + B - 1) / B;
        if (u < c.last_until && u < sh.total_blocks.load()) {
            queue_msg(l.conn, Msg{msg::Until{.file_id = 0, .block = u}});
            c.last_until = u;
        }
    }
}

void handle_transfer_msg(RecvLane& l, RecvControl& c, const Msg& m, std::uint64_t now) {
    RecvShared& sh = l.shared;
    if (auto* o = std::get_if<msg::Offer>(&m)) return handle_offer(l, c, *o, now);
    if (auto* e = std::get_if<msg::Eof>(&m)) {
        const std::uint64_t B = sh.block_size;
        if (e->blocks == (e->bytes + B - 1) / B) {
            sh.total_bytes = e->bytes;
            sh.total_blocks = e->blocks;
        } else {
            l.core.pending_error = Error::msg(fmt::format("bad end-of-data message ({} blocks, {} bytes)", e->blocks, e->bytes));
        }
        return;
    }
    if (auto* h = std::get_if<msg::Hash>(&m)) {
        c.expected_bytes = h->bytes;
        c.expected_blake3 = h->blake3;
        return;
    }
    if (auto* cl = std::get_if<msg::Close>(&m)) {
        c.close_ok = cl->ok ? 1 : 0;
        c.close_verified = cl->verified ? 1 : 0;
        c.close_reason = cl->reason;
        if (c.phase < 3) {
            // Before our own check is done a close commits nothing: the file may be partial or
            // unchecked. It is honoured once the finish result is in.
            c.early_close = true;
            return;
        }
        if (c.sink) {
            if (!cl->ok || c.hash_mismatch) {
                c.sink->stop_checkpoints();
            } else if (auto r = commit_sink(c); !r) {
                if (l.conn.peer_control_seq > 0) --l.conn.peer_control_seq;
                l.conn.ack_owed = false;
                l.conn.closing = true;
                l.core.pending_error = std::move(r.error());
                return;
            }
        }
        if (c.phase != 4) {
            c.phase = 5;
            std::uint64_t took = now - std::min(now, c.done_time);
            c.deadline = now + std::clamp<std::uint64_t>(4 * took, 1000 * kMs, 3000 * kMs);
        }
    }
}

Result<void> lead_lane_steps(RecvLane& l, RecvControl& c, std::uint64_t progress, std::uint64_t now) {
    RecvShared& sh = l.shared;
    if (c.phase == 1 && c.other_route && sh.total_blocks.load() != UINT64_MAX && sh.total_bytes.load() != UINT64_MAX)
        parallel_fill(l, c);
    if (c.phase == 1 && sh.all_held()) {
        trace("receiver: all {} blocks here", sh.blocks_held.load());
        if (l.core.acks.packets_owed() > 0) OST_TRY(send_ack(l, progress, now));
        {
            std::lock_guard lock(sh.addr_mutex);
            wake_lane_sockets(sh.lane_addrs);
        }
        std::vector<RecvLaneStats> joined;
        auto jr = join_lane_threads(c.threads, joined);
        for (auto& s : joined) c.joined.push_back(std::move(s));
        OST_TRY(jr);
        for (auto& s : c.joined)
            if (s.error) return std::unexpected(*s.error);
        if (c.sink) OST_TRY(c.sink->finish(c.verify, c.fsync));
        c.phase = 2;
        if (c.progress) c.progress->finishing = true;
    }
    if (c.phase == 2) {
        if (!c.finish_held && c.sink) {
            FinishOutcome f = c.sink->poll_finish();
            if (f.kind == FinishOutcome::Kind::not_ready) return {};
            if (f.kind == FinishOutcome::Kind::failed) return std::unexpected(std::move(*f.error));
            c.finish_held = true;
            if (f.kind == FinishOutcome::Kind::digest) c.finish_hash = f.digest;
            c.finish_time = now;
        } else if (!c.finish_held) {
            c.finish_held = true;
            c.finish_time = now;
        }
        if (!c.expected_blake3 && now < c.finish_time + 60 * kMs && !c.early_close) return {};
        c.own_blake3 = c.finish_hash;
        c.check_seconds = static_cast<double>(c.finish_time - std::min(c.finish_time, c.accept_time)) / 1e9;
        std::uint64_t drops = udp_in_errors();
        c.rcvbuf_drops = drops > c.drop_baseline ? drops - c.drop_baseline : 0;
        c.cpu_s = process_cpu_seconds();
        std::uint64_t stalls = l.stalls;
        double stall_ms = l.stall_ms;
        for (auto& s : c.joined) {
            stalls += s.stalls;
            stall_ms += s.stall_ms;
        }
        const std::uint64_t bytes = sh.bytes_held.load();
        bool committed = false;
        if (c.finish_hash && c.expected_blake3) {
            if (c.expected_bytes == bytes && *c.finish_hash == *c.expected_blake3) {
                OST_TRY(commit_sink(c));
                c.close_ok = c.close_verified = 1;
                committed = true;
            } else {
                c.hash_mismatch = true;
            }
        }
        queue_msg(l.conn, Msg{msg::Done{.bytes = bytes,
                                        .blake3 = c.finish_hash,
                                        .committed = committed,
                                        .rcvbuf_drops = c.rcvbuf_drops,
                                        .cpu_s = c.cpu_s,
                                        .stalls = stalls,
                                        .stall_ms = stall_ms}});
        c.phase = committed ? 4 : 3;
        c.done_time = now_ns();
        c.deadline = c.done_time + 2000 * kMs;
        if (c.early_close && !committed) {
            if (c.close_ok == 1 && !c.hash_mismatch) {
                OST_TRY(commit_sink(c));
            } else if (c.sink) {
                c.sink->stop_checkpoints();
            }
            c.phase = 5;
            c.deadline = c.done_time + 1000 * kMs;
        }
    }
    return {};
}

enum class Turn { Again, Finished };

Result<Turn> receive_status_step(RecvLane& l, RecvControl& c, std::uint64_t now) {
    Conn& conn = l.conn;
    const bool idle = !conn.in_flight && conn.control_queue.empty();
    if (c.phase == 3) {
        if (idle && !c.idle_since) c.idle_since = now;
        if (!idle) c.idle_since.reset();
        bool give_up = (c.idle_since && now - *c.idle_since > 5000 * kMs) ||
                       (now > conn.last_recv_ns && now - conn.last_recv_ns > 30'000 * kMs);
        if (give_up) {
            if (!c.sink) return Turn::Finished;
            if (c.hash_mismatch) {
                c.sink->stop_checkpoints();
                return fail("the file check failed: its BLAKE3 hash differs from the sender's");
            }
            OST_TRY(commit_sink(c));
            return Turn::Finished;
        }
    } else if (c.phase == 4) {
        if (idle || now >= c.deadline) return Turn::Finished;
    } else if (c.phase == 5) {
        if (now >= c.deadline) return Turn::Finished;
    }
    if (c.phase == 0) return Turn::Again;
    RecvShared& sh = l.shared;
    std::string text;
    if (c.phase == 1 && c.sink) c.sink->checkpoint(now);
    if (c.phase == 2) {
        text = "(checking the file)";
        std::uint64_t total = sh.total_bytes.load();
        if (c.sink && total != UINT64_MAX && total != 0) {
            if (auto n = c.sink->hashed_bytes()) {
                std::uint64_t shown = std::min(*n, total);
                if (now - c.last_checking >= 1000 * kMs && conn.peer_has("checkprog")) {
                    queue_msg(conn, Msg{msg::Checking{shown}});
                    c.last_checking = now;
                }
                text = fmt::format("(checking the file {}%)", shown * 100 / total);
            }
        }
    }
    if (c.phase == 4 || c.phase == 5) text = "(closing)";
    if (c.phase == 3) text = "(waiting for the sender to confirm)";
    std::uint64_t shown = c.sink ? c.sink->held_bytes() : 0;
    if (!c.status_started) {
        std::uint64_t total = sh.total_bytes.load();
        status_line_begin(c.status, c.show, c.offer_name,
                          total == UINT64_MAX ? std::nullopt : std::optional<std::uint64_t>(total), now);
        c.status_started = true;
    }
    render_status_line(c.status, now, shown, 0, 0, 0, 0, text);
    return Turn::Again;
}

Result<Turn> receive_turn(RecvLane& l, RecvBatch& batch, RecvControl* ctl) {
    RecvShared& sh = l.shared;
    Conn& conn = l.conn;
    const std::uint64_t t0 = now_ns();
    std::size_t processed = 0, messages = 0;
    if (!ctl && l.handoff) {
        std::lock_guard lock(l.handoff->mu);
        if (l.handoff->item) {
            l.writer = std::move(l.handoff->item->first);
            l.counter = std::move(l.handoff->item->second);
            l.handoff->item.reset();
        }
    }
    if (!ctl && l.writer) l.handoff.reset();
    for (;;) {
        auto got = udp_receive(conn.socket, batch);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) break;
        messages += *got;
        const std::uint64_t progress = lane_progress(l, ctl);
        const std::uint64_t now = now_ns();
        const auto now_us = static_cast<std::uint32_t>(now / 1000);
        const bool data_open = ctl ? ctl->phase == 1 : (sh.accepted.load() && l.writer != nullptr);
        BlockWrite write = [&](std::uint64_t off, std::span<const std::uint8_t> d) -> Result<void> {
            if (ctl) {
                if (!ctl->sink) return fail("no sink");
                return ctl->sink->write(off, d);
            }
            return l.writer->write(off, d);
        };
        for (std::size_t i = 0; i < *got; ++i) {
            std::size_t len = batch.meta[i].len;
            std::size_t stride = batch.meta[i].stride ? batch.meta[i].stride : len;
            for (std::size_t off = 0; off < len; off += stride) {
                ++processed;
                std::span<std::uint8_t> d(batch.buffers[i].data() + off, std::min(stride, len - off));
                auto op = open_lane_datagram(conn, d);
                if (!op) {
                    if (conn.is_server) (void)resend_hello_reply(conn, d);
                    ++conn.rejected_packets;
                    continue;
                }
                auto kind = l.core.on_packet(op->header, op->payload, d.size(), now, now_us, data_open, progress, write);
                if (kind == ReceiverCore::Packet::Duplicate) continue;
                conn.last_recv_ns = now;
                if (kind != ReceiverCore::Packet::Control) continue;
                ControlDecode cd = decode_control_packet(conn, op->payload);
                if (cd.kind == ControlDecode::Kind::Bad) ++conn.rejected_packets;
                if (cd.kind != ControlDecode::Kind::NewMessage || !cd.msg) continue;
                if (auto e = peer_error_text(*cd.msg)) {
                    l.core.pending_error = std::move(*e);
                    continue;
                }
                if (ctl) handle_transfer_msg(l, *ctl, *cd.msg, now);
            }
        }
        if (l.core.acks.data_owed() >= 32) OST_TRY(send_ack(l, lane_progress(l, ctl), now_ns()));
        if (sh.stop.load() || processed > 1023) break;
    }

    // Timed work.
    l.core.publish_counts();
    const std::uint64_t recv_end = now_ns();
    if (l.core.pending_error) return std::unexpected(std::move(*l.core.pending_error));
    if (sh.stop.load()) {
        std::lock_guard lock(sh.error_mutex);
        if (sh.first_error) return fail(*sh.first_error);
        return Turn::Finished;
    }
    if (ctl && ctl->progress)
        if (auto t = ctl->progress->abort_text()) return fail(*t);
    std::uint64_t now = now_ns();
    if (now - t0 > 20 * kMs) {
        ++l.stalls;
        l.stall_ms += static_cast<double>(now - t0) / 1e6;
        trace("lane {} stall: {:.1f} ms (recv {:.1f} ms, {} packets in {} messages, {} ack ranges)", l.index,
              static_cast<double>(now - t0) / 1e6, static_cast<double>(recv_end - t0) / 1e6, processed, messages,
              l.core.acks.received().size());
    }
    const std::uint64_t progress = lane_progress(l, ctl);
    const bool window_open =
        ctl ? ctl->phase == 1 : (sh.accepted.load() && !sh.all_held());
    if (l.core.acks.due(window_open, progress, now)) OST_TRY(send_ack(l, progress, now));
    if (ctl) OST_TRY(lead_lane_steps(l, *ctl, progress, now));
    if (!ctl && sh.accepted.load() && sh.all_held()) {
        if (l.core.acks.packets_owed() > 0) OST_TRY(send_ack(l, progress, now));
        if (auto w = std::move(l.writer)) OST_TRY(w->flush());
        return Turn::Finished;
    }
    if ((!ctl || ctl->phase >= 1) && now - std::min(now, conn.last_send_ns) >= 1000 * kMs) conn.ack_owed = true;
    std::vector<std::uint64_t> scratch;
    OST_TRY(flush_control(conn, now, scratch));
    if (ctl) {
        auto st = receive_status_step(l, *ctl, now);
        if (!st) return std::unexpected(std::move(st.error()));
        if (*st == Turn::Finished) return Turn::Finished;
    }
    if (now > conn.last_recv_ns && now - conn.last_recv_ns > 30'000 * kMs)
        return failf("no packets from the sender for {} s", 30);
    if (messages == 0) {
        std::uint64_t deadline = now + (ctl ? 50 : 20) * kMs;
        if (l.core.acks.packets_owed() > 0) deadline = std::min(deadline, now + kMs);
        if (conn.in_flight) deadline = std::min(deadline, conn.in_flight->last_sent + conn.resend_interval);
        if (ctl && ctl->phase == 2) deadline = std::min(deadline, now + 5 * kMs);
        if (ctl && (ctl->phase == 4 || ctl->phase == 5)) deadline = std::min(deadline, ctl->deadline);
        std::uint64_t t = now_ns();
        if (deadline > t) wait_readable(conn.socket, deadline - t);
    }
    return Turn::Again;
}

Result<void> run_receiver(RecvLane& l, RecvControl* ctl) {
    raise_thread_priority();
    if (!ctl) {
        if (auto a = socket_local_addr(l.conn.socket.socket.get())) {
            std::lock_guard lock(l.shared.addr_mutex);
            l.shared.lane_addrs.push_back(wake_address(*a));
        }
    }
    RecvBatch batch = new_recv_batch(l.conn.socket.recv_segments, std::max<std::size_t>(l.conn.datagram_size, 1500));
    for (;;) {
        auto t = receive_turn(l, batch, ctl);
        if (!t) return std::unexpected(std::move(t.error()));
        if (*t == Turn::Finished) return {};
    }
}

RecvLaneStats lane_figures(RecvLane& l) {
    RecvLaneStats s;
    s.packets = l.core.counters.packets;
    s.duplicate_packets = l.core.counters.duplicate_packets;
    s.duplicate_blocks = l.core.counters.duplicate_blocks;
    s.rejected = l.conn.rejected_packets + l.core.counters.rejected;
    s.acks_sent = l.core.acks.acks_sent();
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
    RecvLane lead(std::move(lanes[0]), shared, 0, nullptr);
    RecvControl ctl;
    ctl.make_sink = std::move(params.make_sink);
    ctl.verify = params.verify;
    ctl.fsync = params.fsync;
    ctl.show = params.show_progress;
    ctl.progress = params.progress;
    ctl.other_route = std::move(params.other_route);
    std::vector<std::unique_ptr<RecvLane>> further;
    auto finish_fail = [&](Error e) -> std::pair<Result<ReceiverReport>, Conn> {
        if (!e.has(ErrorKind::Peer)) send_error_and_wait(lead.conn, e.chain_text());
        return {std::unexpected(std::move(e)), std::move(lead.conn)};
    };
    for (std::size_t j = 1; j < N; ++j) {
        auto slot = std::make_shared<WriterSlot>();
        ctl.handoff.push_back(slot);
        further.push_back(std::make_unique<RecvLane>(std::move(lanes[j]), shared, j, slot));
        RecvLane* st = further.back().get();
        try {
            ctl.threads.push_back(spawn_lane_thread<RecvLaneStats>([st, j]() -> Result<RecvLaneStats> {
                set_thread_name(fmt::format("ostrand-lane{}", j));
                auto r = run_receiver(*st, nullptr);
                RecvLaneStats s = lane_figures(*st);
                if (!r) {
                    st->shared.fail(r.error().chain_text());
                    s.error = std::move(r.error());
                }
                return s;
            }));
        } catch (const std::system_error& e) {
            shared.stop = true;
            std::vector<RecvLaneStats> ignored;
            (void)join_lane_threads(ctl.threads, ignored);
            return finish_fail(Error::msg(fmt::format("cannot start a lane thread: {}", e.what())));
        }
    }
    ctl.start = now_ns();
    ctl.drop_baseline = udp_in_errors();
    auto lead_result = run_receiver(lead, &ctl);
    shared.stop = true;
    std::optional<Error> lane_error;
    {
        std::vector<RecvLaneStats> joined;
        if (auto r = join_lane_threads(ctl.threads, joined); !r) lane_error = std::move(r.error());
        for (auto& s : joined) ctl.joined.push_back(std::move(s));
    }
    for (auto& s : ctl.joined)
        if (s.error && !lane_error) lane_error = s.error;
    if (!lead_result) return finish_fail(std::move(lead_result.error()));
    if (lane_error) return finish_fail(std::move(*lane_error));

    if (ctl.status_started) print_progress_line(ctl.status, shared.bytes_held.load());
    ReceiverReport rep;
    rep.name = ctl.offer_name;
    rep.dest = ctl.sink_name;
    rep.bytes = shared.bytes_held.load();
    rep.resumed_bytes = ctl.resumed_bytes;
    rep.seconds = ctl.check_seconds != 0 ? ctl.check_seconds : static_cast<double>(now_ns() - ctl.start) / 1e9;
    rep.lanes = N;
    RecvLaneStats own = lane_figures(lead);
    ctl.joined.push_back(own);
    for (auto& s : ctl.joined) {
        rep.packets += s.packets;
        rep.duplicate_packets += s.duplicate_packets;
        rep.duplicate_blocks += s.duplicate_blocks;
        rep.bad_packets += s.rejected;
        rep.acks_sent += s.acks_sent;
        rep.stalls += s.stalls;
        rep.stall_ms += s.stall_ms;
    }
    rep.blake3 = ctl.own_blake3;
    rep.sender_ok = ctl.close_ok == 2 ? std::nullopt : std::optional<bool>(ctl.close_ok == 1);
    rep.verified = ctl.close_verified == 1;
    rep.rcvbuf_drops = ctl.rcvbuf_drops;
    rep.cpu_s = ctl.cpu_s;
    if (rep.sender_ok == false) {
        // After a commit the file stays; say what the sender found without claiming it was removed.
        if (ctl.committed)
            return finish_fail(Error::msg(fmt::format("the sender reports that the copy is not correct: {}",
                                                      ctl.close_reason.value_or("no reason given"))));
        return finish_fail(Error::msg("the sender reports that the copy is not correct; the file was not kept"));
    }
    if (ctl.hash_mismatch) return finish_fail(Error::msg("the file check failed: its BLAKE3 hash differs from the sender's"));
    return {std::move(rep), std::move(lead.conn)};
}

}  // namespace ostrand
