#include "engine/transport/busy_answer.hpp"

#include <algorithm>

#include "platform/trace.hpp"

namespace ostrand {

BusyAnswer::BusyAnswer(const Key32& shared, std::span<const std::uint8_t, kNonceLen> session_nonce,
                       std::shared_ptr<SeenNonces> seen, std::shared_ptr<SessionTail> tail,
                       const std::vector<LostRace>& lost)
    : shared_(shared), seen_(std::move(seen)), tail_(std::move(tail)) {
    std::copy(session_nonce.begin(), session_nonce.end(), session_nonce_.begin());
    lost_.reserve(lost.size());
    for (const LostRace& r : lost) lost_.push_back(Lost{r, EpochKeys(r.master, Direction::ClientToServer), 0});
}

bool BusyAnswer::others(std::span<const std::uint8_t> d) const {
    // A proof is a bare control packet: no other packet has its size.
    if (d.size() == kControlOverhead && !lost_.empty()) {
        auto h = parse_packet_header(d);
        return h && h->type == static_cast<std::uint8_t>(PacketType::Control) &&
               std::any_of(lost_.begin(), lost_.end(), [&](const Lost& l) { return l.race.lane == h->lane; });
    }
    auto h = hello_header(d, PacketType::Hello);
    if (!h || (h->flags & 1) != 0) return false;
    auto nonce = hello_nonce(d);
    return !std::equal(nonce.begin(), nonce.end(), session_nonce_.begin());
}

bool BusyAnswer::within_budget() {
    const std::uint64_t now = now_ns();
    if (now - window_start_ >= 1'000'000'000) {
        window_start_ = now;
        answered_ = 0;
    }
    if (answered_ >= kAnswersPerSecond) return false;
    ++answered_;
    return true;
}

void BusyAnswer::judge_proof(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port) {
    auto h = parse_packet_header(d);
    if (!h) return;
    for (Lost& l : lost_) {
        if (l.race.lane != h->lane || l.told >= kLostRepeats) continue;
        // Only a proof that opens counts: anyone can send a packet that names the lane.
        if (!is_session_proof(l.keys, l.race.lane, d) || !within_budget()) return;
        ++l.told;
        auto word = busy_reply(shared_, l.race.cnonce, l.race.lane, l.race.reply_size);
        if (word.empty() || !udp_send(port, from, word, false, 0)) return;
        trace("proof from {} answered busy again: it lost the race for the session", from.to_string());
        return;
    }
}

void BusyAnswer::judge(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port) {
    if (d.size() == kControlOverhead) return judge_proof(d, from, port);
    auto h = hello_header(d, PacketType::Hello);
    if (!h) return;
    auto nonce = hello_nonce(d);
    // A nonce answered busy before may be answered so again: the answer was lost.
    const bool repeat = seen_ && seen_->contains(nonce);
    if (repeat && !seen_->repeat_busy(nonce)) return;
    std::vector<std::uint8_t> hello(d.begin(), d.end());
    PacketKey hello_key = derive_hello_keys(shared_, nonce);
    if (!open_hello_datagram(hello_key, hello)) return refuse_other_key(shared_, hello, *h, from, port);
    const std::optional<std::uint64_t> sealed = read_hello_body(hello).t;
    const bool in_window = !seen_ || SeenNonces::covers(sealed);
    if (!in_window && !sealed) return;
    if (in_window && !repeat && tail_ && tail_->lingering.load(std::memory_order_acquire)) {
        tail_->newcomer.store(true, std::memory_order_release);
        trace("hello from {} ends the last session's linger", from.to_string());
        return;
    }
    if (const std::uint64_t now = now_ns(); in_window && !repeat && tail_ && tail_->client_silent(now)) {
        tail_->asked.store(now, std::memory_order_release);
        trace("hello from {} left for the next session: the session's client is silent", from.to_string());
        return;
    }
    // Only hellos that open count against the budget: anyone can send hellos that do not, and a
    // budget they could spend would leave every keyed client unanswered.
    if (!within_budget()) return;
    // Busy or not, a client whose clock is off must mend it first: it hears so now.
    if (!in_window) return refuse_for_time(shared_, nonce, *h, hello.size(), *sealed, from, port);
    // Answered, as any hello: sent again later (a capture while busy), it gets no session. Recorded
    // before the answer leaves, and taken back when it cannot.
    const bool record = seen_ && !repeat;
    if (record) seen_->add_busy(nonce, sealed);
    if (!send_busy_reply(shared_, d, *h, from, port)) {
        if (record) seen_->forget(nonce);
        return;
    }
    trace("hello from {} answered: busy", from.to_string());
}

bool BusyAnswer::take(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port) {
    if (!others(d)) return false;
    judge(d, from, port);
    return true;
}

}  // namespace ostrand
