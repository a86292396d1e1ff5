/*
 * Drives an accept core that answers other clients while a session holds the port. A datagram the
 * core claims is judged against the state of the session's tail; the replies go out on the given
 * socket, and the notes are then traced, turned into flags on the tail and passed to the callback.
 * The tail's atomics are how the session's side and this one signal each other.
 */
#include "engine/transport/busy_answer.hpp"

#include "platform/time_units.hpp"
#include "platform/trace.hpp"

namespace ostrand {

namespace {

AcceptCore::Config busy_config(const Key32& shared, std::span<const std::uint8_t, kNonceLen> session_nonce,
                               SeenNonces* seen, const std::vector<LostRace>& lost) {
    BusyTerms terms;
    std::copy(session_nonce.begin(), session_nonce.end(), terms.session_nonce.begin());
    terms.lost = lost;
    return AcceptCore::Config{shared, 1, ExpectedLanes::session_list({0}), {}, seen, std::move(terms)};
}

}  // namespace

// The core gets a raw pointer to the nonces, so `seen_` must stay declared before `core_`: it is
// then set first and destroyed last.
BusyAnswer::BusyAnswer(const Key32& shared, std::span<const std::uint8_t, kNonceLen> session_nonce,
                       std::shared_ptr<SeenNonces> seen, std::shared_ptr<SessionTail> tail,
                       const std::vector<LostRace>& lost, std::function<void(const AcceptNote&)> refused)
    : seen_(std::move(seen)),
      tail_(std::move(tail)),
      refused_(std::move(refused)),
      core_(busy_config(shared, session_nonce, seen_.get(), lost)) {}

void BusyAnswer::judge(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port) {
    const MonoTime now = MonoClock::now();
    SessionView view;
    if (tail_) {
        view.lingering = tail_->lingering.load(std::memory_order_acquire);
        view.client_silent = tail_->client_silent(now);
    }
    core_.on_datagram(d, from, AcceptTime{now, SeenNonces::now_unix_s()}, view);
    // Sends come before notes, so the core hears of a failed send before its notes are taken.
    for (const Outgoing& o : core_.take_sends())
        if (!udp_send(port, o.to, o.bytes, false, 0)) core_.unsent(o);
    for (const AcceptNote& n : core_.take_notes()) {
        trace("{} from {}: {}", n.kind == AcceptRefusal::LostRace ? "proof" : "hello", n.from.to_string(),
              accept_refusal_text(n.kind));
        if (n.kind == AcceptRefusal::EndsLinger) tail_->newcomer.store(true, std::memory_order_release);
        if (n.kind == AcceptRefusal::ClientSilent) tail_->asked.store(now, std::memory_order_release);
        // Called after the tail's flags are stored, so the callback already finds them set.
        if (refused_) refused_(n);
    }
}

bool BusyAnswer::take(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port) {
    if (!others(d)) return false;
    judge(d, from, port);
    return true;
}

}  // namespace ostrand
