#include "engine/transport/hello_accept.hpp"

#include <algorithm>
#include <array>
#include <deque>

#include "platform/random.hpp"
#include "platform/trace.hpp"

namespace ostrand {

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
                if (!open_hello_datagram(k, d)) return refuse_other_key(shared, d, *h, from, socket);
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

}  // namespace ostrand
