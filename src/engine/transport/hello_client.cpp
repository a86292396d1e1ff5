#include "engine/transport/hello_client.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "engine/transport/seen_nonces.hpp"
#include "platform/build_version.hpp"
#include "platform/random.hpp"
#include "platform/trace.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

bool is_ipv4_peer(const SockAddr& a) { return a.unmapped().family() == AF_INET; }

// True when `d` is a reply to the hello of `cnonce` that says the listener is busy: only a holder of
// the key can have sealed it.
bool says_busy(const Key32& shared, std::span<const std::uint8_t, kNonceLen> cnonce, std::span<const std::uint8_t> d) {
    if (!hello_header(d, PacketType::HelloReply)) return false;
    std::vector<std::uint8_t> copy(d.begin(), d.end());
    PacketKey rk = derive_reply_key(derive_session_master(shared, cnonce, hello_nonce(copy)));
    return open_hello_datagram(rk, copy) && read_hello_body(copy).error == kListenerBusy;
}

// Sends the proof of the session's keys until the listener confirms the session: any packet of the
// lane that opens under the keys of the listener's direction (its confirmation, or the first of the
// session itself), which is left for the lane's loop. Word that the listener is busy (another
// client's proof came first) ends the wait at once; anything else, repeated replies among them, is
// dropped.
Result<void> await_confirmation(Conn& c, const SockAddr& server, const Key32& shared,
                                std::span<const std::uint8_t, kNonceLen> cnonce, std::uint64_t start,
                                std::uint64_t deadline_ns, const std::stop_token& stop) {
    RecvBatch one = single_datagram_batch();
    std::vector<std::uint8_t> peeked(kMaxLaneDatagram);
    for (;;) {
        if (stop.stop_requested()) return fail("stopped while waiting for the server");
        if (now_ns() - start > deadline_ns)
            return fail(fmt::format("the listener at {} answered but did not confirm the session", server.to_string()),
                        Retry::Again);
        OST_TRY(send_session_proof(c));
        const std::uint64_t window_end = now_ns() + kHelloWindow;
        for (std::uint64_t now = now_ns(); now < window_end; now = now_ns()) {
            if (!wait_input(c.socket, window_end - now)) continue;
            const std::size_t n = peek_input(c.socket, peeked);
            if (n != 0 && opens_under(c.recv_keys, c.lane_id, std::span<const std::uint8_t>(peeked).first(n))) {
                trace("session confirmed by {}", server.to_string());
                return {};
            }
            if (n != 0 && says_busy(shared, cnonce, std::span<const std::uint8_t>(peeked).first(n)))
                return fail(listener_busy(server));
            (void)udp_receive(c.socket, one);
        }
    }
}

}  // namespace

HelloSchedule::HelloSchedule(std::uint64_t mtu, const SockAddr& peer) {
    if (mtu != 0) full_ = mtu < 28 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(mtu - 28, 65507));
    else full_ = is_ipv4_peer(peer) ? 1472 : 1452;
    if (full_ <= kHelloFallbackSize) entries_ = {full_};
    else entries_ = {full_, full_, full_, kHelloFallbackSize, kHelloFallbackSize, kHelloFallbackSize};
}

std::vector<std::size_t> HelloSchedule::attempt(std::uint64_t k) const {
    std::size_t s = entries_[k % entries_.size()];
    if (s >= ceiling_) s = std::min(s, kHelloFallbackSize);
    return {s};
}

namespace {

// The client hello's fields: the lanes asked for and, on the first lane, what a listener is asked.
ClientHelloFields client_hello_fields(std::uint64_t lanes, bool first, const HelloRequest& request) {
    ClientHelloFields fields;
    fields.lanes = lanes;
    fields.client = client_name();
    if (first && !request.want.empty()) {
        fields.want = request.want;
        fields.max = request.max;
    }
    if (first) fields.to = request.to;
    fields.time = SeenNonces::now_unix_s();
    return fields;
}

std::array<std::uint8_t, kNonceLen> fresh_nonce() {
    std::array<std::uint8_t, kNonceLen> n{};
    random_bytes(n);
    return n;
}

// The attempts of one client hello on a lane's socket: each sends the schedule's datagrams, then
// listens for a reply for one window. A reply sealed under this hello's nonce gives the session's
// master; a busy listener's only marks when it first said so.
struct HelloAttempts {
    HelloAttempts(LaneSocket& socket, const SockAddr& server, const Key32& shared, std::uint64_t mtu,
                  std::uint64_t lanes, bool first, std::uint32_t lane_id, const HelloRequest& request)
        : socket(socket),
          server(server),
          shared(shared),
          first(first),
          lane_id(lane_id),
          cnonce(fresh_nonce()),
          hello_key(derive_hello_keys(shared, cnonce)),
          key_id(derive_key_id(shared, cnonce)),
          schedule(mtu, server),
          fields(client_hello_fields(lanes, first, request)),
          answered(request.answered) {}

