#include "engine/transport/accept_core.hpp"

#include <algorithm>
#include <deque>

#include "engine/transport/hello_rule.hpp"
#include "platform/time_units.hpp"
#include "platform/trace.hpp"
#include "proto/crypto.hpp"

namespace ostrand {

namespace {

// Answered hellos waiting for their proof at once: enough for ten clients that come together, while
// hellos sent again (replays) hold no more than this.
constexpr std::size_t kMaxPendingHellos = 16;
// A client repeats an unanswered hello about three times a second until its deadline: eight
// repeats from one address cover a lost reply or two, and an address of its own (a relay's, say)
// spends only its own.
constexpr std::uint32_t kMaxReplyRepeats = 8;
// The addresses one hello's answers are held for: more than a client and the relays on its path
// use. Beyond them the oldest gives way, so copies from many addresses crowd out no client.
constexpr std::size_t kMaxAskers = 16;
// The addresses that gave way whose proof is still looked for, their keys derived afresh.
constexpr std::size_t kMaxGivenWay = 256;
// A pending hello whose proof has not come in this long is given up: its client has long since
// sent a new one or given up itself.
constexpr Duration kPendingLife = 10 * kSec;
// A newcomer never pushes out a pending hello younger than this: its client's proof follows the
// reply within a round trip, and a second covers the slowest paths a client sees.
constexpr Duration kPendingShelter = kSec;

using Nonce = std::array<std::uint8_t, kNonceLen>;

// A client hello taken: opened under the shared key.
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
    Nonce cnonce{};
    Key32 master;
    std::vector<std::uint8_t> reply;
};

// The server nonce of one asker: drawn from the hello's own secret and the asker's address, so that
// an asker that gave way to later ones can be met again, its keys derived anew, with nothing kept.
Nonce asker_nonce(const Key32& secret, const SockAddr& at) {
    Nonce n{};
    const std::string where = at.unmapped().to_string();
    hkdf_expand(secret.span(), {as_bytes("ostrand asker"), as_bytes(where)}, n);
    return n;
}

// The same terms under the server nonce `snonce`: keys and a reply of their own.
HelloGrant sealed_anew(HelloGrant g, const HeardHello& hello, const Key32& shared, const Nonce& snonce) {
    g.master = derive_session_master(shared, g.cnonce, snonce);
    PacketKey reply_key = derive_reply_key(g.master);
    g.reply = build_hello_reply(reply_key, 0, g.reply_lane, snonce, hello.bytes.size(), g.lanes, g.ids, g.answer);
    return g;
}

// `ids`: the session's lane ids for a first hello; none for the lane `single`.
HelloGrant grant_hello(const HeardHello& hello, const HelloBody& body, const Key32& shared, std::uint64_t lane_limit,
                       std::optional<std::uint32_t> single, const std::vector<std::uint32_t>& ids,
                       const HelloAnswerer& answerer, const Nonce& snonce) {
    HelloGrant g;
    if (!single && (!body.want.empty() || body.to) && answerer) g.answer = answerer(body);
    if (g.answer.error) g.answer.error = cut_utf8(*g.answer.error, kMaxAnswerError);
    const std::uint64_t r = body.lanes.value_or(1);
    g.lanes = r == 0 ? 1 : std::min(r, std::max<std::uint64_t>(lane_limit, 1));
    if (single) {
        g.reply_lane = *single;
    } else {
        const std::size_t m = std::min<std::size_t>(ids.size(), g.lanes);
        g.reply_lane = ids.front();
        g.ids.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(m));
        g.lanes = m;
    }
    std::copy_n(hello.bytes.begin() + 16, kNonceLen, g.cnonce.begin());
    return sealed_anew(std::move(g), hello, shared, snonce);
}

