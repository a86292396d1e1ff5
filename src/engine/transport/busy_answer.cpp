#include "engine/transport/busy_answer.hpp"

#include "platform/trace.hpp"

namespace ostrand {

namespace {

AcceptCore::Config busy_config(const Key32& shared, std::span<const std::uint8_t, kNonceLen> session_nonce,
                               SeenNonces* seen, const std::vector<LostRace>& lost) {
    BusyTerms terms;
    std::copy(session_nonce.begin(), session_nonce.end(), terms.session_nonce.begin());
    terms.lost = lost;
    AcceptCore::Config c{shared, 1, ExpectedLanes::session_list({0}), {}, seen, std::move(terms)};
    return c;
}

void trace_note(const AcceptNote& n) {
    const std::string from = n.from.to_string();
    switch (n.kind) {
        case AcceptRefusal::Busy: return trace("hello from {} answered: busy", from);
        case AcceptRefusal::LostRace:
            return trace("proof from {} answered busy again: it lost the race for the session", from);
        case AcceptRefusal::EndsLinger: return trace("hello from {} ends the last session's linger", from);
        case AcceptRefusal::ClientSilent:
            return trace("hello from {} left for the next session: the session's client is silent", from);
        case AcceptRefusal::OtherKey: return trace("hello from {} refused: sealed under another key", from);
        case AcceptRefusal::ClockOff: return trace("hello from {} refused: its clock is off", from);
        default: return;
    }
}

}  // namespace

BusyAnswer::BusyAnswer(const Key32& shared, std::span<const std::uint8_t, kNonceLen> session_nonce,
                       std::shared_ptr<SeenNonces> seen, std::shared_ptr<SessionTail> tail,
                       const std::vector<LostRace>& lost)
    : seen_(std::move(seen)), tail_(std::move(tail)), core_(busy_config(shared, session_nonce, seen_.get(), lost)) {}

void BusyAnswer::judge(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port) {
    const std::uint64_t now = now_ns();
    SessionView view;
    if (tail_) {
        view.lingering = tail_->lingering.load(std::memory_order_acquire);
        view.client_silent = tail_->client_silent(now);
    }
    core_.on_datagram(d, from, AcceptTime{now, SeenNonces::now_unix_s()}, view);
    for (const Outgoing& o : core_.take_sends())
        if (!udp_send(port, o.to, o.bytes, false, 0)) core_.unsent(o);
    for (const AcceptNote& n : core_.take_notes()) {
        trace_note(n);
        if (n.kind == AcceptRefusal::EndsLinger) tail_->newcomer.store(true, std::memory_order_release);
        if (n.kind == AcceptRefusal::ClientSilent) tail_->asked.store(now, std::memory_order_release);
    }
}

bool BusyAnswer::take(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port) {
    if (!others(d)) return false;
    judge(d, from, port);
    return true;
}

}  // namespace ostrand
