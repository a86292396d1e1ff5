#include "engine/transport/port_reader.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/transport/busy_answer.hpp"
#include "platform/poll.hpp"
#include "platform/thread.hpp"
#include "platform/time_units.hpp"
#include "platform/trace.hpp"

namespace ostrand {

namespace {

constexpr Duration kReaderWait = 50 * kMs;
// A train at least this long goes to its lane in the very buffer it was received into, and the
// reader takes a spare in its place; anything shorter is copied into a buffer of its own length,
// so that a queue of small datagrams holds no large buffers.
constexpr std::size_t kHandOverBytes = 16384;
// The least a lane may always hold whatever the system granted the port: a few coalesced trains.
constexpr std::size_t kLeastLaneReserve = std::size_t{1} << 20;
// Other clients' first hellos waiting to be judged: a keyed client repeats its hello a few times a
// second, so a short queue serves it, and junk beyond it is dropped for the price of a look.
constexpr std::size_t kHelloQueue = 256;
// Hellos judged per millisecond at most: each costs a key derivation and an opening, about 7 us
// (a flood of 50k/s judged in full on the reader held it for all of a copy's time), so this keeps
// a flood of any rate to a sixth of one core.
constexpr std::size_t kJudgedPerMs = 24;

// Under a flood of first hellos beyond what the judge takes, the kernel drops all but about one in
// `keep` of them before the reader copies them out. The judge's share of the hellos that arrive,
// and so a second client's odds, stay as they were, since it could take no more than its budget
// anyway; the reader's time goes to the lanes. Measured over windows of kThinWindow.
constexpr Duration kThinWindow = 100 * kMs;
constexpr std::uint32_t kMostThinning = 64;

class HelloThinning {
public:
    explicit HelloThinning(int socket) : socket_(socket) {}
    ~HelloThinning() { set(1); }
    HelloThinning(const HelloThinning&) = delete;
    HelloThinning& operator=(const HelloThinning&) = delete;

    // `hellos`: other clients' first hellos the reader saw since the last call.
    void count(std::size_t hellos, MonoTime now) {
        seen_ += hellos;
        if (window_start_ == MonoTime{}) window_start_ = now;
        if (now - window_start_ < kThinWindow) return;
        const std::uint64_t arrived = seen_ * keep_;
        set(hello_thinning_for(arrived * kSec / (now - window_start_)));
        seen_ = 0;
        window_start_ = now;
    }

private:
    void set(std::uint32_t keep) {
        if (keep == keep_) return;
        if (!thin_first_hellos(socket_, keep)) return;
        trace("port reader: the kernel keeps one in {} first hellos", keep);
        keep_ = keep;
    }

    int socket_;
    std::uint32_t keep_ = 1;
    std::uint64_t seen_ = 0;
    MonoTime window_start_;
};

struct ReaderState {
    LaneSocket port;
    std::vector<PortLaneEnds> ends;
    std::size_t room = 0;  // bytes the lanes may hold between them
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint64_t>> drops;
    std::shared_ptr<PortBusy> busy;
};

std::uint32_t route_lane_id(std::span<const std::uint8_t> d) {
    return d.size() < 8 ? 0
                        : (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) |
                              std::uint32_t{d[7]};
}

bool is_first_hello(std::span<const std::uint8_t> d) { return d.size() >= 16 && (d[0] & 0x0f) == 1 && (d[1] & 1) == 0; }

// One lane as the reader sees it: its ends and what this batch holds for it, handed over under one
// lock.
struct LaneOut {
    PortLaneEnds ends;
    std::vector<Datagram> out;
    std::size_t out_bytes = 0;
    std::size_t seen = 0;  // what the lane held when the batch began

    std::size_t holds() const { return seen + out_bytes; }
    // What the lane takes of the port's room: never less than its reserve, which stays its own.
    std::size_t counted() const { return std::max(holds(), ends.share->reserve); }

    void drop(std::size_t datagrams, std::atomic<std::uint64_t>& total) {
        ends.share->drops.fetch_add(datagrams, std::memory_order_relaxed);
        total.fetch_add(datagrams, std::memory_order_relaxed);
    }
};

// The bytes the lanes hold between them, as one batch sees them. Only the reader adds to what a lane
// holds and the lane only takes away, so what was read at the batch's start can only overstate it.
class PortRoom {
public:
    explicit PortRoom(std::size_t room) : room_(room) {}