// The lane opened for `peer`: the address whose reply's keys its client proved, or for a client that
// proves no further lane, the first address its hello came from.
HelloResult open_lane(LaneSocket socket, HeardHello hello, const HelloBody& body, HelloGrant g, bool first,
                      std::uint64_t passed_over, const SockAddr& peer) {
    const std::size_t size = hello.bytes.size();
    HelloResult out{new_conn(std::move(socket), peer, g.reply_lane, true, g.master, size), {}, {}};
    out.conn.peer_features = body.feat;
    out.conn.rejected_packets = passed_over;
    out.conn.hello_reply.emplace(
        HelloReplyState{std::move(hello.keys), g.cnonce, hello.header.lane, std::move(g.reply)});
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

bool proves_lanes(const HelloBody& body) {
    return std::find(body.feat.begin(), body.feat.end(), kLaneProofFeature) != body.feat.end();
}

// One address a hello was answered at, with a reply under a server nonce of its own: a proof that
// opens under its keys shows that the key's holder got the reply sent there.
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
    HelloGrant first;  // the terms every asker's reply carries
    Key32 secret;      // each asker's server nonce is drawn from it (asker_nonce)
    std::vector<Asker> askers;  // the oldest first
    std::deque<SockAddr> given_way;  // askers pushed out by later ones, the oldest first
    MonoTime since{};
    MonoTime replied{};  // when a reply last left: its proof follows within a round trip

    AskedHello(HeardHello h, HelloBody b, HelloGrant g, const Key32& s, MonoTime now)
        : hello(std::move(h)), body(std::move(b)), first(g), secret(s), since(now), replied(now) {
        add(hello.from, std::move(g));
    }
    // A new asker: beyond kMaxAskers the oldest gives way, its address kept to meet its proof.
    Asker& add(const SockAddr& at, HelloGrant g) {
        if (askers.size() >= kMaxAskers) {
            given_way.push_back(askers.front().at);
            if (given_way.size() > kMaxGivenWay) given_way.pop_front();
            askers.erase(askers.begin());
        }
        EpochKeys keys(g.master, Direction::ClientToServer);
        askers.push_back(Asker{at, std::move(g), std::move(keys), 0});
        return askers.back();
    }
    Asker& add_anew(const SockAddr& at, const Key32& shared) {
        std::erase(given_way, at);
        return add(at, sealed_anew(first, hello, shared, asker_nonce(secret, at)));
    }
    const HelloGrant& terms() const { return first; }
    bool same_nonce(std::span<const std::uint8_t, kNonceLen> nonce) const {
        return std::equal(nonce.begin(), nonce.end(), terms().cnonce.begin());
    }
    // The asker whose keys `d`, a packet on the hello's lane from `from`, opens under: one held, or
    // at `from` one that gave way, met again.
    Asker* prover(const PacketHeader& h, std::span<const std::uint8_t> d, const SockAddr& from, const Key32& shared) {
        if (h.lane != terms().reply_lane || terms().answer.error) return nullptr;
        for (Asker& a : askers)
            if (opens_under(a.keys, h.lane, d)) return &a;
        if (d.size() != kControlOverhead || std::find(given_way.begin(), given_way.end(), from) == given_way.end())
            return nullptr;
        EpochKeys keys(derive_session_master(shared, first.cnonce, asker_nonce(secret, from)),
                       Direction::ClientToServer);
        if (!opens_under(keys, h.lane, d)) return nullptr;
        return &add_anew(from, shared);
    }
};

}  // namespace

struct AcceptCore::State {
    struct Won {
        std::size_t pending = 0;
        std::size_t asker = 0;
        std::uint64_t number = 0;
        Duration round_trip{};
        std::optional<SockAddr> from;  // none: opened without a proof
    };
    // A client that lost the race for the session a busy core stands for.
    struct Lost {
        LostRace race;
        EpochKeys keys;  // its direction from the client: its proof opens under them
        std::uint32_t told = 0;
    };
    // A first hello the rule took: opened under the shared key.
    struct Taken {
        HeardHello hello;
        HelloBody body;
    };