    // Attempt k's datagrams; false when none went (each one too big for the path).
    Result<bool> send(std::uint64_t k) {
        if (renew_nonce) {
            // A listener answers a nonce once, busy or not: the next ask is a hello of its own.
            cnonce = fresh_nonce();
            hello_key = derive_hello_keys(shared, cnonce);
            key_id = derive_key_id(shared, cnonce);
            renew_nonce = false;
        }
        bool sent = false;
        for (std::size_t s : schedule.attempt(k)) {
            fields.size = static_cast<std::uint32_t>(s);
            std::string json = client_hello_json(fields);
            if (s < json.size() + kHelloOverhead) {
                if (s <= kHelloFallbackSize) return fail("the paths are too long to ask the listener for");
                schedule.lower_ceiling(s);
                continue;
            }
            std::vector<std::uint8_t> d(s);
            // A first hello's lane is the listener's to name: it names the key id instead.
            auto h = make_header(counter, first ? key_id : lane_id, PacketType::Hello, first ? 0 : 1);
            if (!build_hello_datagram(d, h, cnonce, json, hello_key)) return fail("the paths are too long to ask the listener for");
            counter += 1;
            trace("hello {} ({} bytes) to {}", counter, s, server.to_string());
            auto r = udp_send(socket, server, d, false, 0);
            if (!r) {
                if (r.error().os_errno() == EMSGSIZE && s > kHelloFallbackSize) {
                    schedule.lower_ceiling(s);
                    continue;
                }
                return std::unexpected(std::move(r).error());
            }
            sent = true;
        }
        return sent;
    }

    // One window's wait for the reply.
    Result<void> listen(RecvBatch& batch) {
        const std::uint64_t window_end = now_ns() + kHelloWindow;
        while (!master) {
            std::uint64_t now = now_ns();
            if (now >= window_end) break;
            if (!wait_input(socket, window_end - now)) continue;
            std::size_t n = OST_TRY(udp_receive(socket, batch));
            for (std::size_t i = 0; i < n && !master; ++i)
                batch.each_datagram(i, [&](std::span<std::uint8_t> d) { take_reply(d, batch.meta[i].from.unmapped()); });
        }
        return {};
    }

    void take_reply(std::span<std::uint8_t> d, const SockAddr& from) {
        if (master) return;
        if (first && from == server.unmapped() && is_other_key_refusal(d, key_id, cnonce)) {
            other_key = true;
            return;
        }
        auto h = hello_header(d, PacketType::HelloReply);
        if (!h || (!first && h->lane != lane_id)) return;
        Key32 m = derive_session_master(shared, cnonce, hello_nonce(d));
        PacketKey rk = derive_reply_key(m);
        if (!open_hello_datagram(rk, d)) return;
        // Sealed under this hello's own nonce: only a holder of the key can have said it.
        if (answered) answered->store(true);
        if (first && read_hello_body(d).error == kListenerBusy) {
            if (!busy_since) busy_since = now_ns();
            renew_nonce = true;
            return;
        }
        master = m;
        reply.assign(d.begin(), d.end());
    }

    LaneSocket& socket;
    const SockAddr& server;
    const Key32& shared;
    bool first;
    std::uint32_t lane_id;
    std::array<std::uint8_t, kNonceLen> cnonce;
    PacketKey hello_key;
    std::uint32_t key_id;
    HelloSchedule schedule;
    ClientHelloFields fields;
    std::uint64_t counter = 0;

