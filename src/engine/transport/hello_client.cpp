#include "engine/transport/hello_client.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "engine/transport/seen_nonces.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

namespace {

// Sends what the core asks; a hello the path refuses as too long is the core's to shrink.
Result<void> send_all(ConnectCore& core, LaneSocket& socket) {
    for (std::vector<ConnectSend> sends = core.take_sends(); !sends.empty(); sends = core.take_sends()) {
        for (const ConnectSend& s : sends) {
            auto r = udp_send(socket, s.to, s.bytes, false, 0);
            if (r) continue;
            if (r.error().os_errno() != EMSGSIZE || s.bytes.size() <= kHelloFallbackSize ||
                core.phase() != ConnectCore::Phase::Asking)
                return std::unexpected(std::move(r).error());
            core.too_big(MonoClock::now());
            break;
        }
    }
    return {};
}

// What reached the socket, for the core: while it asks, a batch with the address each came from;
// while it proves, one datagram looked at in place, so that the one that opens the lane stays there
// for the lane's loop.
Result<void> feed(ConnectCore& core, LaneSocket& socket, const SockAddr& server, RecvBatch& batch, RecvBatch& one,
                  std::vector<std::uint8_t>& head) {
    if (core.phase() == ConnectCore::Phase::Asking) {
        const std::size_t n = OST_TRY(udp_receive(socket, batch));
        for (std::size_t i = 0; i < n; ++i)
            batch.each_datagram(i, [&](std::span<std::uint8_t> d) {
                if (core.phase() == ConnectCore::Phase::Asking) core.on_datagram(d, batch.meta[i].from, MonoClock::now());
            });
        return {};
    }
    const std::size_t n = peek_input(socket, head);
    if (n != 0) core.on_datagram(std::span<const std::uint8_t>(head).first(n), server, MonoClock::now());
    if (n == 0 || !core.keeps_datagram()) (void)udp_receive(socket, one);
    return {};
}

// Drives the core on `socket` until it opens the lane or refuses.
Result<HelloResult> drive(ConnectConfig cfg, LaneSocket socket, const std::stop_token& stop) {
    using Phase = ConnectCore::Phase;
    const SockAddr server = cfg.server;
    std::atomic<bool>* answered = cfg.request.answered;
    const std::size_t largest = std::max<std::size_t>(HelloSchedule(cfg.mtu, server).attempt(0)[0], 1500);
    ConnectCore core(std::move(cfg), MonoClock::now());
    RecvBatch batch = new_recv_batch(socket.recv_segments, largest);
    RecvBatch one = single_datagram_batch();
    std::vector<std::uint8_t> head(kMaxLaneDatagram);
    for (;;) {
        OST_TRY(send_all(core, socket));
        if (core.answered() && answered) answered->store(true);
        if (core.phase() == Phase::Open) return core.take_lane(std::move(socket));
        if (core.phase() == Phase::Refused) return fail(core.error());
        if (stop.stop_requested()) {
            core.stop();
            continue;
        }
        const MonoTime now = MonoClock::now();
        if (now >= core.wake_at()) core.on_time(now);
        else if (wait_input(socket, core.wake_at() - now)) OST_TRY(feed(core, socket, server, batch, one, head));
    }
}

}  // namespace

Result<HelloResult> udp_hello(LaneSocket socket, const SockAddr& server, const Key32& shared, std::uint64_t mtu,
                              Duration deadline, std::uint64_t lanes, bool first, std::uint32_t lane_id,
                              const HelloRequest& request, std::stop_token stop) {
    return drive(ConnectConfig{server, shared, mtu, deadline, lanes, first, lane_id, false, request,
                               SeenNonces::now_unix_s()},
                 std::move(socket), stop);
}

Result<Conn> connect_further_lane(const SockAddr& server, const Key32& shared, std::uint64_t mtu,
                                  std::uint32_t lane_id, std::stop_token stop) {
    LaneSocket s = OST_TRY(open_udp_socket(SockAddr::any(server.family(), 0)));
    const ConnectConfig cfg{.server = server,
                            .shared = shared,
                            .mtu = mtu,
                            .deadline = 10 * kSec,
                            .lane_id = lane_id,
                            .size_known = true,
                            .unix_s = SeenNonces::now_unix_s()};
    auto r = OST_TRY(drive(cfg, std::move(s), stop));
    return std::move(r.conn);
}

}  // namespace ostrand