    Config cfg;
    std::deque<AskedHello> pending;
    std::vector<Outgoing> sends;
    std::vector<AcceptNote> notes;
    std::optional<Won> won;
    std::uint64_t passed_over = 0;
    bool ids_given = false;
    std::vector<Lost> lost;
    // A busy core's words: a client repeats its hello about three times a second, and this serves a
    // few at once, while a reply costs more than the hello and goes where the hello says.
    UnsealedBudget busy_budget;

    bool first() const { return !cfg.expected.single; }
    bool busy() const { return cfg.busy.has_value(); }
    // A block of `n` lane ids of its own for a session after the first.
    std::vector<std::uint32_t> drawn_id_block(std::uint32_t n) const {
        std::array<std::uint8_t, 4> r{};
        cfg.random(r);
        return id_block_from(load_be32(r.data()), n);
    }
    void note(AcceptRefusal kind, const SockAddr& from) { notes.push_back(AcceptNote{kind, from}); }
    void send(const SockAddr& to, std::vector<std::uint8_t> bytes, std::optional<Nonce> grants = std::nullopt) {
        if (!bytes.empty()) sends.push_back(Outgoing{to, std::move(bytes), grants, std::nullopt});
    }
    // The proof's confirmation to `to`: a bare control packet under the lane's keys.
    void confirm(Conn& c, const SockAddr& to);
    // True when a word may go now: always for an idle core, within its budget for a busy one.
    bool may_tell(const SockAddr& from, MonoTime now) {
        if (!busy() || busy_budget.spend(now)) return true;
        note(AcceptRefusal::OverBudget, from);
        return false;
    }

    void on_proof(const PacketHeader& h, std::span<const std::uint8_t> d, const SockAddr& from, MonoTime now);
    void on_hello(const PacketHeader& h, std::span<const std::uint8_t> d, const SockAddr& from, AcceptTime now);
    std::optional<Taken> take_first(const PacketHeader& h, std::span<const std::uint8_t> d, const SockAddr& from,
                                    AcceptTime now);
    void tell(FirstHello verdict, const PacketHeader& h, std::span<const std::uint8_t> d, const SockAddr& from,
              AcceptTime now, std::optional<std::uint64_t> sealed);
    void grant(Taken t, AcceptTime now);
    void answer_copy(AskedHello& p, std::span<const std::uint8_t> d, const SockAddr& from, MonoTime now);
    bool make_room(MonoTime now);
    void tell_losers(HelloResult& done);
    void on_busy(const PacketHeader& h, std::span<const std::uint8_t> d, const SockAddr& from, AcceptTime now,
                 const SessionView& session);
    void on_lost_proof(const PacketHeader& h, std::span<const std::uint8_t> d, const SockAddr& from,
                       MonoTime now);
};

AcceptCore::AcceptCore(Config config) : st_(std::make_unique<State>()) {
    st_->cfg = std::move(config);
    if (!st_->cfg.busy) return;
    for (const LostRace& r : st_->cfg.busy->lost)
        st_->lost.push_back(State::Lost{r, EpochKeys(r.master, Direction::ClientToServer), 0});
}
AcceptCore::~AcceptCore() = default;

void AcceptCore::on_datagram(std::span<const std::uint8_t> d, const SockAddr& from, AcceptTime now,
                             const SessionView& session) {
    State& s = *st_;
    if (s.won) return;
    auto h = parse_packet_header(d);
    if (!h) return;
    if (s.busy()) return s.on_busy(*h, d, from, now, session);
    if (h->type != static_cast<std::uint8_t>(PacketType::Hello)) return s.on_proof(*h, d, from, now.mono);
    if (d.size() < kHelloMinSize) return;
    const bool lane_hello = (h->flags & 1) != 0;
    const auto& single = s.cfg.expected.single;
    if (single ? (!lane_hello || h->lane != *single) : lane_hello) {
        ++s.passed_over;
        return;
    }
    s.on_hello(*h, d, from, now);
}