    std::vector<std::uint8_t> reply;
    std::optional<Key32> master;
    std::optional<std::uint64_t> busy_since;  // when a busy listener first said so
    bool renew_nonce = false;                 // set by a busy answer to this nonce
    bool other_key = false;                   // the listener said this nonce's key id is not its key's
    std::atomic<bool>* answered;
};

// The lane the reply opened, with what the server answered: no more lanes than asked for, and
// on the first lane only once the listener has its proof that this side holds the session's keys.
Result<HelloResult> open_client_lane(LaneSocket socket, const HelloAttempts& hello, std::uint64_t lanes,
                                     std::uint64_t start, std::uint64_t deadline_ns, std::stop_token stop) {
    const SockAddr& server = hello.server;
    const std::vector<std::uint8_t>& reply = hello.reply;
    const bool first = hello.first;
    PacketHeader rh = *parse_packet_header(reply);
    trace("hello reply ({} bytes) from {}", reply.size(), server.to_string());
    HelloBody body = read_hello_body(reply);
    std::uint64_t r = body.lanes.value_or(1);
    std::uint64_t n = r == 0 ? 1 : std::min(r, std::max<std::uint64_t>(lanes, 1));
    if (body.ids.size() > kMaxLanes) return failf("the server named more lanes than the limit of {}", kMaxLanes);
    std::uint32_t conn_lane = hello.lane_id;
    if (first) {
        if (body.ids.size() < n) return fail("the server did not name every lane of the session");
        if (body.ids.front() != rh.lane) return fail("the server's answer names a different first lane");
        conn_lane = rh.lane;
    }
    HelloResult out{new_conn(std::move(socket), server, conn_lane, false, *hello.master, reply.size()), {}, {}};
    out.conn.peer_features = body.feat;
    out.outcome.ids = body.ids;
    if (body.error) out.outcome.error = clean_peer_text(*body.error);
    out.outcome.pull = body.pull;
    out.outcome.put = body.put;
    out.outcome.lanes = n;
    // A listener opens the session only on proof that this side holds its keys; a refusal opens none.
    // One that proves further lanes too takes each lane's client to be where that proof's keys went.
    const bool proves_lane = std::find(body.feat.begin(), body.feat.end(), kLaneProofFeature) != body.feat.end();
    if ((first && !body.error) || (!first && proves_lane))
        OST_TRY(await_confirmation(out.conn, server, hello.shared, hello.cnonce, start, deadline_ns, stop));
    return out;
}

}  // namespace

Result<HelloResult> udp_hello(LaneSocket socket, const SockAddr& server, const Key32& shared, std::uint64_t mtu,
                              std::uint64_t deadline_ns, std::uint64_t lanes, bool first, std::uint32_t lane_id,
                              const HelloRequest& request, std::stop_token stop) {
    HelloAttempts hello(socket, server, shared, mtu, lanes, first, lane_id, request);
    RecvBatch batch = new_recv_batch(socket.recv_segments, std::max<std::size_t>(hello.schedule.attempt(0)[0], 1500));
    const std::uint64_t start = now_ns();
    auto busy = [&] { return fail(listener_busy(server)); };
    for (std::uint64_t k = 0; !hello.master; ++k) {
        if (stop.stop_requested()) {
            if (hello.busy_since) return busy();
            return fail("stopped while waiting for the server");
        }
        if (!OST_TRY(hello.send(k))) continue;
        OST_TRY(hello.listen(batch));
        if (hello.master) break;
        // Said of the same hello a sealed answer would have come to, within the same window: only a
        // busy listener's word, sealed under this key, outweighs it.
        if (hello.other_key && !hello.busy_since) return fail(another_key(server));
        const std::uint64_t now = now_ns();
        if (hello.busy_since && (now - *hello.busy_since >= kBusyPatience || now - start > deadline_ns)) return busy();
        if (now - start > deadline_ns)
            return fail(fmt::format("no answer from {} over UDP. Check that UDP port {} is open on the server and "
                                    "that nothing blocks UDP on the path",
                                    server.to_string(), server.port()),
                        Retry::Again);
    }
    return open_client_lane(std::move(socket), hello, lanes, start, deadline_ns, std::move(stop));
}

Result<Conn> connect_further_lane(const SockAddr& server, const Key32& shared, std::uint64_t mtu,
                                  std::uint32_t lane_id, std::stop_token stop) {
    LaneSocket s = OST_TRY(open_udp_socket(SockAddr::any(server.family(), 0)));
    auto r = OST_TRY(
        udp_hello(std::move(s), server, shared, mtu, 10'000'000'000, 1, false, lane_id, HelloRequest{}, std::move(stop)));
    return std::move(r.conn);
}

}  // namespace ostrand
