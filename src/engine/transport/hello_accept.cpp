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

// The same terms under a server nonce of its own: keys and a reply of their own.
HelloGrant sealed_anew(HelloGrant g, const HeardHello& hello, const Key32& shared) {
    std::array<std::uint8_t, kNonceLen> snonce{};
    random_bytes(snonce);
    g.master = derive_session_master(shared, g.cnonce, snonce);
    PacketKey reply_key = derive_reply_key(g.master);
    g.reply = build_hello_reply(reply_key, 0, g.reply_lane, snonce, hello.bytes.size(), g.lanes, g.ids, g.answer);
    return g;
}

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
    std::copy_n(hello.bytes.begin() + 16, kNonceLen, g.cnonce.begin());
    return sealed_anew(std::move(g), hello, shared);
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

// The lane opened for `peer`: the address whose reply's keys its client proved, or for a client that
// proves no further lane, the first address its hello came from.
HelloResult open_lane(LaneSocket socket, HeardHello hello, const HelloBody& body, HelloGrant g, bool first,
                      std::uint64_t passed_over, const SockAddr& peer) {
    const std::size_t size = hello.bytes.size();
    HelloResult out{new_conn(std::move(socket), peer, g.reply_lane, true, g.master, size), {}, {}};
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

// One address a hello was answered at. Anyone on the path can send a client's hello again from an
// address of its own, ahead of the client's own copy, and the hello says nothing of who sent it:
// each address gets a reply under a server nonce of its own, so a proof that opens under one's keys
// shows that the key's holder got the reply sent there, whoever sent that proof on.
struct Asker {
    SockAddr at;
    HelloGrant grant;
    EpochKeys keys;  // the client's direction: its proof opens under them
    std::uint32_t repeats = 0;
};

// A hello answered and not yet proven.
struct AskedHello {
    HeardHello hello;
    HelloBody body;
    std::vector<Asker> askers;  // the first one first
    std::uint64_t since = 0;
    std::uint64_t replied = 0;  // when a reply last left: its proof follows within a round trip

    AskedHello(HeardHello h, HelloBody b, HelloGrant g, std::uint64_t now)
        : hello(std::move(h)), body(std::move(b)), since(now), replied(now) {
        add(hello.from, std::move(g));
    }
    void add(const SockAddr& at, HelloGrant g) {
        EpochKeys keys(g.master, Direction::ClientToServer);
        askers.push_back(Asker{at, std::move(g), std::move(keys), 0});
    }
    const HelloGrant& terms() const { return askers.front().grant; }
    bool same_nonce(std::span<const std::uint8_t, kNonceLen> nonce) const {
        return std::equal(nonce.begin(), nonce.end(), terms().cnonce.begin());
    }
    // The asker whose keys `d`, a packet on the hello's lane, opens under.
    Asker* prover(const PacketHeader& h, std::span<const std::uint8_t> d) {
        if (h.lane != terms().reply_lane || terms().answer.error) return nullptr;
        for (Asker& a : askers)
            if (opens_under(a.keys, h.lane, d)) return &a;
        return nullptr;
    }
};

// Answers a repeat or a copy of an answered hello from `from`: the reply of that address, of the
// size it was built for, up to the repeat cap of that address; an address met first gets one of its
// own, up to kMaxAskers.
void answer_copy(LaneSocket& socket, const Key32& shared, AskedHello& p, std::span<const std::uint8_t> d,
                 const SockAddr& from) {
    if (d.size() != p.hello.bytes.size()) return;
    auto asker = std::find_if(p.askers.begin(), p.askers.end(), [&](const Asker& a) { return a.at == from; });
    if (asker == p.askers.end()) {
        if (p.askers.size() >= kMaxAskers) return;
    } else if (asker->repeats >= kMaxReplyRepeats) {
        return;
    }
    std::vector<std::uint8_t> copy(d.begin(), d.end());
    if (!open_hello_datagram(p.hello.keys, copy)) return;
    if (asker == p.askers.end()) {
        p.add(from, sealed_anew(p.terms(), p.hello, shared));
        asker = p.askers.end() - 1;
        trace("hello from {} is a copy of one from {}: answered under keys of its own", from.to_string(),
              p.askers.front().at.to_string());
    } else {
        ++asker->repeats;
    }
    if (udp_send(socket, from, asker->grant.reply, false, 0)) p.replied = now_ns();
}

// Room for one more pending hello: the oldest goes, unless it is younger than the shelter.
bool make_room(std::deque<AskedHello>& pending, std::uint64_t now) {
    if (pending.size() < kMaxPendingHellos) return true;
    if (now - pending.front().since < kPendingShelter) return false;
    pending.pop_front();
    return true;
}

// Confirms a proof to its lane's client, and where the proof came from when that is elsewhere: a
// client whose address changed since its hello hears it there, and the confirmation, sealed, tells
// no one but the client anything.
Result<void> confirm_proof(Conn& c, const SockAddr& from) {
    OST_TRY(send_session_proof(c));
    if (from != c.peer) (void)send_session_proof(c, from);
    return {};
}

// Waits for the first proof of any answered first hello, answering the hellos meanwhile. A hello
// whose nonce is in `seen` is not answered, nor one without a sealed time; one sealed outside the
// clock window is told how far off its clock is; each answered one is added.
class FirstHelloWait {
public:
    FirstHelloWait(LaneSocket& socket, const Key32& shared, std::uint64_t lane_limit,
                   const std::vector<std::uint32_t>& session_ids, const HelloAnswerer& answerer, SeenNonces* seen)
        : socket_(socket), shared_(shared), lane_limit_(lane_limit), session_ids_(session_ids), answerer_(answerer),
          seen_(seen) {}

    void expire(std::uint64_t now) {
        std::erase_if(pending_, [&](const AskedHello& p) { return now - p.since > kPendingLife; });
    }
    bool proven() const { return won_.has_value(); }
    // One datagram to the port; a proof that opens a session leaves the rest of the batch unread.
    void take(std::span<std::uint8_t> d, const SockAddr& from) {
        if (won_) return;
        auto h = parse_packet_header(d);
        if (!h) return;
        if (h->type != static_cast<std::uint8_t>(PacketType::Hello)) return on_proof(*h, d, from);
        if (d.size() < kHelloMinSize) return;
        if ((h->flags & 1) != 0) {
            ++passed_over_;
            return;
        }
        on_hello(*h, d, from);
    }
    // The session of the proof, once proven; the clients that lost the race are told so.
    Result<HelloResult> finish(LaneSocket socket);

private:
    struct Won {
        std::size_t pending = 0;
        std::size_t asker = 0;
        std::uint64_t number = 0;
        std::uint64_t round_trip = 0;
        SockAddr from;
    };

    // A proof: the session of the answered hello whose keys, of one of its addresses, it opens
    // under, with its client at that address, whoever sent the hello or the proof first.
    void on_proof(const PacketHeader& h, std::span<const std::uint8_t> d, const SockAddr& from) {
        for (auto p = pending_.begin(); p != pending_.end(); ++p) {
            Asker* a = p->prover(h, d);
            if (!a) continue;
            won_ = Won{static_cast<std::size_t>(p - pending_.begin()), static_cast<std::size_t>(a - p->askers.data()),
                       h.number, now_ns() - p->replied, from};
            return;
        }
    }
    void on_hello(const PacketHeader& h, std::span<std::uint8_t> d, const SockAddr& from);
    // Recorded before the reply leaves, so that no stop between the two forgets a nonce that was
    // answered; taken back when the reply cannot leave.
    bool record_and_reply(const HeardHello& hello, const HelloGrant& g, const HelloBody& body);
    void tell_losers(HelloResult& done);

    LaneSocket& socket_;
    const Key32& shared_;
    const std::uint64_t lane_limit_;
    const std::vector<std::uint32_t>& session_ids_;
    const HelloAnswerer& answerer_;
    SeenNonces* seen_;
    std::deque<AskedHello> pending_;
    bool ids_given_ = false;
    std::uint64_t passed_over_ = 0;
    std::optional<Won> won_;
};

void FirstHelloWait::on_hello(const PacketHeader& h, std::span<std::uint8_t> d, const SockAddr& from) {
    auto nonce = hello_nonce(d);
    auto same = std::find_if(pending_.begin(), pending_.end(), [&](const AskedHello& p) { return p.same_nonce(nonce); });
    if (same != pending_.end()) return answer_copy(socket_, shared_, *same, d, from);
    if (seen_ && seen_->contains(nonce)) {
        // Its busy answer was lost: busy it stays, and its client asks again afresh.
        if (seen_->repeat_busy(nonce) && send_busy_reply(shared_, d, h, from, socket_)) {
            trace("hello from {} answered busy again: its nonce was answered busy", from.to_string());
            return;
        }
        trace("hello from {} not answered: its nonce was answered before", from.to_string());
        return;
    }
    PacketKey k = derive_hello_keys(shared_, nonce);
    if (!open_hello_datagram(k, d)) return;
    HeardHello hello{std::vector<std::uint8_t>(d.begin(), d.end()), from, std::move(k), h};
    HelloBody body = read_hello_body(hello.bytes);
    if (seen_ && !seen_->covers(body.t)) {
        if (body.t) refuse_for_time(shared_, nonce, h, d.size(), *body.t, from, socket_);
        return;  // none sealed: no listener client's
    }
    // Unanswered, so not recorded: the client's next hello finds room.
    const std::uint64_t now = now_ns();
    if (!make_room(pending_, now)) {
        trace("hello from {} not answered: {} hellos wait for their proof", from.to_string(), pending_.size());
        return;
    }
    trace("hello ({} bytes) from {}", hello.bytes.size(), hello.from.to_string());
    // Each answered hello its own lane ids, so that the further lanes of a client that loses the
    // race for the session never join the winner's.
    std::vector<std::uint32_t> ids =
        ids_given_ ? random_id_block(static_cast<std::uint32_t>(session_ids_.size())) : session_ids_;
    ids_given_ = true;
    HelloGrant g = grant_hello(hello, body, shared_, lane_limit_, std::nullopt, ids, answerer_);
    if (!record_and_reply(hello, g, body)) return;
    // A refusal opens nothing and ends no other hello's wait for its proof; it waits beside them
    // only to be sent again to a client whose copy of it was lost.
    if (g.answer.error) trace("hello from {} refused: {}", from.to_string(), *g.answer.error);
    pending_.emplace_back(std::move(hello), std::move(body), std::move(g), now_ns());
}

bool FirstHelloWait::record_and_reply(const HeardHello& hello, const HelloGrant& g, const HelloBody& body) {
    if (seen_) seen_->add(g.cnonce, body.t);
    if (send_reply(socket_, hello, g)) return true;
    if (seen_) seen_->forget(g.cnonce);
    return false;
}

Result<HelloResult> FirstHelloWait::finish(LaneSocket socket) {
    AskedHello& p = pending_[won_->pending];
    Asker& a = p.askers[won_->asker];
    const SockAddr peer = a.at;
    HelloResult done = open_lane(std::move(socket), std::move(p.hello), p.body, std::move(a.grant), true,
                                 passed_over_, peer);
    done.conn.hello_reply->proof_number = won_->number;
    done.conn.hello_reply->round_trip_ns = won_->round_trip;
    done.conn.hello_reply->proven = true;
    trace("session proven by {} (its proof came from {})", peer.to_string(), won_->from.to_string());
    OST_TRY(confirm_proof(done.conn, won_->from));
    tell_losers(done);
    return done;
}

// The clients that lost the race wait for a confirmation that will not come: they hear at once that
// the listener is busy, where each asked, and ask again later with a nonce of their own. Should the
// word be lost, a repeat of the hello or the proof is told again, as a busy nonce's is.
void FirstHelloWait::tell_losers(HelloResult& done) {
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(won_->pending));
    for (const AskedHello& p : pending_) {
        const HelloGrant& g = p.terms();
        if (g.answer.error) continue;
        if (seen_) (void)seen_->add_busy(g.cnonce);
        auto word = busy_reply(shared_, g.cnonce, g.reply_lane, g.reply.size());
        for (const Asker& a : p.askers) {
            done.lost.push_back(LostRace{g.reply_lane, a.grant.master, g.cnonce, g.reply.size()});
            if (!word.empty()) (void)udp_send(done.conn.socket, a.at, word, false, 0);
        }
        trace("hello from {} lost the race for the session: told busy", p.askers.front().at.to_string());
    }
}