// A proof: the lane of the answered hello whose keys, of one of its addresses, it opens under, with
// its client at that address, whoever sent the hello or the proof first.
void AcceptCore::State::on_proof(const PacketHeader& h, std::span<const std::uint8_t> d, const SockAddr& from,
                                 MonoTime now) {
    for (auto p = pending.begin(); p != pending.end(); ++p) {
        Asker* a = p->prover(h, d, from, cfg.shared);
        if (!a) continue;
        won = Won{static_cast<std::size_t>(p - pending.begin()), static_cast<std::size_t>(a - p->askers.data()),
                  h.number, now - std::min(now, p->replied), from};
        trace("lane {} proven by {} (its proof came from {})", h.lane, a->at.to_string(), from.to_string());
        return;
    }
}

void AcceptCore::State::on_hello(const PacketHeader& h, std::span<const std::uint8_t> d, const SockAddr& from,
                                 AcceptTime now) {
    auto nonce = hello_nonce(d);
    auto same = std::find_if(pending.begin(), pending.end(), [&](const AskedHello& p) { return p.same_nonce(nonce); });
    if (same != pending.end()) return answer_copy(*same, d, from, now.mono);
    // A further lane takes one hello: another nonce on its lane is no client's of this session.
    if (!first() && !pending.empty()) return;
    auto taken = take_first(h, d, from, now);
    if (!taken) return;
    // Unanswered, so not recorded: the client's next hello finds room.
    if (!make_room(now.mono)) return note(AcceptRefusal::Full, from);
    grant(std::move(*taken), now);
}

// A hello not met before, through the one rule (hello_rule): the hello when it is fresh, else none,
// with the word its verdict calls for. A further lane's hello names no key id and holds no clock.
std::optional<AcceptCore::State::Taken> AcceptCore::State::take_first(const PacketHeader& h,
                                                                      std::span<const std::uint8_t> d,
                                                                      const SockAddr& from, AcceptTime now) {
    auto nonce = hello_nonce(d);
    std::optional<Taken> t;
    const HelloOpener open = [&]() -> std::optional<std::optional<std::uint64_t>> {
        t.emplace(Taken{HeardHello{std::vector<std::uint8_t>(d.begin(), d.end()), from,
                                   derive_hello_keys(cfg.shared, nonce), h},
                        {}});
        if (!open_hello_datagram(t->hello.keys, t->hello.bytes)) return std::nullopt;
        t->body = read_hello_body(t->hello.bytes);
        return t->body.t;
    };
    SeenNonces* seen = first() ? cfg.seen : nullptr;
    // Junk past the budget of words costs no key id.
    const std::optional<std::uint32_t> key_id =
        first() && other_key_word_room(now.mono) ? std::optional(h.lane) : std::nullopt;
    std::optional<std::uint64_t> sealed;
    const FirstHello verdict =
        judge_first_hello({cfg.shared, seen, seen != nullptr}, nonce, key_id, open, now.unix_s, &sealed);
    if (verdict == FirstHello::Fresh) return t;
    tell(verdict, h, d, from, now, sealed);
    return std::nullopt;
}

// The word to a hello the rule did not take: a replay is told nothing (unless its word was busy,
// and lost), another key's is told so within the process's budget, a clock out of the window how
// far off it is.
void AcceptCore::State::tell(FirstHello verdict, const PacketHeader& h, std::span<const std::uint8_t> d,
                             const SockAddr& from, AcceptTime now, std::optional<std::uint64_t> sealed) {
    auto nonce = hello_nonce(d);
    switch (verdict) {
        case FirstHello::Fresh:
        case FirstHello::Damaged: return;
        case FirstHello::Replayed: return note(AcceptRefusal::Replayed, from);
        case FirstHello::Untimed: return note(AcceptRefusal::Untimed, from);
        case FirstHello::BusyAgain:
            // Its busy answer was lost: busy it stays, and its client asks again afresh.
            if (!may_tell(from, now.mono)) return;
            note(AcceptRefusal::BusyAgain, from);
            return send(from, busy_reply(cfg.shared, nonce, h.lane, d.size(), cfg.random));
        case FirstHello::OtherKey:
            if (!spend_other_key_word(now.mono)) return;
            note(AcceptRefusal::OtherKey, from);
            return send(from, other_key_refusal(h.lane, nonce));
        case FirstHello::ClockOff:
            if (!may_tell(from, now.mono)) return;
            note(AcceptRefusal::ClockOff, from);
            return send(from, clock_refusal_reply(cfg.shared, nonce, h.lane, d.size(), *sealed, now.unix_s, cfg.random));
    }
}

