/*
 * Plays a transfer as a loop over timed events, with no threads and no real waiting. run takes the
 * earliest event, moves now_ to it and dispatches it. A sender pass writes packets through Writer
 * into forward, which queues their arrival; arrive feeds the receiver, whose acknowledgement
 * travels back as another event and leads to the next sender pass. The lanes share one bottleneck,
 * kept as the single time busy_until_, and one random generator, so the order in which events are
 * handled decides the result.
 */
#include "engine/transport/sim.hpp"

#include <algorithm>

#include "platform/time_units.hpp"

namespace ostrand::sim {

enum class Kind { SendTick, Data, Ack, Cross, RecvTick };

namespace {
// How long `amount` takes at `per_second`, rounded down to the nanosecond.
Duration time_for(double amount, double per_second) {
    return duration_from_ns(static_cast<std::uint64_t>(amount * static_cast<double>(to_ns(kSec)) / per_second));
}
// A stamp as the wire carries it: microseconds of the clock, wrapping.
std::uint32_t wire_clock(MonoTime t) { return static_cast<std::uint32_t>(to_ns(t) / to_ns(kUs)); }
}  // namespace

// One entry of the pending_ heap. Which fields count depends on kind: gen matters for SendTick,
// pn, block, len and ts for Data, and ack for Ack.
struct Simulation::Event {
    MonoTime at = kStart;
    std::uint64_t seq = 0;
    Kind kind = Kind::SendTick;
    std::size_t lane = 0;
    std::uint64_t gen = 0;
    std::uint64_t pn = 0, block = 0;
    std::uint32_t len = 0, ts = 0;
    std::vector<std::uint8_t> ack;
    // Ties on time fall back to seq, which push hands out in rising order, so events due at the
    // same instant run in the order they were queued and a run stays repeatable.
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

struct Simulation::Lane {
    std::unique_ptr<SourceReader> reader;
    std::unique_ptr<LaneSender> send;
    std::unique_ptr<LaneReceiver> recv;
    std::unique_ptr<SinkWriter> writer;
    std::uint64_t next_pn = 0;
    // Number of the newest SendTick queued for this lane. Superseded ticks stay in the heap and
    // are recognised there by their older gen.
    std::uint64_t tick_gen = 0;
    MonoTime tick_at = kNever;
    MonoTime last_rx = kStart;  // the last acknowledgement that reached the sender
    bool started = false;       // the lane has seen the acceptance
    std::vector<std::vector<std::uint8_t>> held_acks;  // arrived while the processor was away
};

// The packet writer a sender pass hands to its LaneSender. add only numbers and collects packets;
// they enter the path at flush, all at the same virtual instant, and forward spaces them out
// behind one another.
class Simulation::Writer final : public PacketWriter {
public:
    Writer(Simulation& s, std::size_t lane) : s_(s), lane_(lane) {}
    Result<std::uint64_t> add(std::uint64_t block, std::uint32_t len, std::uint32_t ts, bool retransmit) override {
        std::uint64_t pn = s_.lanes_[lane_].next_pn++;
        if (!retransmit) s_.out_.last_new_send = s_.now_;
        batch_.push_back({pn, block, len, ts});
        return pn;
    }
    Result<void> flush() override {
        std::uint64_t bytes = 0;
        for (auto& p : batch_) {
            s_.forward(lane_, p.pn, p.block, p.len, p.ts);
            bytes += p.len + kFlightOverhead;
        }
        // Counts what the sender put out, including packets that forward then dropped, so
        // wire_bytes_between measures sending and not delivery.
        s_.wire_log_.push_back({s_.now_, bytes});
        batch_.clear();
        return {};
    }
    std::uint64_t next_pn() const override { return s_.lanes_[lane_].next_pn; }

private:
    struct P {
        std::uint64_t pn, block;
        std::uint32_t len, ts;
    };
    Simulation& s_;
    std::size_t lane_;
    std::vector<P> batch_;
};


Simulation::Simulation(const PathConfig& path, const TransferConfig& xfer) : path_(path), xfer_(xfer), rng_(path.seed) {
    source_ = std::make_unique<BenchSource>(xfer.size);
    if (!source_->start(xfer.block)) throw std::runtime_error("source did not start");
    sshared_ = std::make_unique<SendShared>(xfer.lanes);
    sshared_->acked.block_size = xfer.block;
    sshared_->acked.total_bytes = xfer.size;
    // Rounded up so that a short last block counts: 10,000,000 bytes in blocks of 1424 give 7023
    // blocks.
    sshared_->acked.total_blocks = (xfer.size + xfer.block - 1) / xfer.block;
    sshared_->acked.bits.reserve(sshared_->acked.total_blocks.load());
    rshared_ = std::make_unique<RecvShared>();
    rshared_->block_size = xfer.block;
    rshared_->total_bytes = xfer.size;
    rshared_->total_blocks = sshared_->acked.total_blocks.load();
    rshared_->accepted = true;
    sink_ = std::make_unique<DiscardSink>();
    RateConfig rc = lane_rate_config(xfer.expect_rate, xfer.max_rate, xfer.min_rate, xfer.start_rate, xfer.policy,
                                     xfer.lanes);
    seed_from_handshake(rc, xfer.first_rtt, xfer.first_rate);
    lanes_.resize(xfer.lanes);
    for (std::size_t i = 0; i < xfer.lanes; ++i) {
        Lane& l = lanes_[i];
        auto r = source_->reader();
        if (!r) throw std::runtime_error("no reader");
        l.reader = std::move(*r);
        l.send = std::make_unique<LaneSender>(*sshared_, i, rc, l.reader.get(), kStart, 32);
        l.recv = std::make_unique<LaneReceiver>(*rshared_, kStart);
        l.recv->acks.set_last_limit(rshared_->base_window);
        l.writer = sink_->writer();
    }
    // The acceptance: the receiver's window opens and every lane may send.
    sshared_->receive_limit = rshared_->base_window;
    // With a lane wait the flag stays unset here, and start_lanes makes the acceptance happen as
    // part of the run.
    if (xfer_.lane_wait == Duration{}) sshared_->accepted = true;
    payload_.resize(kDataHeaderLen + xfer.block);
}

Simulation::~Simulation() = default;

void Simulation::push(Event e) {
    e.seq = seq_++;
    pending_.push_back(std::make_unique<Event>(std::move(e)));
    std::push_heap(pending_.begin(), pending_.end(),
                   [](const auto& a, const auto& b) { return *a > *b; });
}

// The backlog is not stored but worked out from how long the link is still busy: 10 ms ahead at
// 12,500,000 bytes/s is 125,000 bytes.
std::uint64_t Simulation::queue_bytes() const {
    if (busy_until_ <= now_) return 0;
    return static_cast<std::uint64_t>(static_cast<double>(to_ns(busy_until_ - now_)) * path_.rate /
                                      static_cast<double>(to_ns(kSec)));
}

void Simulation::forward(std::size_t lane, std::uint64_t pn, std::uint64_t block, std::uint32_t len,
                         std::uint32_t ts) {
    if (now_ >= path_.dark_from) return;
    std::uint64_t size = len + kDatagramOverhead;
    std::uint64_t q = queue_bytes();
    out_.max_queue = std::max(out_.max_queue, q);
    // A packet that does not fit whole is dropped before it takes link time or a random draw.
    if (q + size > path_.buffer) {
        ++out_.dropped_at_queue;
        return;
    }
    busy_until_ = std::max(busy_until_, now_) + time_for(static_cast<double>(size), path_.rate);
    // Drawn after busy_until_ has moved, so a packet lost here has still used up its share of the
    // bottleneck.
    if (uni_(rng_) < path_.loss) return;
    MonoTime at = busy_until_ + path_.delay;
    if (path_.reorder > 0 && uni_(rng_) < path_.reorder) at += path_.reorder_extra;
    Event e{at, 0, Kind::Data, lane, 0, pn, block, len, ts, {}};
    if (path_.duplicate > 0 && uni_(rng_) < path_.duplicate) {
        Event d = e;
        d.at += kMs / 2;
        push(std::move(d));
    }
    push(std::move(e));
}

// Acknowledgements meet only the one-way delay: they take no room in the bottleneck and are not
// subject to random loss. When build has nothing to give, no event is queued and sent is not
// recorded.
void Simulation::send_ack(std::size_t lane) {
    Lane& l = lanes_[lane];
    if (now_ >= path_.dark_from) return;
    Event e{now_ + path_.delay, 0, Kind::Ack, lane, 0, 0, 0, 0, 0, {}};
    if (!l.recv->acks.build(sink_->progress(), now_, wire_clock(now_), 1472, e.ack)) return;
    l.recv->acks.sent(now_);
    push(std::move(e));
}

void Simulation::arrive(const Event& e) {
    Lane& l = lanes_[e.lane];
    // During a stall the packet is queued again for the stall's end. The interval excludes
    // stall_to, so it gets through then, and the new seq numbers keep stalled packets in their
    // arrival order.
    if (now_ >= path_.stall_from && now_ < path_.stall_to) {
        Event again = e;
        again.at = path_.stall_to;
        push(std::move(again));
        return;
    }
    // The event carries only numbers and a length, so the packet is put together again here, in a
    // buffer reused from one arrival to the next.
    PacketHeader h = make_header(e.pn, static_cast<std::uint32_t>(e.lane), PacketType::Data);
    payload_.resize(kDataHeaderLen + e.len);
    write_data_header(payload_, 0, e.ts, e.block);
    std::span<const std::uint8_t> pl(payload_.data(), payload_.size());
    SinkWriter* w = l.writer.get();
    BlockWrite write = [w](std::uint64_t off, std::span<const std::uint8_t> d) { return w->write(off, d); };
    l.recv->on_packet(h, pl, e.len + kDatagramOverhead, now_, wire_clock(now_), true, sink_->progress(), write);
    l.recv->publish_counts();
    // Acknowledges at once when 32 are owed or the last block is in; anything less waits for the
    // lane's RecvTick, which comes round every millisecond.
    if (l.recv->acks.data_owed() >= 32 || rshared_->all_held()) send_ack(e.lane);
}

// Raising tick_gen makes this the lane's only valid tick; one queued earlier is ignored when its
// time comes.
void Simulation::schedule_pass(std::size_t lane, MonoTime at) {
    Lane& l = lanes_[lane];
    l.tick_at = at;
    push(Event{at, 0, Kind::SendTick, lane, ++l.tick_gen, 0, 0, 0, 0, {}});
}

// Lane 0 takes the acceptance now; the further lanes are still in their idle waits, which end one
// after the other unless the acceptance wakes them.
void Simulation::start_lanes() {
    // With 4 lanes and a wait of 100 ms, lanes 1, 2 and 3 get their passes after 25, 50 and 75 ms.
    for (std::size_t i = 1; i < lanes_.size(); ++i) schedule_pass(i, now_ + i * xfer_.lane_wait / lanes_.size());
    // Set before accept() below so that the hook is in place by then. A woken lane's new tick
    // replaces the one from its idle wait.
    sshared_->wake_lanes = [this] {
        for (std::size_t i = 1; i < lanes_.size(); ++i)
            if (!lanes_[i].started) schedule_pass(i, now_);
    };
    lanes_[0].send->on_accepted(now_);
    lanes_[0].started = true;
    sshared_->accept();
    sender_pass(0);
}

// One turn of a lane's sender: timers, sending, checks, then the next wake-up. A failed send
// throws, while a failed check is an outcome of the simulation: it fills out_.aborted, which ends
// the loop in run.
void Simulation::sender_pass(std::size_t lane) {
    Lane& l = lanes_[lane];
    LaneSender& s = *l.send;
    if (!l.started && xfer_.lane_wait != Duration{} && sshared_->accepted.load()) {
        s.on_accepted(now_);
        l.started = true;
    }
    s.timers(now_);
    s.unblock_check();
    if (s.can_send()) {
        Writer w(*this, lane);
        auto clock = [this] { return now_; };
        if (auto r = s.send_phase(w, now_, clock); !r) throw std::runtime_error(r.error().chain_text());
    }
    s.account(now_);
    auto checked = s.fixed_checks(now_);
    if (checked) checked = check_peer_silence(l.last_rx, now_);
    if (!checked) {
        out_.aborted = checked.error().chain_text();
        return;
    }
    // At least 1 µs ahead, because a wake time of now or earlier would bring the loop back to this
    // lane without the clock moving.
    const MonoTime wake = std::max(s.wake_time(now_), now_ + kUs);
    // An unchanged wake time already has its tick in the heap; a different one gets a new tick
    // that outdates the old.
    if (wake != l.tick_at) {
        l.tick_at = wake;
        push(Event{wake, 0, Kind::SendTick, lane, ++l.tick_gen, 0, 0, 0, 0, {}});
    }
}

void Simulation::take_ack(std::size_t lane, const std::vector<std::uint8_t>& ack) {
    Lane& l = lanes_[lane];
    l.last_rx = now_;
    if (auto r = l.send->on_ack_payload(ack, l.next_pn, now_); !r) throw std::runtime_error(r.error().chain_text());
}

void Simulation::take_held_acks(std::size_t lane) {
    std::vector<std::vector<std::uint8_t>> held = std::move(lanes_[lane].held_acks);
    lanes_[lane].held_acks.clear();
    for (const auto& ack : held) take_ack(lane, ack);
}

// Gives the end of the stretch that now_ falls in, or nothing when the lane has its processor.
// With a period of 10 ms and a steal of 2 ms, 21 ms lies in the stretch from 20 to 22 ms and gives
// 22; 23 ms gives nothing.
std::optional<MonoTime> Simulation::stolen_until(std::size_t lane) const {
    if (path_.steal_period == Duration{}) return std::nullopt;
    const Duration since = now_ - kStart;
    MonoTime from = now_ - since % path_.steal_period;
    Duration len = path_.steal;
    if (path_.steal_per_lane) {
        // splitmix64 of (seed, lane, period): the same stretch however often it is asked for.
        std::uint64_t z = path_.seed * 0x9e3779b97f4a7c15ull + lane * 0xbf58476d1ce4e5b9ull +
                          (since / path_.steal_period) * 0x94d049bb133111ebull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        len = path_.steal / 2 + duration_from_ns(z % (to_ns(path_.steal / 2) + 1));
        // The start moves by at most the period less len, so the stretch ends within its own
        // period: with 10 ms and a len of 3 ms it begins 0 to 7 ms in. The min keeps the
        // subtraction from wrapping when len exceeds the period.
        from += duration_from_ns((z >> 32) % (to_ns(path_.steal_period - std::min(len, path_.steal_period)) + 1));
    }
    if (now_ < from || now_ >= from + len) return std::nullopt;
    return from + len;
}

std::uint64_t Simulation::acked_bytes() const { return sshared_->acked.bytes.load(); }

// Both ends must agree: the receiver holds every block and the sender has been told so.
bool Simulation::done() const { return rshared_->all_held() && sshared_->all_acked(); }

std::uint64_t Simulation::wire_bytes_between(MonoTime a, MonoTime b) const {
    std::uint64_t n = 0;
    for (auto [t, bytes] : wire_log_)
        if (t >= a && t < b) n += bytes;
    return n;
}

// Meant for one call per Simulation, as the opening passes are made and the totals added to out_
// each time. The RecvTicks requeue themselves, so the heap does not run dry and the loop ends by
// completion, an abort or `until`.
Outcome Simulation::run(MonoTime until) {
    if (xfer_.lane_wait == Duration{}) {
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            sender_pass(i);
            push(Event{kStart + kMs, 0, Kind::RecvTick, i, 0, 0, 0, 0, 0, {}});
        }
    } else {
        for (std::size_t i = 0; i < lanes_.size(); ++i) push(Event{kStart + kMs, 0, Kind::RecvTick, i, 0, 0, 0, 0, 0, {}});
        start_lanes();
    }
    if (path_.cross_rate > 0) push(Event{path_.cross_from, 0, Kind::Cross, 0, 0, 0, 0, 0, 0, {}});
    auto later = [](const auto& a, const auto& b) { return *a > *b; };
    while (!pending_.empty() && !done() && !out_.aborted) {
        std::pop_heap(pending_.begin(), pending_.end(), later);
        std::unique_ptr<Event> e = std::move(pending_.back());
        pending_.pop_back();
        if (e->at > until) break;
        now_ = std::max(now_, e->at);
        // Without the processor the lane neither wakes nor reads: what arrives waits in its
        // socket, and it all is read in the one pass that runs when the processor is back.
        const bool sender_work =
            e->kind == Kind::Ack || (e->kind == Kind::SendTick && e->gen == lanes_[e->lane].tick_gen);
        if (sender_work) {
            if (auto back = stolen_until(e->lane)) {
                if (e->kind == Kind::Ack) lanes_[e->lane].held_acks.push_back(std::move(e->ack));
                // Each acknowledgement held in a stretch schedules this again for the same end,
                // and only the newest tick counts, which leaves a single pass.
                schedule_pass(e->lane, *back);
                continue;
            }
        }
        switch (e->kind) {
            case Kind::SendTick:
                if (e->gen == lanes_[e->lane].tick_gen) {
                    // The tick is used up. Left in place, its time could match the next wake time
                    // and sender_pass would queue nothing.
                    lanes_[e->lane].tick_at = kNever;
                    take_held_acks(e->lane);
                    sender_pass(e->lane);
                }
                break;
            case Kind::Data: arrive(*e); break;
            case Kind::Ack:
                // An acknowledgement can arrive at the very instant the processor returns, ahead
                // of the scheduled pass, so the held ones go first to keep arrival order.
                take_held_acks(e->lane);
                take_ack(e->lane, e->ack);
                sender_pass(e->lane);
                break;
            case Kind::RecvTick: {
                LaneReceiver& r = *lanes_[e->lane].recv;
                if (r.acks.due(true, sink_->progress(), now_)) send_ack(e->lane);
                push(Event{now_ + kMs, 0, Kind::RecvTick, e->lane, 0, 0, 0, 0, 0, {}});
                break;
            }
            case Kind::Cross: {
                if (now_ < path_.cross_to) {
                    std::uint64_t q = queue_bytes();
                    // The competing flow only takes up link time: a packet that fits pushes
                    // busy_until_ on, and one that does not vanishes without counting in
                    // dropped_at_queue. At 1,500,000 bytes/s one comes every millisecond until
                    // cross_to.
                    if (q + 1500 <= path_.buffer)
                        busy_until_ = std::max(busy_until_, now_) + time_for(1500.0, path_.rate);
                    push(Event{now_ + time_for(1500.0, path_.cross_rate), 0, Kind::Cross, 0, 0, 0, 0, 0, 0, {}});
                }
                break;
            }
        }
        // Runs after outdated ticks too, but not after work put off by a stolen processor, which
        // leaves through the continue above.
        if (observe) observe(*this);
    }
    out_.complete = done();
    out_.finish = now_;
    // Flushed before sink_->progress() is read below, so that bytes the writers still held back
    // can count in sink_bytes.
    for (auto& l : lanes_)
        if (auto r = l.writer->flush(); !r) throw std::runtime_error(r.error().chain_text());
    for (auto& l : lanes_) {
        out_.sent += l.send->counters.sent;
        out_.retransmitted += l.send->counters.retransmitted;
        out_.tail_copies += l.send->counters.tail_copies;
        out_.lost += l.send->tracker.lost;
    }
    out_.bytes_held = rshared_->bytes_held;
    out_.blocks_held = rshared_->blocks_held;
    out_.sink_bytes = sink_->progress();
    out_.acked_bytes = sshared_->acked.bytes;
    return out_;
}

}  // namespace ostrand::sim

namespace ostrand::sim {
LaneSender& Simulation::sender(std::size_t lane) { return *lanes_[lane].send; }
}  // namespace ostrand::sim
