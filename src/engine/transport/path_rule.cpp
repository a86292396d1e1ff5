#include "engine/transport/path_rule.hpp"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>

#include "platform/trace.hpp"

namespace ostrand {

void PathRule::on_packet(const SockAddr& from, std::uint64_t number, bool probing, bool fresh, MonoTime now,
                         const PathPeer& who) {
    if (from.empty()) return;
    memory_ = std::max(kCopierMemory, 4 * who.round_trip);
    recent_ = std::max(kPeerQuiet, 2 * who.round_trip);
    const SockAddr at = from.unmapped();
    if (at == peer_) return heard_peer(number, now);
    Sender& s = note(at, number, now);
    // A packet the lane's address sent too: a copy sent behind it, or a replay.
    if (peer_first_ && *peer_first_ <= number && number <= peer_top_.value_or(0)) s.beside = now;
    if (who.checks) return follow_checked(s, number, probing, now, who.round_trip);
    follow_unchecked(at, number, fresh, now, who.round_trip);
}

namespace {

std::array<std::uint8_t, 18> copier_key(const SockAddr& at) {
    std::array<std::uint8_t, 18> k{};
    const SockAddr v6 = at.as_v6_mapped();
    if (v6.family() != AF_INET6) return k;
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(v6.raw());
    std::memcpy(k.data(), &sa->sin6_addr, 16);
    std::memcpy(k.data() + 16, &sa->sin6_port, 2);
    return k;
}

// Remembers `t` for `k`, the first remembered the first forgotten past kMaxCopiers; `keep` says
// which of two times to keep.
template <class Keep>
void remember(std::map<std::array<std::uint8_t, 18>, MonoTime>& times, std::deque<std::array<std::uint8_t, 18>>& order,
              const std::array<std::uint8_t, 18>& k, MonoTime t, Keep keep) {
    auto [f, fresh] = times.try_emplace(k, t);
    f->second = keep(f->second, t);
    if (fresh) order.push_back(k);
    if (order.size() > kMaxCopiers) {
        times.erase(order.front());
        order.pop_front();
    }
}

}  // namespace

PathRule::Sender& PathRule::note(const SockAddr& at, std::uint64_t number, MonoTime now) {
    auto s = std::find_if(others_.begin(), others_.end(), [&](const Sender& o) { return o.at == at; });
    if (s == others_.end()) {
        // A copier makes way first, as it is remembered: one not yet shown a copier stays until the
        // lane's address sends what it sent, however many copiers come meanwhile. Then one gone
        // quiet, and then the one that has sent for the shortest: fresh addresses push out each
        // other, not the steadiest.
        if (others_.size() >= kMaxPathSenders)
            forget_sender(std::min_element(others_.begin(), others_.end(), [&](const Sender& a, const Sender& b) {
                const bool ma = marked(a, now), mb = marked(b, now);
                if (ma != mb) return ma;
                const bool qa = !heard_lately(a, now), qb = !heard_lately(b, now);
                if (qa != qb) return qa;
                if (ma || qa) return a.heard < b.heard;
                const Duration sa = a.heard - a.since, sb = b.heard - b.since;
                return sa != sb ? sa < sb : a.since > b.since;
            }));
        const CopierKey k = copier_key(at);
        auto met = met_before_.find(k);
        const MonoTime since = met != met_before_.end() ? std::min(met->second, now) : now;
        others_.push_back(Sender{at, number, number, now, std::nullopt, since});
        // A copier met again is one still, whatever it sends now.
        if (auto f = forgotten_.find(k); f != forgotten_.end()) others_.back().beside = f->second;
        return others_.back();
    }
    s->first = std::min(s->first, number);
    s->top = std::max(s->top, number);
    s->heard = std::max(s->heard, now);
    return *s;
}

// A sender pushed out of the watch: a copier among them is remembered, so that sending from more
// addresses than are watched sheds no mark, and so is when each was met, so that a client that
// sends seldom among many fresh addresses is still the one that has sent for longest.
void PathRule::forget_sender(std::vector<Sender>::iterator s) {
    const CopierKey k = copier_key(s->at);
    auto later = [](MonoTime a, MonoTime b) { return std::max(a, b); };
    auto earlier = [](MonoTime a, MonoTime b) { return std::min(a, b); };
    if (s->beside) remember(forgotten_, forgotten_order_, k, *s->beside, later);
    remember(met_before_, met_before_order_, k, s->since, earlier);
    others_.erase(s);
}

// A packet of the lane's own address that another address sent lately too shows that one sent
// copies ahead of it: the client is still here. An address the lane left sent older packets only,
// and stays free to take it back.
void PathRule::heard_peer(std::uint64_t number, MonoTime now) {
    heard_ = std::max(heard_, now);
    peer_first_ = std::min(peer_first_.value_or(number), number);
    peer_top_ = std::max(peer_top_.value_or(0), number);
    for (Sender& s : others_) {
        const bool recent = now >= s.heard && now - s.heard < memory_;
        if (recent && s.first <= number && number <= s.top) s.beside = now;
    }
}

bool PathRule::marked(const Sender& s, MonoTime now) const {
    return s.beside && now >= *s.beside && now - *s.beside < memory_;
}

bool PathRule::heard_lately(const Sender& s, MonoTime now) const { return now >= s.heard && now - s.heard < recent_; }

// Of the unmarked senders heard lately of packets newer than the lane's address sent, the one that
// has sent them for longest (met first when as long).
const PathRule::Sender* PathRule::steadiest(MonoTime now) const {
    const Sender* best = nullptr;
    for (const Sender& o : others_) {
        if (marked(o, now) || !heard_lately(o, now) || (peer_top_ && o.top <= *peer_top_)) continue;
        if (o.asked >= kDeafAfter && !checks_.validated(o.at)) continue;
        const Duration span = o.heard - o.since;
        if (!best || span > best->heard - best->since || (span == best->heard - best->since && o.since < best->since))
            best = &o;
    }
    return best;
}

bool PathRule::copier(const SockAddr& at, MonoTime now) const {
    auto s = std::find_if(others_.begin(), others_.end(), [&](const Sender& o) { return o.at == at.unmapped(); });
    if (s != others_.end()) return marked(*s, now);
    auto f = forgotten_.find(copier_key(at.unmapped()));
    return f != forgotten_.end() && marked(Sender{at, 0, 0, MonoTime{}, f->second, MonoTime{}}, now);
}

void PathRule::follow_checked(Sender& s, std::uint64_t number, bool probing, MonoTime now,
                              Duration round_trip) {
    if (left_ && now - std::min(now, left_at_) > kPeerQuiet) left_.reset();
    if (left_ && s.at == *left_) {
        trace("lane {}: {} still sends: back there from {}", lane_, s.at.to_string(), peer_.to_string());
        const SockAddr was = peer_;
        move_to(s, now);
        left_.reset();
        copies_seen_ = true;
        // What came from where the lane went was copies: the client is here.
        for (Sender& o : others_)
            if (o.at == was) o.beside = now;
        return;
    }
    // A copier takes no lane while it is one: its answers, whoever hands them on, validate nothing
    // worth a challenge, and the challenges go to the addresses that may be the client's.
    if (marked(s, now)) return;
    const bool steady = steadiest(now) == &s;
    if (!checks_.validated(s.at)) {
        if (challenge(s.at, now, round_trip, steady)) ++s.asked;
        return;
    }
    const Duration quiet =
        copies_seen_ ? std::max(kPeerQuiet, 2 * round_trip) : std::max(kLeftPathQuiet, round_trip);
    // Newer than what the lane's address sent: a replay of its packets from elsewhere moves nothing.
    const bool newer = !peer_top_ || number > *peer_top_;
    if (probing || !newer || !steady || now < heard_ || now - heard_ < quiet) return;
    const SockAddr old = peer_;
    trace("lane {}: the client now sends from {}", lane_, s.at.to_string());
    move_to(s, now);
    left_ = old;
    left_at_ = now;
    // Keeps validating the path left: a client still there answers from there and takes the lane back.
    challenge(old, now, round_trip);
}

void PathRule::follow_unchecked(const SockAddr& at, std::uint64_t number, bool fresh, MonoTime now,
                                Duration round_trip) {
    if (!fresh || now < heard_ || now - heard_ < std::max(kPeerQuiet, 2 * round_trip)) return;
    trace("lane {}: the client now sends from {}", lane_, at.to_string());
    move_to(Sender{at, number, number, now, std::nullopt, now}, now);
}

bool PathRule::challenge(const SockAddr& at, MonoTime now, Duration round_trip, bool steady) {
    auto token = checks_.challenge(at, now, std::max(kPathCheckInterval, round_trip), steady);
    if (!token) return false;
    trace("lane {}: packets come from {}: challenged", lane_, at.to_string());
    sends_.push_back(PathSend{at, PathCheckPacket{PathCheckKind::Challenge, *token}});
    return true;
}

// The address left joins the others with what it sent, so a replay of its packets stays older.
void PathRule::move_to(Sender to, MonoTime now) {
    const Sender left{peer_, peer_first_.value_or(0), peer_top_.value_or(0), heard_, std::nullopt};
    const bool heard_left = peer_top_.has_value();
    std::erase_if(others_, [&](const Sender& o) { return o.at == to.at; });
    peer_ = to.at;
    heard_ = now;
    peer_first_ = to.first;
    peer_top_ = to.top;
    if (heard_left) {
        Sender& s = note(left.at, left.top, left.heard);
        s.first = std::min(s.first, left.first);
    }
}

void PathRule::on_check(const PathCheckPacket& p, const SockAddr& from, bool server, MonoTime now) {
    if (!server) {
        if (p.kind != PathCheckKind::Challenge) return;
        sends_.push_back(PathSend{peer_, PathCheckPacket{PathCheckKind::Answer, p.token}});
        sends_.push_back(PathSend{peer_, std::nullopt});
        lively_until_ = now + kLivelyFor;
        return;
    }
    if (p.kind != PathCheckKind::Answer || from.empty()) return;
    const SockAddr at = from.unmapped();
    if (!checks_.answered(at, p.token)) return;
    trace("lane {}: {} answered its challenge", lane_, at.to_string());
    for (Sender& o : others_)
        if (o.at == at) o.asked = 0;
}

}  // namespace ostrand