    void look(std::vector<LaneOut>& lanes) {
        spent_ = 0;
        for (LaneOut& l : lanes) {
            l.seen = l.ends.share->held.load(std::memory_order_relaxed);
            l.out_bytes = 0;
            spent_ += l.counted();
        }
    }

    // Room for `bytes` more at the lane (a buffer counts at its capacity, which a reused one may have
    // beyond its datagram): within its reserve, or within its budget and what the other lanes leave
    // of the port's room once each has its reserve. Taken when there is.
    bool take(LaneOut& l, std::size_t bytes) {
        const std::size_t was = l.counted(), want = l.holds() + bytes;
        if (want > l.ends.share->reserve && (want > l.ends.share->budget || spent_ - was + want > room_)) return false;
        l.out_bytes += bytes;
        spent_ += l.counted() - was;
        return true;
    }

private:
    std::size_t room_;
    std::size_t spent_ = 0;
};

std::size_t datagrams_in(std::size_t len, std::size_t stride) { return stride == 0 ? 1 : (len + stride - 1) / stride; }

// The buffers the lanes gave back, whole ones (of the batch's size) apart from smaller ones. A
// buffer goes to whichever lane needs one next, so the reader takes them from every lane's pool.
class Spares {
public:
    explicit Spares(std::size_t whole_size) : whole_size_(whole_size) {}

    std::vector<std::uint8_t> take(bool whole, std::vector<LaneOut>& lanes) {
        auto& list = whole ? whole_ : small_;
        if (list.empty()) {
            for (LaneOut& l : lanes) l.ends.pool_rx.try_pop_many(back_, kLaneQueueSlots);
            for (auto& b : back_) give_back(std::move(b));
            back_.clear();
        }
        if (list.empty()) return whole ? std::vector<std::uint8_t>(whole_size_) : std::vector<std::uint8_t>{};
        std::vector<std::uint8_t> b = std::move(list.back());
        list.pop_back();
        return b;
    }

    void give_back(std::vector<std::uint8_t> b) { (b.size() >= whole_size_ ? whole_ : small_).push_back(std::move(b)); }

private:
    std::size_t whole_size_;
    std::vector<std::vector<std::uint8_t>> whole_, small_, back_;
};

// One port's reader: receives a batch, routes each buffer to its lane (a train whole when it can,
// otherwise datagram by datagram), then hands each lane its part of the batch under one lock.
class PortReadLoop {
public:
    explicit PortReadLoop(ReaderState st)
        : st_(std::move(st)),
          n_(st_.ends.size()),
          batch_(new_recv_batch(st_.port.recv_segments,
                                std::clamp<std::size_t>(st_.port.payload_size, 1500, kMaxLaneDatagram))),
          lanes_(n_),
          spares_(batch_.buffer_size),
          room_(st_.room) {
        for (std::size_t k = 0; k < n_; ++k) lanes_[k].ends = std::move(st_.ends[k]);
    }

    void run() {
        HelloThinning thinning(st_.port.socket.get());
        bool full = false;  // the last receive filled the batch: more is likely waiting, skip the poll
        MonoTime look_until;  // until then an empty socket is looked at again (kInputLook)
        while (!st_.stop->load(std::memory_order_acquire)) {
            if (!full && st_.port.pending.empty()) {
                if (look_until != MonoTime{} && MonoClock::now() < look_until) {
                    if (!poll_readable(st_.port.socket.get(), 0)) {
                        // Another thread that is ready to run on this processor goes first.
                        std::this_thread::yield();
                        continue;
                    }
                } else if (!poll_readable(st_.port.socket.get(), to_ns(kReaderWait))) {
                    thinning.count(0, MonoClock::now());
                    continue;
                }
            }
            auto got = receive();
            full = got && *got == batch_.buffers.size();
            if (!got) continue;
            // Data starts a look; acknowledgements alone leave the one running to its end.
            if (brings_data(batch_, *got)) look_until = MonoClock::now() + kInputLook;
            room_.look(lanes_);
            look_busy();
            for (std::size_t i = 0; i < *got; ++i) route_buffer(i);
            hand_over();
            // Other clients' hellos wait until the lanes have this batch.
            if (!hellos_.empty() || hellos_dropped_ != 0) {
                thinning.count(hellos_.size() + hellos_dropped_, MonoClock::now());
                st_.busy->queue(hellos_, hellos_dropped_);
                hellos_dropped_ = 0;
            } else if (answer_) {
                thinning.count(0, MonoClock::now());
            }
        }
    }

private:
    Result<std::size_t> receive() {
        std::uint64_t before = st_.port.oversize_drops;
        auto got = udp_receive(st_.port, batch_);
        // Oversize datagrams are dropped by the receive itself; the rest of the batch survives.
        st_.drops->fetch_add(st_.port.oversize_drops - before, std::memory_order_relaxed);
        return got;
    }