// Answers a fresh hello with its grant, under a server nonce of its own, and waits for its proof.
void AcceptCore::State::grant(Taken t, AcceptTime now) {
    HeardHello& hello = t.hello;
    const SockAddr from = hello.from;
    trace("hello ({} bytes) from {}", hello.bytes.size(), from.to_string());
    // Each answered first hello its own lane ids, so that the further lanes of a client that loses
    // the race for the session never join the winner's.
    const auto& session = cfg.expected.session;
    std::vector<std::uint32_t> ids;
    if (first()) ids = ids_given ? drawn_id_block(static_cast<std::uint32_t>(session.size())) : session;
    ids_given = ids_given || first();
    Key32 secret;
    cfg.random(secret.span());
    HelloGrant g = grant_hello(hello, t.body, cfg.shared, cfg.lane_limit, cfg.expected.single, ids, cfg.answerer,
                               asker_nonce(secret, from));
    // Recorded before the reply leaves, so that no stop between the two forgets a nonce that was
    // answered; taken back when the reply cannot leave (unsent).
    if (first() && cfg.seen) cfg.seen->add(g.cnonce, t.body.t);
    send(from, g.reply, g.cnonce);
    if (first()) sends.back().granted_lane = g.reply_lane;
    // A refusal opens nothing and ends no other hello's wait for its proof; it waits beside them only
    // to be sent again to a client whose copy of it was lost.
    if (g.answer.error) note(AcceptRefusal::Refused, from);
    const bool proves = proves_lanes(t.body);
    pending.emplace_back(std::move(hello), std::move(t.body), std::move(g), secret, now.mono);
    // A further lane of a client that proves none opens at once, where its hello came from.
    if (!first() && !proves) won = Won{0, 0, 0, Duration{}, std::nullopt};
}

// Answers a repeat or a copy of an answered hello from `from`: the reply of that address, of the
// size it was built for, up to the repeat cap of that address; an address met first gets one of its
// own, however many came before it (the oldest gives way).
void AcceptCore::State::answer_copy(AskedHello& p, std::span<const std::uint8_t> d, const SockAddr& from,
                                    MonoTime now) {
    if (d.size() != p.hello.bytes.size()) return;
    auto asker = std::find_if(p.askers.begin(), p.askers.end(), [&](const Asker& a) { return a.at == from; });
    if (asker != p.askers.end() && asker->repeats >= kMaxReplyRepeats) return;
    std::vector<std::uint8_t> copy(d.begin(), d.end());
    if (!open_hello_datagram(p.hello.keys, copy)) return;
    Asker* a = asker == p.askers.end() ? nullptr : &*asker;
    if (!a) {
        a = &p.add_anew(from, cfg.shared);
        trace("hello from {} is a copy of one from {}: answered under keys of its own", from.to_string(),
              p.hello.from.to_string());
    } else {
        ++a->repeats;
    }
    send(from, a->grant.reply);
    p.replied = now;
}

// Room for one more pending hello: the oldest goes, unless it is younger than the shelter.
bool AcceptCore::State::make_room(MonoTime now) {
    if (pending.size() < kMaxPendingHellos) return true;
    if (now - std::min(now, pending.front().since) < kPendingShelter) return false;
    pending.pop_front();
    return true;
}

void AcceptCore::expire(MonoTime now) {
    if (st_->won) return;
    std::erase_if(st_->pending,
                  [&](const AskedHello& p) { return now - std::min(now, p.since) > kPendingLife; });
}

MonoTime AcceptCore::wake_at() const {
    if (st_->won || st_->pending.empty()) return kNever;
    const auto oldest = std::min_element(st_->pending.begin(), st_->pending.end(),
                                         [](const AskedHello& a, const AskedHello& b) { return a.since < b.since; });
    return oldest->since + kPendingLife + kNs;
}

