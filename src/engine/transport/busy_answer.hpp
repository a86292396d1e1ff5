#pragma once
// A busy listener's word to other clients: while a session holds its port, the first hellos of
// others, and the repeated proofs of clients that lost the race for the session, are told that it
// is busy, within a budget a second. What is said is the accept core's (busy); this drives it on
// the port's socket and the session's tail.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/transport/accept_core.hpp"
#include "engine/transport/hello.hpp"
#include "engine/transport/seen_nonces.hpp"
#include "engine/transport/session_tail.hpp"

namespace ostrand {

// Answers the first hellos of other clients while a session holds a lab listener's port: each that
// opens under the shared key gets a reply of its size, sealed under its own nonce like any reply,
// that says kListenerBusy; one that does not is dropped unanswered. Opening one costs what the idle
// listener spends on any hello; a reply costs more and goes to an address the hello names, so
// replies (to replayed hellos, say) are sent only up to a few a second and the rest dropped.
// `others` is cheap and safe beside `judge`, so the port reader sorts with it and another thread
// judges.
class BusyAnswer {
public:
    // `session_nonce`: the client nonce of the session that holds the port, whose repeated hellos
    // are not this one's to answer (all zeros when no UDP session holds it).
    // Nonces in `seen`, and hellos sealed at a time it does not cover, go unanswered; each answered
    // one is added. A hello that opens while `tail` lingers ends the linger and is left unanswered
    // and unrecorded: its client asks again, and the next session answers it. So is one that comes
    // while the session's client is silent (SessionTail), which the session then makes way for.
    // `lost`: the clients that lost the race for the session, whose repeated proofs are told again.
    // `refused` is told of each word and each hello left unanswered, with why and from where.
    BusyAnswer(const Key32& shared, std::span<const std::uint8_t, kNonceLen> session_nonce,
               std::shared_ptr<SeenNonces> seen = nullptr, std::shared_ptr<SessionTail> tail = nullptr,
               const std::vector<LostRace>& lost = {}, std::function<void(const AcceptNote&)> refused = {});
    // True when `d` is another client's first hello, or a proof on the lane of a client that lost
    // the race: `judge` answers or drops it.
    bool others(std::span<const std::uint8_t> d) const { return core_.judges(d); }
    // Answers or drops a datagram `others` took.
    void judge(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port);
    // Both at once: true when `d` was another client's first hello, which this then judged.
    bool take(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port);

private:
    std::shared_ptr<SeenNonces> seen_;
    std::shared_ptr<SessionTail> tail_;
    std::function<void(const AcceptNote&)> refused_;
    AcceptCore core_;  // busy: decides every answer; judged from one thread at a time
};

}  // namespace ostrand
