#pragma once
// The server's side of the hello handshake on its sockets: the wait for a client's hello, the grant
// and its sealed reply, a listener's first hellos held until one's proof opens its session (the
// accept core decides), and the answers to hellos and proofs that arrive again once the lane is
// open, until the client's word or its silence (the accept tail decides).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "engine/transport/accept_core.hpp"
#include "engine/transport/accept_tail.hpp"
#include "engine/transport/hello.hpp"
#include "engine/transport/seen_nonces.hpp"
#include "engine/transport/session_reset.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

using StopTest = std::function<bool()>;

// What a listener learns of its accept waits: each grant's lanes, made known to `stale` before its
// reply leaves, and each hello or proof not taken, with why and from where (`refused`, which any
// thread may call).
struct AcceptWatch {
    StaleSessions* stale = nullptr;
    std::function<void(const AcceptNote&)> refused;
};

// Server side: waits for a client hello, grants lanes and ids, answers with a reply of the
// hello's size and builds the lane. Takes the socket. A hello is answered at every address it comes
// from (anyone on the path can send a client's hello again from an address of its own, ahead of the
// client), each under a server nonce of its own, and the lane's client is the address whose reply's
// keys its proof opens under, wherever that proof came from. First hellos (a session list) are
// answered without commitment, several at a time, each with a lane id block of its own (the first
// gets `expected.session`); the session opens on the first proof. A lane named by its id opens on
// its proof too, of a client that proves its lanes (kLaneProofFeature); of any other, at the first
// address its hello came from. Its lanes then follow the client's proven traffic (follow_peer), so
// a copy of a proof sent ahead from elsewhere decides nothing; the other clients waiting for their
// proof are told that the listener is busy. A refusal is sent and ends nothing. A first hello whose
// nonce is in `seen` is not answered, nor one without a sealed time; one sealed outside the clock
// window is told how far off its clock is; each answered one is added. A listener's `watch` is told
// of each grant and each hello not taken.
Result<HelloResult> accept_udp_hello(LaneSocket socket, const Key32& shared, std::optional<Duration> deadline,
                                     const StopTest& stop, std::uint64_t lane_limit, const ExpectedLanes& expected,
                                     const HelloAnswerer& answerer, SeenNonces* seen = nullptr,
                                     const AcceptWatch* watch = nullptr);

Result<Conn> accept_further_lane(LaneSocket socket, const Key32& shared, std::uint32_t lane_id,
                                 std::stop_token stop = {});

// Answers a repeat of the accepted client hello from a lane's loop with what answer_hello_repeat
// says (the cached reply and, on a lane its client proved, a confirmation): that client repeats its
// hello beside its proof while its confirmation has not come, and the session's lanes answer only
// the hello.
Result<void> resend_hello_reply(Conn& c, std::span<const std::uint8_t> datagram);

// How a wait on lane 0 for its client's next step ended.
enum class LaneZeroWait { Done, Word, Silent };

// Drives lane 0's `tail` while the session's further lanes or its client's first word are awaited:
// a client whose reply or confirmation was lost repeats it and goes no further until it is answered.
// Sleeps until a datagram comes, the tail's wake_at, or `wake_by` (which whatever makes `done` hold
// gives), and looks at `done` only then. Ends once `done` holds (Done), once the client's word waits
// (Word), which is left for the lane's loop, or once the tail says its client said nothing new for
// too long (Silent).
LaneZeroWait answer_hello_repeats(Conn& lane0, AcceptTail& tail, const std::function<bool()>& done = {},
                                  const InputWake* wake_by = nullptr);

}  // namespace ostrand