void AcceptCore::unsent(const Outgoing& o) {
    State& s = *st_;
    if (!o.grants) return;
    // A busy word that never left answered nothing: its client asks again with that nonce.
    if (s.busy()) {
        if (s.cfg.seen) s.cfg.seen->forget(*o.grants);
        return;
    }
    auto p = std::find_if(s.pending.begin(), s.pending.end(),
                          [&](const AskedHello& a) { return a.same_nonce(*o.grants); });
    // Only the hello's first answer opens anything: its copies' answers are repeats of a grant.
    if (p == s.pending.end() || p->askers.size() != 1) return;
    trace("hello ({} bytes) from {} not answered: its reply could not leave", p->hello.bytes.size(), o.to.to_string());
    if (s.first() && s.cfg.seen) s.cfg.seen->forget(*o.grants);
    if (s.won && s.won->pending == static_cast<std::size_t>(p - s.pending.begin())) s.won.reset();
    s.pending.erase(p);
}

std::vector<Outgoing> AcceptCore::take_sends() { return std::exchange(st_->sends, {}); }
std::vector<AcceptNote> AcceptCore::take_notes() { return std::exchange(st_->notes, {}); }
bool AcceptCore::open() const { return st_->won.has_value(); }
const SockAddr& AcceptCore::peer() const { return st_->pending[st_->won->pending].askers[st_->won->asker].at; }
std::optional<SockAddr> AcceptCore::proof_from() const { return st_->won->from; }

HelloResult AcceptCore::take_lane(LaneSocket socket) {
    State& s = *st_;
    AskedHello& p = s.pending[s.won->pending];
    Asker& a = p.askers[s.won->asker];
    const SockAddr peer = a.at;
    HelloResult done =
        open_lane(std::move(socket), std::move(p.hello), p.body, std::move(a.grant), s.first(), s.passed_over, peer);
    done.conn.path.draw_tokens_from(s.cfg.random);
    if (const std::optional<SockAddr> from = s.won->from) {
        s.confirm(done.conn, peer);
        if (*from != peer) s.confirm(done.conn, *from);
    }
    if (s.first()) {
        done.conn.hello_reply->proof_number = s.won->number;
        done.conn.hello_reply->round_trip = s.won->round_trip;
        done.conn.hello_reply->proven = true;
        s.tell_losers(done);
    }
    return done;
}

// The clients that lost the race wait for a confirmation that will not come: they hear at once that
// the listener is busy, where each asked, and ask again later with a nonce of their own. Should the
// word be lost, a repeat of the hello or the proof is told again, as a busy nonce's is.
void AcceptCore::State::tell_losers(HelloResult& done) {
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(won->pending));
    for (const AskedHello& p : pending) {
        const HelloGrant& g = p.terms();
        if (g.answer.error) continue;
        if (cfg.seen) (void)cfg.seen->add_busy(g.cnonce);
        auto word = busy_reply(cfg.shared, g.cnonce, g.reply_lane, g.reply.size(), cfg.random);
        for (const Asker& a : p.askers) {
            done.lost.push_back(LostRace{g.reply_lane, a.grant.master, g.cnonce, g.reply.size()});
            send(a.at, word);
        }
        trace("hello from {} lost the race for the session: told busy", p.askers.front().at.to_string());
    }
    pending.clear();
}

bool AcceptCore::judges(std::span<const std::uint8_t> d) const {
    const State& s = *st_;
    if (!s.busy()) return false;
    // A proof is a bare control packet: no other packet has its size.
    if (d.size() == kControlOverhead && !s.lost.empty()) {
        auto h = parse_packet_header(d);
        return h && h->type == static_cast<std::uint8_t>(PacketType::Control) &&
               std::any_of(s.lost.begin(), s.lost.end(), [&](const State::Lost& l) { return l.race.lane == h->lane; });
    }
    auto h = hello_header(d, PacketType::Hello);
    if (!h || (h->flags & 1) != 0) return false;
    auto nonce = hello_nonce(d);
    const auto& session = s.cfg.busy->session_nonce;
    return !std::equal(nonce.begin(), nonce.end(), session.begin());
}