    // Received buffer `i` goes whole to its lane when it can, else datagram by datagram.
    void route_buffer(std::size_t i) {
        const RecvMeta& m = batch_.meta[i];
        if (stale_ && !answer_) answer_stale(batch_.datagram(i), m.from);
        const std::size_t stride = m.stride != 0 && m.stride < m.len ? m.stride : 0;
        std::optional<std::size_t> lane = whole_train_lane(i, stride);
        if (!lane) {
            batch_.each_datagram(i, [&](std::span<const std::uint8_t> d) { copy_one(d, m.from, m.arrival); });
            return;
        }
        LaneOut& l = lanes_[*lane];
        if (!room_.take(l, batch_.buffers[i].capacity())) {
            l.drop(datagrams_in(m.len, stride), *st_.drops);
            return;
        }
        std::vector<std::uint8_t> buf = std::exchange(batch_.buffers[i], spares_.take(true, lanes_));
        l.out.push_back(Datagram{std::move(buf), m.from, m.len, stride, m.arrival});
    }

    // A train is one peer's flow, which is one lane's: it goes whole unless its datagrams name
    // different lanes (or one is too short to name any). None: the buffer is not handed over whole.
    std::optional<std::size_t> whole_train_lane(std::size_t i, std::size_t stride) const {
        const std::size_t len = batch_.meta[i].len;
        std::optional<std::size_t> lane = route_datagram(batch_.datagram(i), n_);
        bool one_lane = lane.has_value() && len >= kHandOverBytes && !is_first_hello(batch_.datagram(i));
        for (std::size_t off = stride; one_lane && stride != 0 && off < len; off += stride)
            one_lane = route_datagram(std::span(batch_.buffers[i].data() + off, std::min(stride, len - off)), n_) == lane;
        return one_lane ? lane : std::nullopt;
    }

    // Copies one datagram into a buffer of its own for its lane.
    void copy_one(std::span<const std::uint8_t> d, const SockAddr& from, MonoTime arrival) {
        // A proof is as small as a packet gets: only those are looked at beside the first hellos.
        if (answer_ && (is_first_hello(d) || d.size() == kControlOverhead) && answer_->others(d)) {
            if (hellos_.size() < hello_room_) {
                hellos_.push_back(Datagram::of(std::vector<std::uint8_t>(d.begin(), d.end()), from));
            } else {
                ++hellos_dropped_;
            }
            return;
        }
        auto lane = route_datagram(d, n_);
        if (!lane) {
            st_.drops->fetch_add(1, std::memory_order_relaxed);
            return;
        }
        LaneOut& l = lanes_[*lane];
        std::vector<std::uint8_t> buf = spares_.take(false, lanes_);
        buf.assign(d.begin(), d.end());
        if (!room_.take(l, buf.capacity())) {
            spares_.give_back(std::move(buf));
            return l.drop(1, *st_.drops);
        }
        l.out.push_back(Datagram{std::move(buf), from, d.size(), 0, arrival});
    }

    // A datagram of a session this run never granted, met while none holds the port (a listener
    // started again, its last run's clients still sending): its client is told at once. A train is
    // one flow, so its first datagram stands for it.
    void answer_stale(std::span<const std::uint8_t> d, const SockAddr& from) {
        auto reset = stale_->answer(d, MonoClock::now());
        if (!reset) return;
        trace("port reader: a datagram of lane {} from {}, a session this listener does not hold: reset",
              route_lane_id(d), from.to_string());
        (void)udp_send(st_.port, from, *reset, false, 0);
    }

    // Whether other clients are turned away, and how many of their hellos the judge takes now.
    void look_busy() {
        answer_ = st_.busy->answer();
        stale_ = st_.busy->stale();
        hello_room_ = answer_ ? st_.busy->room() : 0;
    }

