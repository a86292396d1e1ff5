/*
 * Derives a ticket's key and addresses, and finds out which direct route answers. A probe is a
 * 64-byte datagram whose first 32 bytes stay readable: type, flags, lane, a zero packet number and
 * a nonce; the rest is sealed under a key made from the ticket key, the direction's label and that
 * nonce. `build_probe_ask` and `probe_answer_ok` are the asking side, `answer_probe` the replying
 * one, so a change to layout or labels must reach all three. `probe_routes` runs the UDP asks
 * beside one TCP connect and prefers UDP.
 */
#include "server_transfer/race/ticket_endpoint.hpp"

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "platform/fault.hpp"
#include "platform/poll.hpp"
#include "platform/random.hpp"
#include "platform/tcp.hpp"
#include "platform/time_units.hpp"
#include "proto/crypto.hpp"

namespace ostrand {

namespace {

// Protocol constants shared with the server.
constexpr std::string_view kTicketKeyLabel = "ostrand ticket key v1";  // 21 bytes
constexpr std::string_view kProbeLabel = "ostrand probe 1";           // 15 bytes
constexpr std::string_view kAskLabel = "probe ask";                   // 9 bytes
// Ask and answer have labels of their own, hence different keys: an ask sent straight back cannot
// pass as an answer.
constexpr std::string_view kAnswerLabel = "probe answer";             // 12 bytes
static_assert(kTicketKeyLabel.size() == 21 && kProbeLabel.size() == 15 && kAskLabel.size() == 9 &&
              kAnswerLabel.size() == 12);

// The wait after each ask: 1500 ms of probing at 250 ms a round leaves room for about 6 asks, so
// one lost datagram does not decide the route.
constexpr std::uint64_t kProbeWaitNs = to_ns(250 * kMs);

// The nonce goes into the key, so each fresh nonce gives fresh keys; that is what lets every probe
// packet use number 0.
PacketKey probe_key(const Key32& key, std::string_view label, std::span<const std::uint8_t, 16> nonce) {
    Key32 prk = hkdf_extract(as_bytes(kProbeLabel), {Bytes(key.data(), key.size())});
    return derive_packet_key(Bytes(prk.data(), prk.size()), as_bytes(label), Bytes(nonce.data(), nonce.size()));
}

// Reads bytes 8 to 15, so callers must have checked the length first.
bool zero_number(std::span<const std::uint8_t> d) {
    for (std::size_t i = 8; i < 16; ++i)
        if (d[i] != 0) return false;
    return true;
}

// The resolver gets an IPv6 host without its URL brackets: "[h]" becomes "h", and a lone "[" stays
// as it is.
std::string bare_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

}  // namespace

Key32 ticket_key(std::string_view token) { return hkdf_extract(as_bytes(kTicketKeyLabel), {as_bytes(token)}); }

Result<DirectEndpoint> ticket_direct_endpoint(const Ticket& t, std::string_view host) {
    HostPort hp = split_host_port(host, 0);
    SockAddr udp = OST_TRY(resolve_host_addr(bare_host(hp.host), t.data_port));
    DirectEndpoint ep;
    ep.conn_ids = t.lane_ids;
    ep.udp = udp;
    if (t.tcp_port) {
        // Copied from the resolved UDP address rather than looked up again, so both routes lead to
        // the same machine.
        SockAddr tcp = udp;
        tcp.set_port(*t.tcp_port);
        ep.tcp = tcp;
    }
    ep.key = ticket_key(t.token);
    return ep;
}

std::array<std::uint8_t, kRouteProbeLen> build_probe_ask(const Key32& key, std::uint32_t lane,
                                                         std::span<const std::uint8_t, 16> nonce) {
    std::array<std::uint8_t, kRouteProbeLen> d{};
    d[0] = kRouteProbeType;
    d[1] = kRouteProbeAskFlags;
    store_be32(&d[4], lane);
    std::memcpy(&d[16], nonce.data(), 16);
    PacketKey k = probe_key(key, kAskLabel, nonce);
    // Sealing comes last, once the 32 readable bytes are complete.
    seal_packet(k, 0, d, 32);
    return d;
}

bool looks_like_probe(std::span<const std::uint8_t> d) {
    // The length test stands first because the later ones index into the datagram.
    return d.size() == kRouteProbeLen && d[0] == kRouteProbeType && d[1] == kRouteProbeAskFlags && zero_number(d);
}

bool probe_answer_ok(const Key32& key, std::uint32_t lane, std::span<const std::uint8_t, 16> nonce,
                     std::span<const std::uint8_t> d) {
    if (d.size() != kRouteProbeLen) return false;
    if (std::memcmp(&d[16], nonce.data(), 16) != 0) return false;
    // The type byte is checked in halves: 0x36 gives 3 from its high four bits and 6 from its low
    // four. These plain comparisons turn strays away before a key is derived.
    if ((d[0] >> 4) != 3 || !zero_number(d) || d[1] != kRouteProbeAnswerFlags || (d[0] & 0x0f) != 6) return false;
    if (load_be32(&d[4]) != lane) return false;
    // Opened in a copy, since the caller's datagram is read-only; only whether it opens matters,
    // not what it holds.
    std::array<std::uint8_t, kRouteProbeLen> copy{};
    std::memcpy(copy.data(), d.data(), kRouteProbeLen);
    PacketKey k = probe_key(key, kAnswerLabel, nonce);
    return open_packet(k, 0, copy, 32).has_value();
}

std::optional<std::array<std::uint8_t, kRouteProbeLen>> answer_probe(const Key32& key, std::uint32_t lane,
                                                                      std::span<const std::uint8_t> d) {
    if (!looks_like_probe(d) || load_be32(&d[4]) != lane) return std::nullopt;
    std::span<const std::uint8_t, 16> nonce(d.data() + 16, 16);
    std::array<std::uint8_t, kRouteProbeLen> ask{};
    std::memcpy(ask.data(), d.data(), kRouteProbeLen);
    PacketKey ak = probe_key(key, kAskLabel, nonce);
    if (!open_packet(ak, 0, ask, 32)) return std::nullopt;
    std::array<std::uint8_t, kRouteProbeLen> out{};
    // Lane, number and nonce go back as they came, which is how the asker matches the answer to
    // its ask; only the flags change, from 0x01 to 0x03.
    std::memcpy(out.data(), d.data(), 32);
    out[1] = kRouteProbeAnswerFlags;
    PacketKey k = probe_key(key, kAnswerLabel, nonce);
    seal_packet(k, 0, out, 32);
    return out;
}

bool probe_tcp(const std::optional<SockAddr>& addr) {
    if (!addr) return false;
    // The limit is turned from nanoseconds into milliseconds, 1500 of them.
    auto fd = tcp_connect(*addr, std::chrono::milliseconds(kRouteProbeNs / to_ns(kMs)));
    return fd.has_value();
}

RouteKind probe_routes(const Ticket& t) {
    HostPort hp = split_host_port(t.host, 0);
    auto data = resolve_host_addr(bare_host(hp.host), t.data_port);
    if (!data) return RouteKind::None;
    std::optional<SockAddr> tcp;
    if (t.tcp_port) {
        tcp = *data;
        tcp->set_port(*t.tcp_port);
    }
    // The TCP half runs beside the UDP asks; a UDP answer does not wait for it.
    auto tcp_result = std::make_shared<std::promise<bool>>();
    // The thread shares ownership of the promise and copies the address, because it is detached
    // and may still be connecting after a UDP answer has ended this call.
    std::future<bool> tcp_done = tcp_result->get_future();
    try {
        std::thread([tcp, tcp_result] { tcp_result->set_value(probe_tcp(tcp)); }).detach();
    } catch (const std::system_error&) {
        fault("failed to spawn thread");
    }

    auto udp_half = [&]() -> bool {
        // Without a lane no ask can be built, so the TCP result alone decides.
        if (t.lane_ids.empty()) return false;
        auto sock = udp_socket_open(SockAddr::any(data->family(), 0));
        if (!sock) return false;
        const Key32 key = ticket_key(t.token);
        std::array<std::uint8_t, 16> nonce{};
        random_bytes(nonce);
        // Every round sends this same ask, so a late answer to an earlier round still counts.
        const auto ask = build_probe_ask(key, t.lane_ids.front(), nonce);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kRouteProbeNs);
        std::vector<std::uint8_t> buf(2048);
        while (std::chrono::steady_clock::now() < deadline) {
            if (udp_sendto(sock->get(), *data, ask) != 0) return false;
            // The last round is cut at the overall deadline.
            const auto wait_end = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::nanoseconds(kProbeWaitNs));
            for (;;) {
                auto now = std::chrono::steady_clock::now();
                if (now >= wait_end) break;
                // Worked out anew for each datagram, so strays cannot stretch a round past its
                // end.
                auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wait_end - now).count();
                if (!poll_readable(sock->get(), static_cast<std::uint64_t>(left))) break;
                RecvSlot slot;
                slot.buf = buf.data();
                slot.cap = buf.size();
                long got = udp_recv_batch(sock->get(), std::span(&slot, 1));
                if (got < 0) break;
                if (got == 0) continue;
                // Only the data port's own answers count, as on a connected socket.
                if (slot.truncated || !(slot.from.unmapped() == data->unmapped())) continue;
                if (probe_answer_ok(key, t.lane_ids.front(), nonce, std::span(buf.data(), slot.len))) return true;
            }
        }
        return false;
    };
    if (udp_half()) return RouteKind::Udp;
    // Waits for the TCP thread, which has been running since before the first ask: the two limits
    // overlap, giving about 1.5 s instead of 3. Without a TCP port the thread reports false.
    return tcp_done.get() ? RouteKind::Tcp : RouteKind::None;
}

}  // namespace ostrand
