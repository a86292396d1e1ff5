#include "engine/transport/hello_accept.hpp"

#include <algorithm>
#include <deque>
#include <iterator>

#include "engine/transport/accept_core.hpp"
#include "platform/time_units.hpp"
#include "platform/trace.hpp"

namespace ostrand {

namespace {

// How often a wait looks at its stop, which no datagram announces.
constexpr Duration kStopLook = 200 * kMs;

// The wait's end for want of a client: a stop, or its deadline.
std::optional<Error> wait_over(const StopTest& stop, MonoTime start, std::optional<Duration> deadline) {
    if (stop && stop()) return Error::msg("stopped while waiting for the client");
    if (deadline && MonoClock::now() - start > *deadline)
        return Error::msg(fmt::format("no HELLO from the client in {} s", *deadline / kSec))
            .retry(Retry::Again);
    return std::nullopt;
}

// Sends what the core asks for; a grant that cannot leave is given back to it.
void flush(AcceptCore& core, LaneSocket& socket, StaleSessions* stale) {
    for (const Outgoing& o : core.take_sends()) {
        if (stale && o.granted_lane) stale->know(*o.granted_lane);
        auto sent = udp_send(socket, o.to, o.bytes, false, 0);
        if (sent || !o.grants) continue;
        trace("reply ({} bytes) to {} not sent: {}", o.bytes.size(), o.to.to_string(), sent.error().chain_text());
        core.unsent(o);
    }
}

void trace_notes(AcceptCore& core, const AcceptWatch* watch) {
    for (const AcceptNote& n : core.take_notes()) {
        trace("hello from {} not taken: {}", n.from.to_string(), accept_refusal_text(n.kind));
        if (watch && watch->refused) watch->refused(n);
    }
}

}  // namespace

Result<HelloResult> accept_udp_hello(LaneSocket socket, const Key32& shared, std::optional<Duration> deadline,
                                     const StopTest& stop, std::uint64_t lane_limit, const ExpectedLanes& expected,
                                     const HelloAnswerer& answerer, SeenNonces* seen, const AcceptWatch* watch) {
    StaleSessions* stale = watch ? watch->stale : nullptr;
    const MonoTime start = MonoClock::now();
    RecvBatch batch = new_recv_batch(socket.recv_segments, kMaxLaneDatagram);
    AcceptCore core({shared, lane_limit, expected, answerer, seen, std::nullopt});
    // What came after the proof in its batch: the client's first packets, which are the lane's.
    std::deque<Datagram> after;
    while (!core.open()) {
        if (auto over = wait_over(stop, start, deadline)) return std::unexpected(std::move(*over));
        const MonoTime t = MonoClock::now();
        core.expire(t);
        // Asleep until a datagram, the core's wake_at, the deadline, or the next look at `stop`.
        Duration wait = std::min(kStopLook, core.wake_at() - std::min(core.wake_at(), t));
        if (deadline) wait = std::min(wait, start + *deadline + kNs - std::min(start + *deadline + kNs, t));
        if (!wait_input(socket, wait)) continue;
        const std::size_t n = OST_TRY(udp_receive(socket, batch));
        const AcceptTime now{MonoClock::now(), SeenNonces::now_unix_s()};
        for (std::size_t i = 0; i < n; ++i) {
            batch.each_datagram(i, [&](std::span<std::uint8_t> d) {
                if (!core.open()) return core.on_datagram(d, batch.meta[i].from.unmapped(), now);
                after.push_back(Datagram::of({d.begin(), d.end()}, batch.meta[i].from));
                after.back().arrival = batch.meta[i].arrival;
            });
            flush(core, socket, stale);
        }
        trace_notes(core, watch);
    }
    // Older than any the socket still holds for later.
    socket.pending.insert(socket.pending.begin(), std::make_move_iterator(after.begin()),
                          std::make_move_iterator(after.end()));
    HelloResult lane = core.take_lane(std::move(socket));
    flush(core, lane.conn.socket, stale);
    lane.conn.last_send = MonoClock::now();
    return lane;
}

Result<Conn> accept_further_lane(LaneSocket socket, const Key32& shared, std::uint32_t lane_id,
                                 std::stop_token stop) {
    auto r = OST_TRY(accept_udp_hello(std::move(socket), shared, 15 * kSec, [&] { return stop.stop_requested(); }, 1,
                                      ExpectedLanes::single_lane(lane_id), [](const HelloBody&) { return HelloAnswer{}; }));
    return std::move(r.conn);
}

Result<void> resend_hello_reply(Conn& c, std::span<const std::uint8_t> datagram) {
    for (const Outgoing& o : answer_hello_repeat(c, datagram)) OST_TRY(udp_send(c.socket, o.to, o.bytes, false, 0));
    return {};
}

LaneZeroWait answer_hello_repeats(Conn& lane0, AcceptTail& tail, const std::function<bool()>& done,
                                  const InputWake* wake_by) {
    // The longest single sleep, for a tail that names no instant: far below any time-out's overflow.
    constexpr Duration kLongestSleep = 3'600 * kSec;
    RecvBatch batch = single_datagram_batch();
    std::vector<std::uint8_t> peeked(kMaxLaneDatagram);
    for (;;) {
        if (done && done()) return LaneZeroWait::Done;
        MonoTime now = MonoClock::now();
        tail.on_time(now);
        if (tail.phase() == AcceptTail::Phase::Silent) return LaneZeroWait::Silent;
        const MonoTime wake = tail.wake_at();
        const Duration wait = std::min(wake > now ? wake - now : Duration{}, kLongestSleep);
        if (!(wake_by ? wait_input(lane0.socket, wait, *wake_by) : wait_input(lane0.socket, wait))) continue;
        const std::size_t n = peek_input(lane0.socket, peeked);
        if (n == 0) continue;
        if (tail.is_word(lane0, std::span<const std::uint8_t>(peeked).first(n))) {
            (void)tail.on_datagram(lane0, std::span<const std::uint8_t>(peeked).first(n), SockAddr{}, MonoClock::now());
            return LaneZeroWait::Word;
        }
        auto got = udp_receive(lane0.socket, batch);
        if (!got) return LaneZeroWait::Word;
        now = MonoClock::now();
        for (std::size_t i = 0; i < *got; ++i)
            batch.each_datagram(i, [&](std::span<std::uint8_t> d) {
                (void)tail.on_datagram(lane0, d, batch.meta[i].from.unmapped(), now);
            });
        for (const Outgoing& o : tail.take_sends()) (void)udp_send(lane0.socket, o.to, o.bytes, false, 0);
    }
}

}  // namespace ostrand