    // Each lane's part of the batch, in one push; what found no room (or no lane) is let go, its
    // bytes with it.
    void hand_over() {
        for (LaneOut& l : lanes_) {
            if (l.out.empty()) continue;
            l.ends.share->held.fetch_add(l.out_bytes, std::memory_order_relaxed);
            (void)l.ends.queue_tx.try_push_many(l.out);
            std::size_t left_bytes = 0, left = 0;
            for (const Datagram& d : l.out) {
                left_bytes += d.buf.capacity();
                left += datagrams_in(d.len, d.segment);
            }
            if (left != 0) {
                l.ends.share->held.fetch_sub(left_bytes, std::memory_order_relaxed);
                l.drop(left, *st_.drops);
            }
            l.out.clear();
        }
    }

    ReaderState st_;
    std::size_t n_;
    RecvBatch batch_;
    std::vector<LaneOut> lanes_;
    Spares spares_;
    PortRoom room_;
    std::shared_ptr<BusyAnswer> answer_;  // as the batch began
    std::shared_ptr<StaleSessions> stale_;  // as the batch began
    std::vector<Datagram> hellos_;        // other clients' first hellos of this batch
    std::size_t hello_room_ = 0;
    std::uint64_t hellos_dropped_ = 0;
};

void port_reader_thread(ReaderState st) {
    set_thread_name("ostrand-port");
    // Every lane's input passes through this thread, which does little with each datagram: it
    // runs above the lanes, or under load they would take the processor from what feeds them.
    raise_thread_priority_above_lanes();
    PortReadLoop(std::move(st)).run();
}

}  // namespace

PortBusy::PortBusy(LaneSocket replies) : replies_(std::move(replies)) {}

PortBusy::~PortBusy() {
    if (judge_.joinable()) {
        judge_.request_stop();
        wake_.notify_all();
        judge_.join();
    }
}

void PortBusy::turn_away(std::shared_ptr<BusyAnswer> answer) {
    std::lock_guard lk(mu_);
    answer_ = std::move(answer);
    if (!judge_.joinable()) judge_ = std::jthread([this](std::stop_token stop) { judge_loop(std::move(stop)); });
}

void PortBusy::reset_stale(std::shared_ptr<StaleSessions> stale) {
    std::lock_guard lk(mu_);
    stale_ = std::move(stale);
}

std::shared_ptr<StaleSessions> PortBusy::stale() const {
    std::lock_guard lk(mu_);
    return stale_;
}

std::shared_ptr<BusyAnswer> PortBusy::answer() const {
    std::lock_guard lk(mu_);
    return answer_;
}

std::size_t PortBusy::room() const {
    std::lock_guard lk(mu_);
    return kHelloQueue - std::min(kHelloQueue, queue_.size());
}

void PortBusy::queue(std::vector<Datagram>& hellos, std::uint64_t dropped) {
    {
        std::lock_guard lk(mu_);
        for (Datagram& d : hellos) {
            if (queue_.size() < kHelloQueue) queue_.push_back(std::move(d));
            else ++dropped;
        }
    }
    hellos.clear();
    dropped_.fetch_add(dropped, std::memory_order_relaxed);
    wake_.notify_one();
}

void PortBusy::judge_loop(std::stop_token stop) {
    set_thread_name("ostrand-hellos");
    std::vector<Datagram> turn;
    while (!stop.stop_requested()) {
        std::shared_ptr<BusyAnswer> answer;
        {
            std::unique_lock lk(mu_);
            if (!wake_.wait(lk, stop, [this] { return !queue_.empty(); })) return;
            while (!queue_.empty() && turn.size() < kJudgedPerMs) {
                turn.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            answer = answer_;
        }
        const MonoTime start = MonoClock::now();
        for (const Datagram& d : turn) answer->judge(std::span(d.buf.data(), d.len), d.from, replies_);
        const bool spent = turn.size() == kJudgedPerMs;
        turn.clear();
        // A full turn spent the millisecond's budget: what arrives meanwhile waits or is dropped.
        if (spent) {
            const Duration took = MonoClock::now() - start;
            if (took < kMs) std::this_thread::sleep_for(kMs - took);
        }
    }
}

std::uint32_t hello_thinning_for(std::uint64_t per_s) {
    constexpr std::uint64_t judged_per_s = kJudgedPerMs * 1000;
    std::uint32_t keep = 1;
    while (keep < kMostThinning && per_s / (2 * keep) >= judged_per_s) keep *= 2;
    return keep;
}

std::optional<std::size_t> route_datagram(std::span<const std::uint8_t> d, std::size_t n) {
    if (d.size() < 16) return std::nullopt;
    n = std::max<std::size_t>(n, 1);
    unsigned type = d[0] & 0x0f;
    unsigned flags = d[1];
    std::uint32_t lane_id = (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) |
                            (std::uint32_t{d[6]} << 8) | std::uint32_t{d[7]};
    if (type == 1 && (flags & 1) == 0) return 0;
    return lane_id % n;
}

Result<LanePort> open_lane_port(const SockAddr& local, std::size_t lanes) {
    return lane_port_over(OST_TRY(open_udp_socket(local)), lanes);
}

Result<LanePort> lane_port_over(LaneSocket port, std::size_t lanes) {
    std::size_t n = std::max<std::size_t>(lanes, 1);
    // The lanes together hold at most what the system granted the port's socket, however many of
    // them wait unread (a listener's wait for a client, to whose lanes anyone may send). Each may
    // always hold half its even share of it, and beyond that what the others leave, up to half of
    // it: a lane that falls behind for a moment while the others keep up has more than its share to
    // fall back on, and one that nobody reads leaves the others the rest.
    const auto granted = static_cast<std::size_t>(port.sock_rcv_buf > 0 ? port.sock_rcv_buf : kRecvBufferWanted);
    const std::size_t reserve = std::max(n == 1 ? granted : granted / (2 * n), kLeastLaneReserve);
    const std::size_t room = std::max(granted, n * reserve);
    const std::size_t budget = n == 1 ? room : std::max(room / 2, reserve);
    LanePort out;
    std::vector<PortLaneEnds> ends;
    for (std::size_t i = 0; i < n; ++i) {
        auto [qtx, qrx] = bounded_queue<Datagram>(kLaneQueueSlots);
        auto [ptx, prx] = bounded_queue<std::vector<std::uint8_t>>(kLaneQueueSlots);
        auto share = std::make_shared<LaneQueueShare>();
        share->reserve = reserve;
        share->budget = budget;
        Fd dup = OST_TRY(dup_socket(port.socket.get()));
        LaneSocket ls = OST_TRY(setup_lane_socket(std::move(dup)));
        ls.queue = std::make_unique<LaneQueue>();
        ls.queue->pool_tx = std::move(ptx);
        ls.queue->share = share;
        ls.queue->queue_rx = std::move(qrx);
        out.lanes.push_back(std::move(ls));
        ends.push_back(PortLaneEnds{std::move(qtx), std::move(prx), std::move(share)});
    }
    out.reader.stop = std::make_shared<std::atomic<bool>>(false);
    out.reader.drops = std::make_shared<std::atomic<std::uint64_t>>(0);
    Fd replies = OST_TRY(dup_socket(port.socket.get()));
    out.reader.busy = std::make_shared<PortBusy>(OST_TRY(setup_lane_socket(std::move(replies))));
    ReaderState st{std::move(port), std::move(ends), room, out.reader.stop, out.reader.drops, out.reader.busy};
    try {
        out.reader.thread = std::thread(port_reader_thread, std::move(st));
    } catch (const std::system_error& e) {
        return fail_os("cannot start the port reader", e.code().value());
    }
    return out;
}

Result<LanePort> bind_udp_port(std::uint16_t port, std::size_t lanes) {
    std::optional<Error> last;
    for (int family : {AF_INET6, AF_INET}) {
        auto r = open_lane_port(SockAddr::any(family, port), lanes);
        if (r) return r;
        last = std::move(r).error();
    }
    Error e = last ? std::move(*last) : Error::msg("no address to bind");
    return fail(std::move(e).context(fmt::format("cannot open UDP port {}", port)));
}

std::uint16_t local_port(int socket) { return socket_local_port(socket); }

void stop_port_reader(PortReader&& reader) {
    if (reader.empty()) return;
    reader.stop->store(true, std::memory_order_release);
    reader.thread.join();
    std::uint64_t d = reader.drops->load();
    if (d != 0) trace("port reader dropped {} datagrams (a lane fell behind)", d);
    if (std::uint64_t h = reader.busy->dropped(); h != 0)
        trace("port reader dropped {} other clients' hellos unjudged", h);
    reader = PortReader{};
}

void turn_away_others(PortReader& reader, std::unique_ptr<BusyAnswer> answer) {
    if (reader.busy) reader.busy->turn_away(std::move(answer));
}

}  // namespace ostrand
