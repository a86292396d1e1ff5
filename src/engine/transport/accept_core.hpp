#pragma once
// The server's side of the hello handshake as a core: datagrams to the port (bytes, the address they
// came from, the time) go in; datagrams to send and to whom, refusals with their kind, and at last
// an open lane come out. It holds the hellos answered and not yet proven, the addresses each was
// answered at, their proofs, the clock window and the replays, and for a first hello the race among
// the clients that asked at once. Pure state on the caller's clocks: nothing here touches a socket,
// reads a clock, starts a thread or draws random bytes but from the caller's source (accept_udp_hello
// in hello_accept drives it); the nonces seen come in as a SeenNonces, which the listener's other
// waits share. The lane it opens draws its path checks' tokens from that source too.
//
// Anyone on the path can send a client's hello, its proof or any packet of its again from an address
// of its own, ahead of the client's own copy, and the hello says nothing of who sent it. So a hello
// is answered at every address it comes from, each under a server nonce of its own and so with keys
// of its own, and the lane's client is the address whose reply's keys its proof opens under,
// wherever that proof came from: the one rule for the first lane and every further one.
//
// A core made busy (Config::busy) stands for a listener whose port a proven session holds: it opens
// nothing, and tells the other clients' first hellos, and the repeated proofs of those that lost
// the race for the session, that the listener is busy, a few a second. Every first hello, idle or
// busy, is judged by the one rule of hello_rule, as a stream's is.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/transport/hello.hpp"
#include "engine/transport/seen_nonces.hpp"
#include "platform/random.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

// Which hellos a wait accepts: a session's lane ids (first hellos only) or one lane's id.
struct ExpectedLanes {
    std::vector<std::uint32_t> session;  // used when `single` is empty; not empty
    std::optional<std::uint32_t> single;

    static ExpectedLanes session_list(std::vector<std::uint32_t> ids) { return {std::move(ids), std::nullopt}; }
    static ExpectedLanes single_lane(std::uint32_t id) { return {{}, id}; }
};

using HelloAnswerer = std::function<HelloAnswer(const HelloBody&)>;
// The two clocks a wait reads: the monotonic one for its own timing, and the wall clock in seconds against which a hello's sealed time is judged.
struct AcceptTime {
    MonoTime mono{};
    std::uint64_t unix_s = 0;
};

// A datagram the core asks the caller to send.
struct Outgoing {
    SockAddr to;
    std::vector<std::uint8_t> bytes;
    // The client nonce of the hello that this first answer grants: should it not leave (this side's
    // link carries less than the hello, for one), the caller says so with `unsent`, and the hello
    // opens nothing, its nonce not taken as answered.
    std::optional<std::array<std::uint8_t, kNonceLen>> grants;
    // The first lane id a first hello's grant names: its session's block, which the caller makes
    // known (a listener's StaleSessions) before the grant leaves.
    std::optional<std::uint32_t> granted_lane;
};

// Why a hello or a packet was not answered as a session's.
enum class AcceptRefusal : std::uint8_t {
    Replayed,   // its nonce was answered before
    BusyAgain,  // its nonce was answered busy, which it is told again
    ClockOff,   // sealed outside the clock window: told how far off
    Untimed,    // no sealed time: no listener client's
    Full,       // every place for a hello awaiting its proof is held by a young one
    Refused,    // the answerer refused what it asked for: told so, it opens nothing
    OtherKey,   // sealed under another key, which it names: told so, within the process's budget
    // Of a busy core:
    Busy,          // told that the listener is busy
    LostRace,      // a proof of a client that lost the race for the session: told busy again
    EndsLinger,    // keyed, while the session only lingers: unanswered, and the linger ends
    ClientSilent,  // keyed, while the session's client is silent: unanswered, left for the next session
    OverBudget,    // this second's busy words are spent: unanswered
};

// What a busy core is told of the session that holds the port, with each datagram.
struct SessionView {
    bool lingering = false;      // its outcome is settled: it only lingers
    bool client_silent = false;  // its client has said nothing new for a while (SessionTail)
};

// The session a busy core stands for: its client's hellos are that session's, and the clients that
// lost the race for it are told so again.
struct BusyTerms {
    std::array<std::uint8_t, kNonceLen> session_nonce{};  // all zeros when no UDP session holds the port
    std::vector<LostRace> lost;
};

struct AcceptNote {
    AcceptRefusal kind;
    SockAddr from;
};
// What became of the hello or packet, in a trace line's words.
const char* accept_refusal_text(AcceptRefusal kind);

class AcceptCore {
public:
    struct Config {
        Key32 shared;
        std::uint64_t lane_limit = 1;
        ExpectedLanes expected = ExpectedLanes::single_lane(0);
        HelloAnswerer answerer;        // of first hellos only
        SeenNonces* seen = nullptr;    // of first hellos only: none takes every hello as fresh
        std::optional<BusyTerms> busy;  // a busy core's: it opens nothing
        // Its secrets, server nonces and further sessions' lane ids.
        RandomSource random = random_bytes;
    };
    explicit AcceptCore(Config config);
    ~AcceptCore();
    AcceptCore(const AcceptCore&) = delete;
    AcceptCore& operator=(const AcceptCore&) = delete;

    // One datagram to the port. Once a lane is open, the rest is the lane's.
    void on_datagram(std::span<const std::uint8_t> d, const SockAddr& from, AcceptTime now,
                     const SessionView& session = {});
    // Of a busy core: true when `d` is another client's first hello, or a proof on the lane of a
    // client that lost the race, which it judges; the rest is the session's. Reads only what the
    // core was made with, so it is safe beside on_datagram on another thread.
    bool judges(std::span<const std::uint8_t> d) const;
    // Drops the hellos that waited for their proof too long.
    void expire(MonoTime now);
    // When expire next has work: the first instant the oldest pending hello has waited too long;
    // never while none waits or once open.
    MonoTime wake_at() const;
    // `o`, taken from take_sends, could not leave.
    void unsent(const Outgoing& o);
    std::vector<Outgoing> take_sends();
    std::vector<AcceptNote> take_notes();

    bool open() const;
    // The client's proven address, once open.
    const SockAddr& peer() const;
    // Where the proof that opened the lane came from; none when no proof did (a further lane of a
    // client that proves none), which leaves nothing to confirm.
    std::optional<SockAddr> proof_from() const;
    // The open lane on `socket`. Among the sends that follow: the proof's confirmation, to the lane's
    // client and to where the proof came from when that is elsewhere (a client whose address changed
    // since its hello hears it there; sealed, it tells no one but the client anything), and word to
    // the clients that lost the race for a first lane's session.
    HelloResult take_lane(LaneSocket socket);

private:
    struct State;
    std::unique_ptr<State> st_;
};

}  // namespace ostrand
