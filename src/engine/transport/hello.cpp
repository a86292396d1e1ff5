#include "engine/transport/hello.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>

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

// A batch that takes one datagram, so that nothing after it is taken from the lane's loop.
RecvBatch single_datagram_batch() {
    RecvBatch batch = new_recv_batch(1, kMaxLaneDatagram);
    batch.buffers.resize(1);
    batch.meta.resize(1);
    batch.slots.resize(1);
    return batch;
}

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

Error listener_busy(const SockAddr& server) {
    return Error::peer(fmt::format("the listener at {} is {}", server.to_string(), kListenerBusy)).retry(Retry::Again);
}

Result<void> send_session_proof(Conn& c, const std::optional<SockAddr>& to) {
    std::vector<std::uint8_t> payload;
    write_control_payload(payload, 0, 0, {});
    OST_TRY(send_packet_to(c, to.value_or(c.peer), PacketType::Control, payload));
    return {};
}

namespace {

struct OpenedCopy {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
};

// `d` opened under `keys` on a copy, when it is a packet of the lane other than a hello.
std::optional<OpenedCopy> open_copy(EpochKeys& keys, std::uint32_t lane_id, std::span<const std::uint8_t> d) {
    auto h = parse_packet_header(d);
    if (!h || h->lane != lane_id) return std::nullopt;
    if (h->type == static_cast<std::uint8_t>(PacketType::Hello) || h->type == static_cast<std::uint8_t>(PacketType::HelloReply))
        return std::nullopt;
    std::vector<std::uint8_t> copy(d.begin(), d.end());
    auto len = keys.open(h->number, copy);
    if (!len) return std::nullopt;
    copy.erase(copy.begin(), copy.begin() + kHeaderLen);
    copy.resize(*len);
    return OpenedCopy{h->type, std::move(copy)};
}

}  // namespace

bool opens_under(EpochKeys& keys, std::uint32_t lane_id, std::span<const std::uint8_t> d) {
    return open_copy(keys, lane_id, d).has_value();
}

