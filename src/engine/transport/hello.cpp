#include "engine/transport/hello.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/build_version.hpp"
#include "platform/random.hpp"
#include "platform/trace.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

bool is_ipv4_peer(const SockAddr& a) { return a.unmapped().family() == AF_INET; }

// A first look at a hello datagram: header checks, type and size.
std::optional<PacketHeader> hello_header(std::span<const std::uint8_t> d, PacketType want) {
    auto h = parse_packet_header(d);
    if (!h) return std::nullopt;
    if (h->type != static_cast<std::uint8_t>(want) || d.size() < kHelloMinSize) return std::nullopt;
    return *h;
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

Result<HelloResult> udp_hello(LaneSocket socket, const SockAddr& server, const Key32& shared, std::uint64_t mtu,
                              std::uint64_t deadline_ns, std::uint64_t lanes, bool first, std::uint32_t lane_id,
                              const HelloRequest& request, std::stop_token stop) {
    std::array<std::uint8_t, kNonceLen> cnonce{};
    random_bytes(cnonce);
    PacketKey hello_key = derive_hello_keys(shared, cnonce);
    HelloSchedule schedule(mtu, server);
    RecvBatch batch = new_recv_batch(socket.recv_segments, std::max<std::size_t>(schedule.attempt(0)[0], 1500));
    const std::uint64_t start = now_ns();
    std::uint64_t counter = 0;

    ClientHelloFields fields;
    fields.lanes = lanes;
    fields.client = client_name();
    if (first && !request.want.empty()) {
        fields.want = request.want;
        fields.max = request.max;
    }
    if (first) fields.to = request.to;

    std::vector<std::uint8_t> reply;
    std::optional<Key32> master;
    std::optional<std::uint64_t> busy_since;  // when a busy listener first said so
    auto busy = [&] {
        return fail(Error::peer(fmt::format("the listener at {} is busy with another copy", server.to_string()))
                        .retry(Retry::Again));
    };
    for (std::uint64_t k = 0; !master; ++k) {
        if (stop.stop_requested()) {
            if (busy_since) return busy();
            return fail("stopped while waiting for the server");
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
            auto h = make_header(counter, lane_id, PacketType::Hello, first ? 0 : 1);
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
        if (!sent) continue;
        const std::uint64_t window_end = now_ns() + kHelloWindow;
        while (!master) {
            std::uint64_t now = now_ns();
            if (now >= window_end) break;
            if (!wait_input(socket, window_end - now)) continue;
            std::size_t n = OST_TRY(udp_receive(socket, batch));
            for (std::size_t i = 0; i < n && !master; ++i) {
                batch.each_datagram(i, [&](std::span<std::uint8_t> d) {
                    if (master) return;
                    auto h = hello_header(d, PacketType::HelloReply);
                    if (!h || (!first && h->lane != lane_id)) return;
                    Key32 m = derive_session_master(shared, cnonce, hello_nonce(d));
                    PacketKey rk = derive_reply_key(m);
                    if (!open_hello_datagram(rk, d)) return;
                    // Sealed under this hello's own nonce: only a holder of the key can have said it.
                    if (first && read_hello_body(d).error == kListenerBusy) {
                        if (!busy_since) busy_since = now_ns();
                        return;
                    }
                    master = m;
                    reply.assign(d.begin(), d.end());
                });
            }
        }
        if (master) break;
        const std::uint64_t now = now_ns();
        if (busy_since && (now - *busy_since >= kBusyPatience || now - start > deadline_ns)) return busy();
        if (now - start > deadline_ns)
            return failf("no answer from {} over UDP. Check that UDP port {} is open on the server and that "
                         "nothing blocks UDP on the path",
                         server.to_string(), server.port());
    }

    PacketHeader rh = *parse_packet_header(reply);
    trace("hello reply ({} bytes) from {}", reply.size(), server.to_string());
    HelloBody body = read_hello_body(reply);
    std::uint64_t r = body.lanes.value_or(1);
    std::uint64_t n = r == 0 ? 1 : std::min(r, std::max<std::uint64_t>(lanes, 1));
    if (body.ids.size() > kMaxLanes) return failf("the server named more lanes than the limit of {}", kMaxLanes);
    std::uint32_t conn_lane = lane_id;
    if (first) {
        if (body.ids.size() < n) return fail("the server did not name every lane of the session");
        if (body.ids.front() != rh.lane) return fail("the server's answer names a different first lane");
        conn_lane = rh.lane;
    }
    HelloResult out{new_conn(std::move(socket), server, conn_lane, false, *master, reply.size()), {}};
    out.conn.peer_features = body.feat;
    out.outcome.ids = body.ids;
    if (body.error) out.outcome.error = clean_peer_text(*body.error);
    out.outcome.pull = body.pull;
    out.outcome.put = body.put;
    out.outcome.lanes = n;
    return out;
}

Result<Conn> connect_further_lane(const SockAddr& server, const Key32& shared, std::uint64_t mtu,
                                  std::uint32_t lane_id, std::stop_token stop) {
    LaneSocket s = OST_TRY(open_udp_socket(SockAddr::any(server.family(), 0)));
    auto r = OST_TRY(
        udp_hello(std::move(s), server, shared, mtu, 10'000'000'000, 1, false, lane_id, HelloRequest{}, std::move(stop)));
    return std::move(r.conn);
}

std::vector<std::uint8_t> build_hello_reply(PacketKey& reply_key, std::uint64_t pn, std::uint32_t lane_id,
                                            std::span<const std::uint8_t, kNonceLen> server_nonce, std::size_t size,
                                            std::uint64_t lanes, const std::vector<std::uint32_t>& ids,
                                            const HelloAnswer& answer) {
    HelloReplyFields f;
    f.lanes = lanes;
    f.ids = ids;
    f.pull = answer.pull;
    f.put = answer.put;
    f.error = answer.error;
    std::vector<std::uint8_t> d(size);
    auto h = make_header(pn, lane_id, PacketType::HelloReply, 1);
    for (;;) {
        std::string json = hello_reply_json(f);
        if (build_hello_datagram(d, h, server_nonce, json, reply_key)) return d;
        // Only a refusal text can make a reply outgrow its hello; shorten it until it fits.
        if (!f.error || f.error->empty()) return {};
        std::size_t over = json.size() + kHelloOverhead > size ? json.size() + kHelloOverhead - size : 1;
        f.error = cut_utf8(*f.error, f.error->size() > over ? f.error->size() - over : 0);
    }
}

namespace {

// A client hello that a wait took: opened under the shared key.
struct HeardHello {
    std::vector<std::uint8_t> bytes;
    SockAddr from;
    PacketKey keys;
    PacketHeader header;
};

// Waits for the next hello of the kind `expected` takes that opens under the shared key; the hellos
// of the wrong kind are counted in `passed_over`.
Result<HeardHello> next_hello(LaneSocket& socket, RecvBatch& batch, const Key32& shared, std::uint64_t start,
                              std::optional<std::uint64_t> deadline_ns, const StopTest& stop,
                              const ExpectedLanes& expected, std::uint64_t& passed_over) {
    std::optional<HeardHello> heard;
    while (!heard) {
        if (stop && stop()) return fail("stopped while waiting for the client");
        if (deadline_ns && now_ns() - start > *deadline_ns)
            return failf("no HELLO from the client in {} s", *deadline_ns / 1'000'000'000);
        if (!wait_input(socket, 200'000'000)) continue;
        std::size_t n = OST_TRY(udp_receive(socket, batch));
        for (std::size_t i = 0; i < n && !heard; ++i) {
            batch.each_datagram(i, [&](std::span<std::uint8_t> d) {
                if (heard) return;
                auto h = hello_header(d, PacketType::Hello);
                if (!h) return;
                bool lane_hello = (h->flags & 1) != 0;
                if (expected.single ? (!lane_hello || h->lane != *expected.single) : lane_hello) {
                    ++passed_over;
                    return;
                }
                PacketKey k = derive_hello_keys(shared, hello_nonce(d));
                if (!open_hello_datagram(k, d)) return;
                heard.emplace(HeardHello{std::vector<std::uint8_t>(d.begin(), d.end()), batch.meta[i].from.unmapped(),
                                         std::move(k), *h});
            });
        }
    }
    return std::move(*heard);
}

}  // namespace

Result<HelloResult> accept_udp_hello(LaneSocket socket, const Key32& shared, std::optional<std::uint64_t> deadline_ns,
                                     const StopTest& stop, std::uint64_t lane_limit, const ExpectedLanes& expected,
                                     const HelloAnswerer& answerer) {
    const std::uint64_t start = now_ns();
    RecvBatch batch = new_recv_batch(socket.recv_segments, kMaxLaneDatagram);
    std::uint64_t passed_over = 0;
    for (;;) {
        HeardHello hello = OST_TRY(next_hello(socket, batch, shared, start, deadline_ns, stop, expected, passed_over));
        trace("hello ({} bytes) from {}", hello.bytes.size(), hello.from.to_string());
        HelloBody body = read_hello_body(hello.bytes);

        HelloAnswer answer;
        if (!expected.single && (!body.want.empty() || body.to) && answerer) answer = answerer(body);
        if (answer.error) answer.error = cut_utf8(*answer.error, kMaxAnswerError);

        std::uint64_t r = body.lanes.value_or(1);
        std::uint64_t n = r == 0 ? 1 : std::min(r, std::max<std::uint64_t>(lane_limit, 1));
        std::uint32_t reply_lane = 0;
        std::vector<std::uint32_t> ids;
        std::uint64_t reply_lanes = n;
        if (expected.single) {
            reply_lane = *expected.single;
        } else {
            std::size_t m = std::min<std::size_t>(expected.session.size(), n);
            reply_lane = expected.session.front();
            ids.assign(expected.session.begin(), expected.session.begin() + static_cast<std::ptrdiff_t>(m));
            reply_lanes = m;
        }

        std::array<std::uint8_t, kNonceLen> snonce{};
        random_bytes(snonce);
        std::array<std::uint8_t, kNonceLen> cnonce{};
        std::copy_n(hello.bytes.begin() + 16, kNonceLen, cnonce.begin());
        Key32 master = derive_session_master(shared, cnonce, snonce);
        PacketKey reply_key = derive_reply_key(master);
        auto reply = build_hello_reply(reply_key, 0, reply_lane, snonce, hello.bytes.size(), reply_lanes, ids, answer);
        if (auto sent = udp_send(socket, hello.from, reply, false, 0); !sent) {
            // A reply of the hello's size that cannot leave (this side's link carries less, for one)
            // opens nothing: the client's next hello, a smaller one in time, gets its chance.
            trace("hello ({} bytes) from {} not answered: {}", hello.bytes.size(), hello.from.to_string(),
                  sent.error().chain_text());
            continue;
        }

        HelloResult out{new_conn(std::move(socket), hello.from, reply_lane, true, master, hello.bytes.size()), {}};
        out.conn.peer_features = body.feat;
        out.conn.rejected_packets = passed_over;
        out.conn.hello_reply.emplace(
            HelloReplyState{std::move(hello.keys), cnonce, hello.header.lane, std::move(reply)});
        auto& o = out.outcome;
        o.ids = ids;
        if (!expected.single) {
            o.want = body.want;
            o.to = body.to;
        }
        if (body.client && !body.client->empty() && body.client->size() <= 96 &&
            std::all_of(body.client->begin(), body.client->end(), [](char ch) { return ch >= 0x20 && ch <= 0x7E; }))
            o.client = body.client;
        o.error = answer.error;
        o.lanes = reply_lanes;
        o.max = body.max;
        o.pull = answer.pull;
        o.put = answer.put;
        return out;
    }
}

Result<Conn> accept_further_lane(LaneSocket socket, const Key32& shared, std::uint32_t lane_id,
                                 std::stop_token stop) {
    auto r = OST_TRY(accept_udp_hello(std::move(socket), shared, 15'000'000'000, [&] { return stop.stop_requested(); }, 1,
                                      ExpectedLanes::single_lane(lane_id), [](const HelloBody&) { return HelloAnswer{}; }));
    return std::move(r.conn);
}

Result<void> resend_hello_reply(Conn& c, std::span<const std::uint8_t> datagram) {
    if (!c.hello_reply) return {};
    HelloReplyState& st = *c.hello_reply;
    auto h = hello_header(datagram, PacketType::Hello);
    if (!h || h->lane != st.hello_lane_id) return {};
    // Sized apart from the accepted hello, a reply could reach the client first and give the two
    // sides different datagram sizes, and so different block sizes.
    if (datagram.size() != st.reply.size() || st.reply.empty()) return {};
    auto nonce = hello_nonce(datagram);
    if (!std::equal(nonce.begin(), nonce.end(), st.client_nonce.begin())) return {};
    std::vector<std::uint8_t> copy(datagram.begin(), datagram.end());
    if (!open_hello_datagram(st.hello_keys, copy)) return {};
    return udp_send(c.socket, c.peer, st.reply, false, 0);
}

void answer_hello_repeats(Conn& lane0, const std::function<bool()>& done) {
    // Short enough that the lanes' end is seen soon, long enough to cost nothing while they come.
    constexpr std::uint64_t kLook = 20'000'000;
    RecvBatch batch = new_recv_batch(1, kMaxLaneDatagram);
    // One datagram at a time, so that nothing after a hello is taken from the lane's loop.
    batch.buffers.resize(1);
    batch.meta.resize(1);
    batch.slots.resize(1);
    std::array<std::uint8_t, kHeaderLen> head{};
    while (!done()) {
        if (!wait_input(lane0.socket, kLook)) continue;
        const std::size_t n = peek_input(lane0.socket, head);
        if (n == 0) continue;
        if (n < kHeaderLen || (head[0] & 0x0f) != static_cast<std::uint8_t>(PacketType::Hello)) return;
        auto got = udp_receive(lane0.socket, batch);
        if (!got) return;
        for (std::size_t i = 0; i < *got; ++i)
            batch.each_datagram(i, [&](std::span<std::uint8_t> d) { (void)resend_hello_reply(lane0, d); });
    }
}

BusyAnswer::BusyAnswer(const Key32& shared, std::span<const std::uint8_t, kNonceLen> session_nonce) : shared_(shared) {
    std::copy(session_nonce.begin(), session_nonce.end(), session_nonce_.begin());
}

bool BusyAnswer::take(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port) {
    auto h = hello_header(d, PacketType::Hello);
    if (!h || (h->flags & 1) != 0) return false;
    auto nonce = hello_nonce(d);
    if (std::equal(nonce.begin(), nonce.end(), session_nonce_.begin())) return false;
    std::vector<std::uint8_t> hello(d.begin(), d.end());
    PacketKey hello_key = derive_hello_keys(shared_, nonce);
    if (!open_hello_datagram(hello_key, hello)) return true;
    // Only hellos that open count against the budget: anyone can send hellos that do not, and a
    // budget they could spend would leave every keyed client unanswered.
    const std::uint64_t now = now_ns();
    if (now - window_start_ >= 1'000'000'000) {
        window_start_ = now;
        answered_ = 0;
    }
    if (answered_ >= kAnswersPerSecond) return true;
    ++answered_;
    std::array<std::uint8_t, kNonceLen> cnonce{};
    std::copy(nonce.begin(), nonce.end(), cnonce.begin());
    std::array<std::uint8_t, kNonceLen> snonce{};
    random_bytes(snonce);
    PacketKey reply_key = derive_reply_key(derive_session_master(shared_, cnonce, snonce));
    HelloAnswer busy;
    busy.error = std::string(kListenerBusy);
    auto reply = build_hello_reply(reply_key, 0, h->lane, snonce, hello.size(), 0, {}, busy);
    if (!reply.empty()) (void)udp_send(port, from, reply, false, 0);
    trace("hello from {} answered: busy", from.to_string());
    return true;
}

}  // namespace ostrand
