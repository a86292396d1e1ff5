#pragma once
// The server's side of a lane's handshake once the lane is open, until its client's first word: a
// repeat of the accepted hello is answered with the cached reply (and, on a lane its client proved,
// a confirmation: that client repeats its hello beside its proof while no confirmation came), a
// repeat of the proof is confirmed where it came from, and a proven client may say nothing new only
// so long. Pure state on the caller's clock: datagrams and the time go in, datagrams to send and the
// time it next needs to run (wake_at) come out; nothing here touches a socket or reads a clock
// (answer_hello_repeats and the lane loops drive it). The lane's Conn is passed in, not held: its
// keys open what comes and seal the confirmations, whose packet numbers are the lane's own.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/transport/accept_core.hpp"
#include "engine/transport/hello.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

// How long a proven session's client may say nothing new while its session is set up: two round
// trips from the reply to its proof, and never less than twelve hello windows, in which a client
// repeats its proof, and each further lane its hello at lane 0's size (the one its repeats are
// answered at), twelve times: a lossy path loses all of them only by a chance that never comes.
inline constexpr Duration kProvenSilenceFloor = 12 * kHelloWindow;

// The signs of life of a proven client while its session is set up (a proof repeated, a further
// lane come, its first word). A proof its client sent once counts once, however often a copy of it
// comes, so a session whose client is gone, or was never there, frees the listener within its limit.
class ProvenSilence {
public:
    ProvenSilence(const Conn& lane0, MonoTime now);
    void heard(MonoTime now) { last_ = now; }
    // True, and counted as life, for a proof newer than every one before.
    bool new_proof(std::uint64_t number, MonoTime now);
    // The first instant at which the silence is over.
    MonoTime wake_at() const { return last_ + limit_ + kNs; }
    bool over(MonoTime now) const { return now >= wake_at(); }
    // Why the session ends once over.
    Error gone() const;

private:
    Duration limit_ = kProvenSilenceFloor;
    MonoTime last_{};
    std::uint64_t newest_proof_ = 0;
};

// The confirmation of a proof: a bare control packet of the lane to `to`, sealed under its keys.
Outgoing seal_confirmation(Conn& lane, const SockAddr& to);

// The sends that answer `d` when it is a repeat of the lane's accepted hello, of the size that was
// taken (a reply of another size could reach the client first and give the two sides different
// datagram sizes): the cached reply and, on a lane its client proved, a confirmation. None for
// anything else.
std::vector<Outgoing> answer_hello_repeat(Conn& lane, std::span<const std::uint8_t> d);

// What a datagram to an open lane's tail was.
enum class TailDatagram : std::uint8_t {
    Hello,  // a repeat of the accepted hello: answered
    Proof,  // a repeat of the proof, sealed under the lane's keys: confirmed where it came from
    Word,   // the client's word: the tail is over, the datagram the lane's loop's
    Other,  // nothing of the lane's: dropped
};

class AcceptTail {
public:
    enum class Phase : std::uint8_t { Waiting, Word, Silent };

    // Of `lane`, just opened at `now`. A lane opened by its client's proof is over when that client
    // says nothing new for its silence limit; any other only at its word.
    AcceptTail(const Conn& lane, MonoTime now);

    // Whether `d` is the client's word, which ends the tail and stays for the lane's loop: of a
    // proven lane only a packet that opens under its keys and is no proof (anyone can send a
    // datagram), of any other whatever is no hello.
    bool is_word(Conn& lane, std::span<const std::uint8_t> d) const;
    TailDatagram on_datagram(Conn& lane, std::span<const std::uint8_t> d, const SockAddr& from, MonoTime now);
    // A sign of life other than a datagram to this lane: a further lane came.
    void heard(MonoTime now);
    // Time passed: the silence may be over, after the client's word too while the session's further
    // lanes are still awaited.
    void on_time(MonoTime now);
    // When this next needs to run: the end of the proven client's silence; never without one.
    MonoTime wake_at() const;
    Phase phase() const { return phase_; }
    // Why the session ends once Silent.
    Error gone() const;
    std::vector<Outgoing> take_sends() { return std::exchange(sends_, {}); }

private:
    void set_phase(Phase next);

    bool proven_ = false;
    std::optional<ProvenSilence> silence_;
    Phase phase_ = Phase::Waiting;
    std::vector<Outgoing> sends_;
};

}  // namespace ostrand