bool is_session_proof(EpochKeys& keys, std::uint32_t lane_id, std::span<const std::uint8_t> d) {
    auto p = open_copy(keys, lane_id, d);
    if (!p || p->type != static_cast<std::uint8_t>(PacketType::Control)) return false;
    auto c = parse_control_payload(p->payload);
    return c && c->seq == 0 && c->ack == 0 && c->message.empty();
}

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
          schedule(mtu, server),
          fields(client_hello_fields(lanes, first, request)),
          answered(request.answered) {}

    // Attempt k's datagrams; false when none went (each one too big for the path).
    Result<bool> send(std::uint64_t k) {
        if (renew_nonce) {
            // A listener answers a nonce once, busy or not: the next ask is a hello of its own.
            cnonce = fresh_nonce();
            hello_key = derive_hello_keys(shared, cnonce);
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
                batch.each_datagram(i, [&](std::span<std::uint8_t> d) { take_reply(d); });
        }
        return {};
    }

    void take_reply(std::span<std::uint8_t> d) {
        if (master) return;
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
    HelloSchedule schedule;
    ClientHelloFields fields;
    std::uint64_t counter = 0;

    std::vector<std::uint8_t> reply;
    std::optional<Key32> master;
    std::optional<std::uint64_t> busy_since;  // when a busy listener first said so
    bool renew_nonce = false;                 // set by a busy answer to this nonce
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
    if (first && !body.error)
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
            return fail(fmt::format("no HELLO from the client in {} s", *deadline_ns / 1'000'000'000), Retry::Again);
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

namespace {

// What the server grants a hello: its answer, the lanes and their ids, and the sealed reply.
struct HelloGrant {
    HelloAnswer answer;
    std::vector<std::uint32_t> ids;
    std::uint32_t reply_lane = 0;
    std::uint64_t lanes = 0;
    std::array<std::uint8_t, kNonceLen> cnonce{};
    Key32 master;
    std::vector<std::uint8_t> reply;
};

// `ids`: the session's lane ids for a first hello; none for the lane `single`.
HelloGrant grant_hello(const HeardHello& hello, const HelloBody& body, const Key32& shared, std::uint64_t lane_limit,
                       std::optional<std::uint32_t> single, const std::vector<std::uint32_t>& ids,
                       const HelloAnswerer& answerer) {
    HelloGrant g;
    if (!single && (!body.want.empty() || body.to) && answerer) g.answer = answerer(body);
    if (g.answer.error) g.answer.error = cut_utf8(*g.answer.error, kMaxAnswerError);

    std::uint64_t r = body.lanes.value_or(1);
    std::uint64_t n = r == 0 ? 1 : std::min(r, std::max<std::uint64_t>(lane_limit, 1));
    g.lanes = n;
    if (single) {
        g.reply_lane = *single;
    } else {
        std::size_t m = std::min<std::size_t>(ids.size(), n);
        g.reply_lane = ids.front();
        g.ids.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(m));
        g.lanes = m;
    }

    std::array<std::uint8_t, kNonceLen> snonce{};
    random_bytes(snonce);
    std::copy_n(hello.bytes.begin() + 16, kNonceLen, g.cnonce.begin());
    g.master = derive_session_master(shared, g.cnonce, snonce);
    PacketKey reply_key = derive_reply_key(g.master);
    g.reply = build_hello_reply(reply_key, 0, g.reply_lane, snonce, hello.bytes.size(), g.lanes, g.ids, g.answer);
    return g;
}

// Sends the reply; false when it cannot leave (this side's link carries less than the hello, for
// one), which opens nothing: the client's next hello, a smaller one in time, gets its chance.
bool send_reply(LaneSocket& socket, const HeardHello& hello, const HelloGrant& g) {
    auto sent = udp_send(socket, hello.from, g.reply, false, 0);
    if (!sent)
        trace("hello ({} bytes) from {} not answered: {}", hello.bytes.size(), hello.from.to_string(),
              sent.error().chain_text());
    return sent.has_value();
}

HelloResult open_lane(LaneSocket socket, HeardHello hello, const HelloBody& body, HelloGrant g, bool first,
                      std::uint64_t passed_over) {
    const std::size_t size = hello.bytes.size();
    HelloResult out{new_conn(std::move(socket), hello.from, g.reply_lane, true, g.master, size), {}, {}};
    out.conn.peer_features = body.feat;
    out.conn.rejected_packets = passed_over;
    out.conn.hello_reply.emplace(HelloReplyState{std::move(hello.keys), g.cnonce, hello.header.lane, std::move(g.reply)});
    auto& o = out.outcome;
    o.ids = g.ids;
    if (first) {
        o.want = body.want;
        o.to = body.to;
    }
    if (body.client && !body.client->empty() && body.client->size() <= 96 &&
        std::all_of(body.client->begin(), body.client->end(), [](char ch) { return ch >= 0x20 && ch <= 0x7E; }))
        o.client = body.client;
    o.error = g.answer.error;
    o.lanes = g.lanes;
    o.max = body.max;
    o.pull = g.answer.pull;
    o.put = g.answer.put;
    return out;
}

bool send_busy_reply(const Key32& shared, std::span<const std::uint8_t> d, const PacketHeader& h, const SockAddr& from,
                     LaneSocket& port);
std::vector<std::uint8_t> busy_reply(const Key32& shared, std::span<const std::uint8_t, kNonceLen> cnonce,
                                     std::uint32_t lane, std::size_t size);
void refuse_for_time(const Key32& shared, std::span<const std::uint8_t, kNonceLen> cnonce, const PacketHeader& h,
                     std::size_t size, std::uint64_t sealed, const SockAddr& from, LaneSocket& port);

// A first hello answered and not yet proven. Anyone on the path can send a client's hello again
// from an address of its own, before the client's own copy arrives: the hello says nothing of who
// sent it, so the reply goes to each address that asks, each with a cap of its own, and the session
// goes to the address whose proof opens under the reply's keys.
struct PendingHello {
    struct Asker {
        SockAddr from;
        std::uint32_t repeats = 0;
    };
    HeardHello hello;
    HelloBody body;
    HelloGrant grant;
    std::uint64_t since = 0;
    std::vector<Asker> askers;  // every address that sent this hello, the first one first
    std::uint64_t replied = 0;  // when its reply last left: its proof follows within a round trip
};

// Answered hellos waiting for their proof at once: enough for ten clients that come together, while
// hellos sent again (replays) hold no more than this.
constexpr std::size_t kMaxPendingHellos = 16;
// A client repeats an unanswered hello about three times a second until its deadline: eight
// repeats from one address cover a lost reply or two, and an address of its own (a relay's, say)
// spends only its own.
constexpr std::uint32_t kMaxReplyRepeats = 8;
// The addresses one hello is answered at: more than a client and the relays on its path use.
constexpr std::size_t kMaxAskers = 16;
constexpr std::uint64_t kPendingLife = 10'000'000'000;
// A newcomer never pushes out a pending hello younger than this: its client's proof follows the
// reply within a round trip, and a second covers the slowest paths a client sees.
constexpr std::uint64_t kPendingShelter = 1'000'000'000;

// Answers a repeat of a pending hello from `from`: the same reply, of the size it was built for,
// up to the repeat cap of that address.
void answer_repeat(LaneSocket& socket, PendingHello& p, std::span<const std::uint8_t> d, const SockAddr& from) {
    if (d.size() != p.grant.reply.size()) return;
    auto asker = std::find_if(p.askers.begin(), p.askers.end(), [&](const auto& a) { return a.from == from; });
    if (asker == p.askers.end()) {
        if (p.askers.size() >= kMaxAskers) return;
    } else if (asker->repeats >= kMaxReplyRepeats) {
        return;
    }
    std::vector<std::uint8_t> copy(d.begin(), d.end());
    if (!open_hello_datagram(p.hello.keys, copy)) return;
    if (asker == p.askers.end()) asker = p.askers.insert(p.askers.end(), PendingHello::Asker{from, 0});
    else ++asker->repeats;
    if (udp_send(socket, from, p.grant.reply, false, 0)) p.replied = now_ns();
}

// Room for one more pending hello: the oldest goes, unless it is younger than the shelter.
bool make_room(std::deque<PendingHello>& pending, std::uint64_t now) {
    if (pending.size() < kMaxPendingHellos) return true;
    if (now - pending.front().since < kPendingShelter) return false;
    pending.pop_front();
    return true;
}

Result<HelloResult> accept_first_hello(LaneSocket socket, const Key32& shared, std::optional<std::uint64_t> deadline_ns,
                                       const StopTest& stop, std::uint64_t lane_limit,
                                       const std::vector<std::uint32_t>& session_ids, const HelloAnswerer& answerer,
                                       SeenNonces* seen) {
    const std::uint64_t start = now_ns();
    RecvBatch batch = new_recv_batch(socket.recv_segments, kMaxLaneDatagram);
    std::uint64_t passed_over = 0;
    std::deque<PendingHello> pending;
    bool ids_given = false;
    std::optional<HelloResult> done;
    std::size_t winner = 0;
    while (!done) {
        if (stop && stop()) return fail("stopped while waiting for the client");
        const std::uint64_t now = now_ns();
        if (deadline_ns && now - start > *deadline_ns)
            return fail(fmt::format("no HELLO from the client in {} s", *deadline_ns / 1'000'000'000), Retry::Again);
        std::erase_if(pending, [&](const PendingHello& p) { return now - p.since > kPendingLife; });
        if (!wait_input(socket, 200'000'000)) continue;
        const std::size_t n = OST_TRY(udp_receive(socket, batch));
        for (std::size_t i = 0; i < n && !done; ++i) {
            batch.each_datagram(i, [&](std::span<std::uint8_t> d) {
                if (done) return;
                auto h = parse_packet_header(d);
                if (!h) return;
                const SockAddr from = batch.meta[i].from.unmapped();
                if (h->type != static_cast<std::uint8_t>(PacketType::Hello)) {
                    // A proof: the session of the answered hello whose keys it opens under, with
                    // its client where the proof came from, whoever sent the hello first.
                    for (auto p = pending.begin(); p != pending.end(); ++p) {
                        if (p->grant.reply_lane != h->lane || p->grant.answer.error) continue;
                        EpochKeys keys(p->grant.master, Direction::ClientToServer);
                        if (!opens_under(keys, h->lane, d)) continue;
                        p->hello.from = from;
                        winner = static_cast<std::size_t>(p - pending.begin());
                        const std::uint64_t round_trip = now_ns() - p->replied;
                        done = open_lane(std::move(socket), std::move(p->hello), p->body, std::move(p->grant), true,
                                         passed_over);
                        done->conn.hello_reply->proof_number = h->number;
                        done->conn.hello_reply->round_trip_ns = round_trip;
                        return;
                    }
                    return;
                }
                if (d.size() < kHelloMinSize) return;
                if ((h->flags & 1) != 0) {
                    ++passed_over;
                    return;
                }
                auto nonce = hello_nonce(d);
                auto same = std::find_if(pending.begin(), pending.end(), [&](const PendingHello& p) {
                    return std::equal(nonce.begin(), nonce.end(), p.grant.cnonce.begin());
                });
                if (same != pending.end()) return answer_repeat(socket, *same, d, from);
                if (seen && seen->contains(nonce)) {
                    // Its busy answer was lost: busy it stays, and its client asks again afresh.
                    if (seen->repeat_busy(nonce) && send_busy_reply(shared, d, *h, from, socket)) {
                        trace("hello from {} answered busy again: its nonce was answered busy", from.to_string());
                        return;
                    }
                    trace("hello from {} not answered: its nonce was answered before", from.to_string());
                    return;
                }
                PacketKey k = derive_hello_keys(shared, nonce);
                if (!open_hello_datagram(k, d)) return;
                HeardHello hello{std::vector<std::uint8_t>(d.begin(), d.end()), from, std::move(k), *h};
                HelloBody body = read_hello_body(hello.bytes);
                if (seen && !seen->covers(body.t)) {
                    if (!body.t) return;  // no listener client's
                    refuse_for_time(shared, nonce, *h, d.size(), *body.t, from, socket);
                    return;
                }
                // Unanswered, so not recorded: the client's next hello finds room.
                if (!make_room(pending, now_ns())) {
                    trace("hello from {} not answered: {} hellos wait for their proof", from.to_string(), pending.size());
                    return;
                }
                trace("hello ({} bytes) from {}", hello.bytes.size(), hello.from.to_string());
                // Each answered hello its own lane ids, so that the further lanes of a client that
                // loses the race for the session never join the winner's.
                std::vector<std::uint32_t> ids =
                    ids_given ? random_id_block(static_cast<std::uint32_t>(session_ids.size())) : session_ids;
                ids_given = true;
                HelloGrant g = grant_hello(hello, body, shared, lane_limit, std::nullopt, ids, answerer);
                // Recorded before the reply leaves, so that no stop between the two forgets a nonce
                // that was answered; taken back when the reply cannot leave.
                if (seen) seen->add(nonce, body.t);
                if (!send_reply(socket, hello, g)) {
                    if (seen) seen->forget(nonce);
                    return;
                }
                // A refusal opens nothing and ends no other hello's wait for its proof; it waits
                // beside them only to be sent again to a client whose copy of it was lost.
                if (g.answer.error) trace("hello from {} refused: {}", from.to_string(), *g.answer.error);
                const std::uint64_t at = now_ns();
                pending.push_back(PendingHello{std::move(hello), std::move(body), std::move(g), at, {{from, 0}}, at});
            });
        }
    }
    done->conn.hello_reply->proven = true;
    trace("session proven by {}", done->conn.peer.to_string());
    OST_TRY(send_session_proof(done->conn));
    // The clients that lost the race wait for a confirmation that will not come: they hear at once
    // that the listener is busy, where each asked, and ask again later with a nonce of their own.
    // Should the word be lost, a repeat of the hello or the proof is told again, as a busy nonce's is.
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(winner));
    for (const PendingHello& p : pending) {
        if (p.grant.answer.error) continue;
        if (seen) (void)seen->add_busy(p.grant.cnonce);
        done->lost.push_back(LostRace{p.grant.reply_lane, p.grant.master, p.grant.cnonce, p.grant.reply.size()});
        auto word = busy_reply(shared, p.grant.cnonce, p.grant.reply_lane, p.grant.reply.size());
        if (word.empty()) continue;
        for (const auto& asker : p.askers) (void)udp_send(done->conn.socket, asker.from, word, false, 0);
        trace("hello from {} lost the race for the session: told busy", p.askers.front().from.to_string());
    }
    return std::move(*done);
}

}  // namespace

Result<HelloResult> accept_udp_hello(LaneSocket socket, const Key32& shared, std::optional<std::uint64_t> deadline_ns,
                                     const StopTest& stop, std::uint64_t lane_limit, const ExpectedLanes& expected,
                                     const HelloAnswerer& answerer, SeenNonces* seen) {
    if (!expected.single)
        return accept_first_hello(std::move(socket), shared, deadline_ns, stop, lane_limit, expected.session, answerer,
                                  seen);
    const std::uint64_t start = now_ns();
    RecvBatch batch = new_recv_batch(socket.recv_segments, kMaxLaneDatagram);
    std::uint64_t passed_over = 0;
    for (;;) {
        HeardHello hello = OST_TRY(next_hello(socket, batch, shared, start, deadline_ns, stop, expected, passed_over));
        trace("hello ({} bytes) from {}", hello.bytes.size(), hello.from.to_string());
        HelloBody body = read_hello_body(hello.bytes);
        HelloGrant g = grant_hello(hello, body, shared, lane_limit, expected.single, {}, answerer);
        if (!send_reply(socket, hello, g)) continue;
        return open_lane(std::move(socket), std::move(hello), body, std::move(g), false, passed_over);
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

ProvenSilence::ProvenSilence(const Conn& lane0) : last_(now_ns()) {
    if (!lane0.hello_reply) return;
    limit_ = std::max(kProvenSilenceFloor, 2 * lane0.hello_reply->round_trip_ns);
    newest_proof_ = lane0.hello_reply->proof_number;
}

void ProvenSilence::heard() { last_ = now_ns(); }

bool ProvenSilence::new_proof(std::uint64_t number) {
    if (number <= newest_proof_) return false;
    newest_proof_ = number;
    heard();
    return true;
}

bool ProvenSilence::over() const { return now_ns() - last_ > limit_; }

Error ProvenSilence::gone() const {
    return Error::msg(fmt::format("the client sent nothing for {:.1f} s after its proof",
                                  static_cast<double>(limit_) / 1e9))
        .retry(Retry::Again);
}

LaneZeroWait answer_hello_repeats(Conn& lane0, const std::function<bool()>& done, ProvenSilence* silence) {
    // Short enough that the lanes' end is seen soon, long enough to cost nothing while they come.
    constexpr std::uint64_t kLook = 20'000'000;
    RecvBatch batch = single_datagram_batch();
    std::vector<std::uint8_t> peeked(kMaxLaneDatagram);
    const bool proven = lane0.hello_reply && lane0.hello_reply->proven;
    while (!done()) {
        if (silence && silence->over()) return LaneZeroWait::Silent;
        if (!wait_input(lane0.socket, kLook)) continue;
        const std::size_t n = peek_input(lane0.socket, peeked);
        if (n == 0) continue;
        const auto d = std::span<const std::uint8_t>(peeked).first(n);
        const bool hello = n >= kHeaderLen && (d[0] & 0x0f) == static_cast<std::uint8_t>(PacketType::Hello);
        // Of a proven session only its client's word ends the wait: anyone can send a datagram.
        const bool opens = !hello && proven && opens_under(lane0.recv_keys, lane0.lane_id, d);
        const bool proof = opens && is_session_proof(lane0.recv_keys, lane0.lane_id, d);
        if (!hello && !proof && (opens || !proven)) return LaneZeroWait::Word;
        auto got = udp_receive(lane0.socket, batch);
        if (!got) return LaneZeroWait::Word;
        if (proof) {
            if (silence) (void)silence->new_proof(parse_packet_header(d)->number);
            // Confirmed where this proof came from: a copy sent ahead from elsewhere may have opened
            // the session, and the confirmation, sealed, tells no one but the client anything.
            if (*got != 0) (void)send_session_proof(lane0, batch.meta[0].from.unmapped());
            continue;
        }
        if (!hello) continue;
        for (std::size_t i = 0; i < *got; ++i)
            batch.each_datagram(i, [&](std::span<std::uint8_t> h) { (void)resend_hello_reply(lane0, h); });
    }
    return LaneZeroWait::Done;
}

namespace {

// A refusal that opens no session, in a reply of `size` bytes sealed under the client nonce of the
// hello it answers; empty when it cannot be built. Word that the listener is busy names no lane; any
// other names the hello's own, as a session's refusal does.
std::vector<std::uint8_t> refusal_reply(const Key32& shared, std::span<const std::uint8_t, kNonceLen> cnonce,
                                        std::uint32_t lane, std::size_t size, std::string_view why) {
    std::array<std::uint8_t, kNonceLen> snonce{};
    random_bytes(snonce);
    PacketKey reply_key = derive_reply_key(derive_session_master(shared, cnonce, snonce));
    HelloAnswer refusal;
    refusal.error = std::string(why);
    if (why == kListenerBusy) return build_hello_reply(reply_key, 0, lane, snonce, size, 0, {}, refusal);
    return build_hello_reply(reply_key, 0, lane, snonce, size, 1, {lane}, refusal);
}

std::vector<std::uint8_t> busy_reply(const Key32& shared, std::span<const std::uint8_t, kNonceLen> cnonce,
                                     std::uint32_t lane, std::size_t size) {
    return refusal_reply(shared, cnonce, lane, size, kListenerBusy);
}

// Tells the sender of a first hello sealed outside the clock window how far its clock is off. Not
// recorded and holding no place among the hellos that wait for their proof, it is answered so
// whenever it comes: a capture sent again learns nothing from that, and a client whose answer was
// lost hears it again.
void refuse_for_time(const Key32& shared, std::span<const std::uint8_t, kNonceLen> cnonce, const PacketHeader& h,
                     std::size_t size, std::uint64_t sealed, const SockAddr& from, LaneSocket& port) {
    const std::string why = SeenNonces::clock_refusal(sealed);
    auto reply = refusal_reply(shared, cnonce, h.lane, size, why);
    if (reply.empty() || !udp_send(port, from, reply, false, 0)) return;
    trace("hello from {} refused: {}", from.to_string(), why);
}

// Tells the sender of first hello `d` that the listener is busy, in a reply of its size sealed under
// its own nonce; false when it does not open under the shared key or the reply could not be sent.
bool send_busy_reply(const Key32& shared, std::span<const std::uint8_t> d, const PacketHeader& h, const SockAddr& from,
                     LaneSocket& port) {
    auto nonce = hello_nonce(d);
    std::vector<std::uint8_t> hello(d.begin(), d.end());
    PacketKey hello_key = derive_hello_keys(shared, nonce);
    if (!open_hello_datagram(hello_key, hello)) return false;
    auto reply = busy_reply(shared, nonce, h.lane, hello.size());
    // An answer that never left (too big for the path) answered nothing.
    return !reply.empty() && udp_send(port, from, reply, false, 0).has_value();
}

}  // namespace

BusyAnswer::BusyAnswer(const Key32& shared, std::span<const std::uint8_t, kNonceLen> session_nonce,
                       std::shared_ptr<SeenNonces> seen, std::shared_ptr<SessionTail> tail,
                       const std::vector<LostRace>& lost)
    : shared_(shared), seen_(std::move(seen)), tail_(std::move(tail)) {
    std::copy(session_nonce.begin(), session_nonce.end(), session_nonce_.begin());
    lost_.reserve(lost.size());
    for (const LostRace& r : lost) lost_.push_back(Lost{r, EpochKeys(r.master, Direction::ClientToServer), 0});
}

bool BusyAnswer::others(std::span<const std::uint8_t> d) const {
    // A proof is a bare control packet: no other packet has its size.
    if (d.size() == kControlOverhead && !lost_.empty()) {
        auto h = parse_packet_header(d);
        return h && h->type == static_cast<std::uint8_t>(PacketType::Control) &&
               std::any_of(lost_.begin(), lost_.end(), [&](const Lost& l) { return l.race.lane == h->lane; });
    }
    auto h = hello_header(d, PacketType::Hello);
    if (!h || (h->flags & 1) != 0) return false;
    auto nonce = hello_nonce(d);
    return !std::equal(nonce.begin(), nonce.end(), session_nonce_.begin());
}

bool BusyAnswer::within_budget() {
    const std::uint64_t now = now_ns();
    if (now - window_start_ >= 1'000'000'000) {
        window_start_ = now;
        answered_ = 0;
    }
    if (answered_ >= kAnswersPerSecond) return false;
    ++answered_;
    return true;
}

void BusyAnswer::judge_proof(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port) {
    auto h = parse_packet_header(d);
    if (!h) return;
    for (Lost& l : lost_) {
        if (l.race.lane != h->lane || l.told >= kLostRepeats) continue;
        // Only a proof that opens counts: anyone can send a packet that names the lane.
        if (!is_session_proof(l.keys, l.race.lane, d) || !within_budget()) return;
        ++l.told;
        auto word = busy_reply(shared_, l.race.cnonce, l.race.lane, l.race.reply_size);
        if (word.empty() || !udp_send(port, from, word, false, 0)) return;
        trace("proof from {} answered busy again: it lost the race for the session", from.to_string());
        return;
    }
}

void BusyAnswer::judge(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port) {
    if (d.size() == kControlOverhead) return judge_proof(d, from, port);
    auto h = hello_header(d, PacketType::Hello);
    if (!h) return;
    auto nonce = hello_nonce(d);
    // A nonce answered busy before may be answered so again: the answer was lost.
    const bool repeat = seen_ && seen_->contains(nonce);
    if (repeat && !seen_->repeat_busy(nonce)) return;
    std::vector<std::uint8_t> hello(d.begin(), d.end());
    PacketKey hello_key = derive_hello_keys(shared_, nonce);
    if (!open_hello_datagram(hello_key, hello)) return;
    const std::optional<std::uint64_t> sealed = read_hello_body(hello).t;
    const bool in_window = !seen_ || SeenNonces::covers(sealed);
    if (!in_window && !sealed) return;
    if (in_window && !repeat && tail_ && tail_->lingering.load(std::memory_order_acquire)) {
        tail_->newcomer.store(true, std::memory_order_release);
        trace("hello from {} ends the last session's linger", from.to_string());
        return;
    }
    // Only hellos that open count against the budget: anyone can send hellos that do not, and a
    // budget they could spend would leave every keyed client unanswered.
    if (!within_budget()) return;
    // Busy or not, a client whose clock is off must mend it first: it hears so now.
    if (!in_window) return refuse_for_time(shared_, nonce, *h, hello.size(), *sealed, from, port);
    // Answered, as any hello: sent again later (a capture while busy), it gets no session. Recorded
    // before the answer leaves, and taken back when it cannot.
    const bool record = seen_ && !repeat;
    if (record) seen_->add_busy(nonce, sealed);
    if (!send_busy_reply(shared_, d, *h, from, port)) {
        if (record) seen_->forget(nonce);
        return;
    }
    trace("hello from {} answered: busy", from.to_string());
}

bool BusyAnswer::take(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port) {
    if (!others(d)) return false;
    judge(d, from, port);
    return true;
}

}  // namespace ostrand
