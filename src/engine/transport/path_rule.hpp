#pragma once
// Where a lane's packets go: the one rule every lane of either side follows, as pure state on the
// caller's clock. Packets that opened under the lane's keys (with the address they came from, their
// number, and whether they are path checks or repeats) go in; the peer, and the path checks to send
// and to whom, come out. Nothing here touches a socket or reads a clock, and its challenges' tokens
// come from the caller's random source (conn drives it).
//
// Anyone on the path can send copies of the client's packets from an address of its own ahead of
// the client's own, which then arrive as repeats; a copy opens as well as the original, and an
// observer can hand the lane's challenges on to the client, whose answers it copies too. So, as QUIC
// does, a server's lane moves only to an address that answered its own challenge from there, only on
// a packet that is not a path check and is newer than any the lane's address sent (a replay of what
// came from there moves nothing), and only once that address has sent nothing that opens, repeats
// included, for kLeftPathQuiet (the hello's round trip when longer): a client that moved sends
// nothing more where it was. Whether the packet is the first of its number or a repeat does not
// matter: once the client moved, each of its packets may be a repeat of a copy sent ahead, and
// the first to arrive decides nothing.
// What tells a copier from the client is that the client's address keeps sending while the copies
// come: an address that sent a packet the lane's address sent too (ahead of the client's own, by
// however many, or behind it) is a copier for kCopierMemory (four of the hello's round trips when
// longer) and takes no lane meanwhile, however it answers challenges. So when the client's old
// address falls silent, the copier is still marked and the client's new address, validated, takes
// the lane with its repeats; there the copier keeps copying the lane's packets and stays marked.
// Copiers on more addresses than the rule keeps watch of are not forgotten for it: one pushed out
// while marked is remembered by its address, and one met again during the client's quiet is
// still a copier.
// An observer may also send its copies from addresses it never used before, more of them in an
// interval than are challenged in one, each copy ahead of the client's own, so that none is marked
// before it was challenged. What it cannot do is keep sending from one address as the client does:
// of the addresses heard lately (within kPeerQuiet) sending packets newer than the lane's address
// sent, the one that has sent them for longest (the steadiest) takes a challenge kept for it, and
// only it takes the lane, so fresh addresses neither starve the client's new one of its challenge
// nor take the lane with answers they hand on. When each address was met is remembered past the
// watch, so a client that sends once a second among many fresh addresses is still the steadiest at
// its second packet. One that answers none of kDeafAfter challenges is not counted, so a copier
// that keeps one address, from the client's move on, holds nothing.
// On a move the address left is challenged, which draws an answer from a client still there; should
// that address send anything within kPeerQuiet, the lane goes back, the address it went to counts as
// a copier, and from then on the lane moves only after kPeerQuiet of quiet.
// Of a peer that answers no path check, a fresh packet moves the lane to where it came from, but only
// once the peer's address has been quiet for kPeerQuiet (twice the hello's round trip when longer).
// A client answers each challenge to its peer, from where it is, and sends a packet that is not a
// path check beside it, so that a server that moved the lane away hears it at once where it was; for
// a while after it sends such a packet every kLivelySend (see lively): a challenge is what a client
// whose address changed hears first, and the lane moves only on its packets from the new address,
// which a receiving client would otherwise send once a second.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "engine/transport/net.hpp"
#include "engine/transport/path_check.hpp"
#include "platform/time_units.hpp"
#include "proto/wire.hpp"

namespace ostrand {

// Twice the longest a lane's peer goes without sending (each side sends at least once a second):
// a client that is still where it was is never taken for gone between two of its packets, which
// would hand the session to copies sent ahead from elsewhere, while a real change of address of a
// peer that answers no path check stalls a copy for two seconds.
inline constexpr Duration kPeerQuiet = 2 * kSec;
// A client that moved sends nothing more from its old address, while one that keeps sending there
// is still there: a busy lane's client sends many packets in this time, and an idle one that sends
// more seldom is told apart by kPeerQuiet once a move was taken back.
inline constexpr Duration kLeftPathQuiet = 200 * kMs;
// After a challenge a client sends this often, for kLivelyFor: a receiving client has nothing else
// to send while the lane's data goes to its old address, and its quiet acknowledgement (once a
// second) would hold the move back that long.
inline constexpr Duration kLivelySend = 50 * kMs;
inline constexpr Duration kLivelyFor = 2 * kPeerQuiet;
// The addresses other than the lane's own whose packets the rule keeps watch of: the client's new
// one beside those of a few copiers; a newcomer replaces the one heard from longest ago.
inline constexpr std::size_t kMaxPathSenders = 8;
// The copiers remembered beyond those watched: the most addresses an observer must send copies
// from at once, each within kCopierMemory, before one it sent from first is forgotten early.
inline constexpr std::size_t kMaxCopiers = 1024;
// The challenges an address that is not validated may leave unanswered and still be the steadiest:
// the client's own answers arrive unless a few in a row are lost.
inline constexpr std::uint32_t kDeafAfter = 4;
// How long an address that sent copies beside the lane's own stays a copier: the client's new
// address is validated and followed well within it, however loaded its machine, while a client on
// two addresses at once that settles on the one marked is followed a few seconds later.
inline constexpr Duration kCopierMemory = 2 * kPeerQuiet;

// What the rule knows of the lane's peer, which the handshake settles after the lane is built.
struct PathPeer {
    bool checks = false;           // its hello listed kPathCheckFeature
    Duration round_trip{};  // from the hello's reply to its proof
};

// A datagram the rule asks the lane to send: a path check, or (none) a packet that is not one, the
// lane's bare acknowledgement.
struct PathSend {
    SockAddr to;
    std::optional<PathCheckPacket> check;
};

class PathRule {
public:
    // Its challenges' tokens are drawn from `random`.
    PathRule(const SockAddr& peer, MonoTime now, std::uint32_t lane = 0, RandomSource random = random_bytes)
        : peer_(peer.unmapped()), heard_(now), lane_(lane), checks_(std::move(random)) {}