// A busy core's datagram: another client's first hello is judged by the one rule and, fresh, told
// that the listener is busy, unless the session only lingers or its client is silent: then it is
// left unanswered for the next session, whose coming it hastens.
void AcceptCore::State::on_busy(const PacketHeader& h, std::span<const std::uint8_t> d, const SockAddr& from,
                                AcceptTime now, const SessionView& session) {
    if (d.size() == kControlOverhead) return on_lost_proof(h, d, from, now.mono);
    if (h.type != static_cast<std::uint8_t>(PacketType::Hello) || d.size() < kHelloMinSize || (h.flags & 1) != 0)
        return;
    auto taken = take_first(h, d, from, now);
    if (!taken) return;
    if (session.lingering) return note(AcceptRefusal::EndsLinger, from);
    if (session.client_silent) return note(AcceptRefusal::ClientSilent, from);
    if (!may_tell(from, now.mono)) return;
    // Answered, as any hello: sent again later (a capture while busy), it gets no session. Recorded
    // before the word leaves, and taken back when it cannot (unsent).
    auto nonce = hello_nonce(d);
    Nonce n{};
    std::copy(nonce.begin(), nonce.end(), n.begin());
    if (cfg.seen) (void)cfg.seen->add_busy(nonce, taken->body.t);
    note(AcceptRefusal::Busy, from);
    send(from, busy_reply(cfg.shared, nonce, h.lane, d.size(), cfg.random), n);
}

// A repeated proof of a client that lost the race: its word was lost, and it hears it again, as
// often as a busy nonce's hello would.
void AcceptCore::State::on_lost_proof(const PacketHeader& h, std::span<const std::uint8_t> d, const SockAddr& from,
                                      MonoTime now) {
    // As many as a busy nonce's hello is answered again (its proof is repeated as often).
    constexpr std::uint32_t kLostRepeats = 8;
    for (Lost& l : lost) {
        if (l.race.lane != h.lane || l.told >= kLostRepeats) continue;
        // Only a proof that opens counts: anyone can send a packet that names the lane.
        if (!is_session_proof(l.keys, l.race.lane, d) || !may_tell(from, now)) return;
        ++l.told;
        note(AcceptRefusal::LostRace, from);
        return send(from, busy_reply(cfg.shared, l.race.cnonce, l.race.lane, l.race.reply_size, cfg.random));
    }
}

const char* accept_refusal_text(AcceptRefusal kind) {
    switch (kind) {
        case AcceptRefusal::Replayed: return "its nonce was answered before";
        case AcceptRefusal::BusyAgain: return "answered busy again: its nonce was answered busy";
        case AcceptRefusal::ClockOff: return "refused: its clock is off";
        case AcceptRefusal::Untimed: return "it carries no sealed time";
        case AcceptRefusal::Full: return "every place for a hello awaiting its proof is held";
        case AcceptRefusal::Refused: return "refused what it asked for";
        case AcceptRefusal::OtherKey: return "refused: sealed under another key";
        case AcceptRefusal::Busy: return "answered: busy";
        case AcceptRefusal::LostRace: return "a proof of a client that lost the race: answered busy again";
        case AcceptRefusal::EndsLinger: return "it ends the last session's linger";
        case AcceptRefusal::ClientSilent: return "left for the next session: the session's client is silent";
        case AcceptRefusal::OverBudget: return "this second's busy words are spent";
    }
    return "";
}

void AcceptCore::State::confirm(Conn& c, const SockAddr& to) {
    std::vector<std::uint8_t> payload;
    write_control_payload(payload, 0, 0, {});
    send(to, seal_lane_packet(c.send_keys, c.lane_id, c.next_pn++, PacketType::Control, payload));
}

}  // namespace ostrand
