/*
 * Keeps a just-opened lane's handshake answerable until the client's first word and times how long
 * a proven client stays quiet. Each datagram is sorted in a fixed order: hello first, then word,
 * then proof, with the rest dropped. Answers collect in a queue the caller empties with
 * take_sends, while on_time, called by the instant wake_at names, turns lasting silence into the
 * final phase. Words and fresh proofs push that instant back; hello repeats do not.
 */
#include "engine/transport/accept_tail.hpp"

#include <algorithm>

#include "platform/trace.hpp"

namespace ostrand {

namespace {

bool is_hello(std::span<const std::uint8_t> d) {
    return d.size() >= kHeaderLen && (d[0] & 0x0f) == static_cast<std::uint8_t>(PacketType::Hello);
}

bool proven(const Conn& lane) { return lane.hello_reply && lane.hello_reply->proven; }

const char* tail_phase_text(AcceptTail::Phase p) {
    switch (p) {
        case AcceptTail::Phase::Waiting: return "waiting";
        case AcceptTail::Phase::Word: return "word";
        case AcceptTail::Phase::Silent: return "silent";
    }
    return "";
}

}  // namespace

ProvenSilence::ProvenSilence(const Conn& lane0, MonoTime now) : last_(now) {
    if (!lane0.hello_reply) return;
    // A round trip of 5 hello windows gives 10, so the floor of 12 stands; one of 7 gives 14.
    limit_ = std::max(kProvenSilenceFloor, 2 * lane0.hello_reply->round_trip);
    // Starts at the proof that opened the lane, so a copy of that one is not taken as new life.
    newest_proof_ = lane0.hello_reply->proof_number;
}

bool ProvenSilence::new_proof(std::uint64_t number, MonoTime now) {
    // With 5 the newest, 7 counts; a 6 arriving after it does not, nor does a second 7.
    if (number <= newest_proof_) return false;
    newest_proof_ = number;
    heard(now);
    return true;
}

Error ProvenSilence::gone() const {
    return Error::msg(fmt::format("the client sent nothing for {:.1f} s after its proof",
                                  to_seconds(limit_)))
        .retry(Retry::Again);
}

Outgoing seal_confirmation(Conn& lane, const SockAddr& to) {
    std::vector<std::uint8_t> payload;
    write_control_payload(payload, 0, 0, {});
    // Each confirmation uses up a packet number, so no two packets are sealed under the same keys
    // and number.
    return Outgoing{to, seal_lane_packet(lane.send_keys, lane.lane_id, lane.next_pn++, PacketType::Control, payload),
                    std::nullopt, std::nullopt};
}

std::vector<Outgoing> answer_hello_repeat(Conn& lane, std::span<const std::uint8_t> d) {
    if (!lane.hello_reply) return {};
    HelloReplyState& st = *lane.hello_reply;
    auto h = hello_header(d, PacketType::Hello);
    if (!h || h->lane != st.hello_lane_id) return {};
    // The cheap comparisons of lane, size and nonce come before the decryption, so most strays
    // cost little.
    if (d.size() != st.reply.size() || st.reply.empty()) return {};
    auto nonce = hello_nonce(d);
    if (!std::equal(nonce.begin(), nonce.end(), st.client_nonce.begin())) return {};
    std::vector<std::uint8_t> copy(d.begin(), d.end());
    if (!open_hello_datagram(st.hello_keys, copy)) return {};
    // The reply goes to the lane's peer, wherever this repeat came from.
    std::vector<Outgoing> out{Outgoing{lane.peer, st.reply, std::nullopt, std::nullopt}};
    // Its client, which proved the lane, asks with it again only while it has no confirmation.
    if (st.proven || lane.peer_has(kLaneProofFeature)) out.push_back(seal_confirmation(lane, lane.peer));
    return out;
}

AcceptTail::AcceptTail(const Conn& lane, MonoTime now) : proven_(proven(lane)) {
    if (proven_) silence_.emplace(lane, now);
}

bool AcceptTail::is_word(Conn& lane, std::span<const std::uint8_t> d) const {
    if (is_hello(d)) return false;
    // Without a proof, even a datagram that opens under no key ends the wait.
    if (!proven_) return true;
    return opens_under(lane.recv_keys, lane.lane_id, d) && !is_session_proof(lane.recv_keys, lane.lane_id, d);
}

TailDatagram AcceptTail::on_datagram(Conn& lane, std::span<const std::uint8_t> d, const SockAddr& from,
                                     MonoTime now) {
    // A hello is answered as long as the lane lives, as its loop does once the tail is over.
    if (is_hello(d)) {
        std::vector<Outgoing> answer = answer_hello_repeat(lane, d);
        if (answer.empty()) return TailDatagram::Other;
        std::move(answer.begin(), answer.end(), std::back_inserter(sends_));
        return TailDatagram::Hello;
    }
    if (is_word(lane, d)) {
        heard(now);
        // Only Waiting moves to Word: a word that comes after Silent leaves the phase as it is.
        if (phase_ == Phase::Waiting) set_phase(Phase::Word);
        return TailDatagram::Word;
    }
    if (!proven_ || !is_session_proof(lane.recv_keys, lane.lane_id, d)) return TailDatagram::Other;
    // The result is dropped because an old proof is confirmed too; it just does not extend the
    // silence limit.
    if (silence_) (void)silence_->new_proof(parse_packet_header(d)->number, now);
    // Confirmed where this proof came from: a copy sent ahead from elsewhere may have opened the
    // session, and the confirmation, sealed, tells no one but the client anything.
    sends_.push_back(seal_confirmation(lane, from));
    return TailDatagram::Proof;
}

void AcceptTail::heard(MonoTime now) {
    if (silence_) silence_->heard(now);
}

void AcceptTail::on_time(MonoTime now) {
    if (phase_ != Phase::Silent && silence_ && silence_->over(now)) set_phase(Phase::Silent);
}

MonoTime AcceptTail::wake_at() const {
    // Once Silent the deadline lies in the past, and returning it would wake the caller again and
    // again.
    return phase_ != Phase::Silent && silence_ ? silence_->wake_at() : kNever;
}

Error AcceptTail::gone() const { return silence_ ? silence_->gone() : Error::msg("the client went silent"); }

// The one place the phase changes, so that a trace shows each step of the tail.
void AcceptTail::set_phase(Phase next) {
    if (next == phase_) return;
    trace("accepted lane: {} => {}", tail_phase_text(phase_), tail_phase_text(next));
    phase_ = next;
}

}  // namespace ostrand