// The wait's end for want of a client: a stop, or its deadline.
std::optional<Error> wait_over(const StopTest& stop, std::uint64_t start, std::optional<std::uint64_t> deadline_ns) {
    if (stop && stop()) return Error::msg("stopped while waiting for the client");
    if (deadline_ns && now_ns() - start > *deadline_ns)
        return Error::msg(fmt::format("no HELLO from the client in {} s", *deadline_ns / 1'000'000'000))
            .retry(Retry::Again);
    return std::nullopt;
}

Result<HelloResult> accept_first_hello(LaneSocket socket, const Key32& shared, std::optional<std::uint64_t> deadline_ns,
                                       const StopTest& stop, std::uint64_t lane_limit,
                                       const std::vector<std::uint32_t>& session_ids, const HelloAnswerer& answerer,
                                       SeenNonces* seen) {
    const std::uint64_t start = now_ns();
    RecvBatch batch = new_recv_batch(socket.recv_segments, kMaxLaneDatagram);
    FirstHelloWait wait(socket, shared, lane_limit, session_ids, answerer, seen);
    while (!wait.proven()) {
        if (auto over = wait_over(stop, start, deadline_ns)) return std::unexpected(std::move(*over));
        wait.expire(now_ns());
        if (!wait_input(socket, 200'000'000)) continue;
        const std::size_t n = OST_TRY(udp_receive(socket, batch));
        for (std::size_t i = 0; i < n && !wait.proven(); ++i)
            batch.each_datagram(i, [&](std::span<std::uint8_t> d) { wait.take(d, batch.meta[i].from.unmapped()); });
    }
    return wait.finish(std::move(socket));
}

bool proves_lanes(const HelloBody& body) {
    return std::find(body.feat.begin(), body.feat.end(), kLaneProofFeature) != body.feat.end();
}

// A further lane's wait. Its hello is answered at each address it comes from, each under a server
// nonce of its own; of a client that proves its lanes, the lane opens on the first packet that opens
// under the keys of one, at that address, as the first lane does. Of any other client it opens at
// the first address its hello came from.
class LaneHelloWait {
public:
    LaneHelloWait(LaneSocket& socket, const Key32& shared, std::uint32_t lane_id)
        : socket_(socket), shared_(shared), lane_id_(lane_id) {}

    // One datagram to the lane's slot.
    void take(std::span<std::uint8_t> d, const SockAddr& from) {
        if (open_) return;
        auto h = hello_header(d, PacketType::Hello);
        if (!h) {
            if (asked_) on_packet(d, from);
            return;
        }
        if ((h->flags & 1) == 0 || h->lane != lane_id_) {
            ++passed_over_;
            return;
        }
        if (asked_) {
            if (asked_->same_nonce(hello_nonce(d))) answer_copy(socket_, shared_, *asked_, d, from);
            return;
        }
        PacketKey k = derive_hello_keys(shared_, hello_nonce(d));
        if (!open_hello_datagram(k, d)) return;
        HeardHello hello{std::vector<std::uint8_t>(d.begin(), d.end()), from, std::move(k), *h};
        trace("hello ({} bytes) from {}", hello.bytes.size(), hello.from.to_string());
        HelloBody body = read_hello_body(hello.bytes);
        HelloGrant g = grant_hello(hello, body, shared_, 1, lane_id_, {}, {});
        if (!send_reply(socket_, hello, g)) return;
        const bool proves = proves_lanes(body);
        asked_.emplace(std::move(hello), std::move(body), std::move(g), now_ns());
        if (!proves) open_ = Opened{0, from};
    }
    bool open() const { return open_.has_value(); }
    Result<HelloResult> finish(LaneSocket socket) {
        Asker& a = asked_->askers[open_->asker];
        HelloResult r = open_lane(std::move(socket), std::move(asked_->hello), asked_->body, std::move(a.grant), false,
                                  passed_over_, a.at);
        if (proves_lanes(asked_->body)) OST_TRY(confirm_proof(r.conn, open_->from));
        return r;
    }

private:
    struct Opened {
        std::size_t asker = 0;
        SockAddr from;
    };
    void on_packet(std::span<const std::uint8_t> d, const SockAddr& from) {
        auto h = parse_packet_header(d);
        if (!h) return;
        if (Asker* a = asked_->prover(*h, d)) {
            open_ = Opened{static_cast<std::size_t>(a - asked_->askers.data()), from};
            trace("lane {} proven by {} (its proof came from {})", lane_id_, a->at.to_string(), from.to_string());
        }
    }

    LaneSocket& socket_;
    const Key32& shared_;
    const std::uint32_t lane_id_;
    std::optional<AskedHello> asked_;
    std::optional<Opened> open_;
    std::uint64_t passed_over_ = 0;
};

Result<HelloResult> accept_lane_hello(LaneSocket socket, const Key32& shared, std::optional<std::uint64_t> deadline_ns,
                                      const StopTest& stop, std::uint32_t lane_id) {
    const std::uint64_t start = now_ns();
    RecvBatch batch = new_recv_batch(socket.recv_segments, kMaxLaneDatagram);
    LaneHelloWait wait(socket, shared, lane_id);
    while (!wait.open()) {
        if (auto over = wait_over(stop, start, deadline_ns)) return std::unexpected(std::move(*over));
        if (!wait_input(socket, 200'000'000)) continue;
        const std::size_t n = OST_TRY(udp_receive(socket, batch));
        for (std::size_t i = 0; i < n && !wait.open(); ++i)
            batch.each_datagram(i, [&](std::span<std::uint8_t> d) { wait.take(d, batch.meta[i].from.unmapped()); });
    }
    return wait.finish(std::move(socket));
}

}  // namespace

Result<HelloResult> accept_udp_hello(LaneSocket socket, const Key32& shared, std::optional<std::uint64_t> deadline_ns,
                                     const StopTest& stop, std::uint64_t lane_limit, const ExpectedLanes& expected,
                                     const HelloAnswerer& answerer, SeenNonces* seen) {
    if (expected.single) return accept_lane_hello(std::move(socket), shared, deadline_ns, stop, *expected.single);
    return accept_first_hello(std::move(socket), shared, deadline_ns, stop, lane_limit, expected.session, answerer, seen);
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