    // A server's lane: a packet from `from` that opened; `fresh` when it is no repeat of one seen.
    void on_packet(const SockAddr& from, std::uint64_t number, bool probing, bool fresh, MonoTime now,
                   const PathPeer& who);
    // A path check from `from` that opened, taken before any repeat is dropped (a copy sent ahead
    // makes the client's own answer a repeat). A client answers a challenge; a server takes `from`
    // as validated when the answer carries the token sent there.
    void on_check(const PathCheckPacket& p, const SockAddr& from, bool server, MonoTime now);

    // Its challenges' tokens from now on are drawn from `random`: of a lane its handshake's core
    // opened, that core's source.
    void draw_tokens_from(RandomSource random) { checks_ = PathChecks(std::move(random)); }

    const SockAddr& peer() const { return peer_; }
    bool validated(const SockAddr& at) const { return checks_.validated(at.unmapped()); }
    // An address that sent packets the lane's own address sent too, lately (see above).
    bool copier(const SockAddr& at, MonoTime now) const;
    // A client within kLivelyFor of a challenge: it sends every kLivelySend rather than once a second.
    bool lively(MonoTime now) const { return lively_until_ && now < *lively_until_; }
    std::vector<PathSend> take_sends() { return std::exchange(sends_, {}); }

private:
    // An address other than the lane's own that sent the session's packets.
    struct Sender {
        SockAddr at;
        std::uint64_t first = 0;              // the lowest number it sent
        std::uint64_t top = 0;                // the highest number it sent
        MonoTime heard{};                     // when it last sent
        std::optional<MonoTime> beside;       // when the lane's address last showed it a copier
        MonoTime since{};                     // when it was met, its first packet since
        std::uint32_t asked = 0;              // the challenges it was sent since it last answered one
    };
    using CopierKey = std::array<std::uint8_t, 18>;  // an address as IPv6 and its port
    Sender& note(const SockAddr& at, std::uint64_t number, MonoTime now);
    void forget_sender(std::vector<Sender>::iterator s);
    void heard_peer(std::uint64_t number, MonoTime now);
    void follow_checked(Sender& s, std::uint64_t number, bool probing, MonoTime now,
                        Duration round_trip);
    void follow_unchecked(const SockAddr& at, std::uint64_t number, bool fresh, MonoTime now,
                          Duration round_trip);
    bool heard_lately(const Sender& s, MonoTime now) const;
    const Sender* steadiest(MonoTime now) const;
    bool challenge(const SockAddr& at, MonoTime now, Duration round_trip, bool steady = false);
    void move_to(Sender to, MonoTime now);
    bool marked(const Sender& s, MonoTime now) const;

    SockAddr peer_;
    MonoTime heard_{};                         // when a packet that opened last came from `peer_`, a repeat too
    std::uint32_t lane_ = 0;                   // for the trace
    std::optional<std::uint64_t> peer_first_;  // the lowest packet number from `peer_` since the lane went there
    std::optional<std::uint64_t> peer_top_;    // the highest, a path check's too
    Duration memory_ = kCopierMemory;          // how long an address stays a copier, 4 round trips when longer
    Duration recent_ = kPeerQuiet;             // what was heard within this is heard lately, 2 round trips when longer
    std::vector<Sender> others_;               // the last kMaxPathSenders addresses met other than `peer_`
    // Copiers pushed out of `others_`, with when each was last shown one; the first pushed out first.
    std::map<CopierKey, MonoTime> forgotten_;
    std::deque<CopierKey> forgotten_order_;
    // When each sender pushed out of `others_` was met, the first pushed out first.
    std::map<CopierKey, MonoTime> met_before_;
    std::deque<CopierKey> met_before_order_;
    PathChecks checks_;                        // the addresses challenged, other than `peer_`
    std::optional<SockAddr> left_;             // the address the lane moved away from last, until it is over
    MonoTime left_at_{};
    bool copies_seen_ = false;  // a move was taken back: from now on only a long quiet moves the lane
    std::optional<MonoTime> lively_until_;       // a client's: when the last challenge's liveliness ends
    std::vector<PathSend> sends_;
};

}  // namespace ostrand
