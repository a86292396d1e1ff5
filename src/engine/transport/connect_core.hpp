#pragma once
// The client's side of the hello handshake as a core: datagrams that reached the lane's socket (bytes,
// the address they came from, the time) and the passing of time go in; datagrams to send and to
// whom, and at last an open lane or a refusal with its kind, come out. It holds the hello's size
// schedule and resends, the checks on a reply, a listener's word that its key is another, a busy
// listener's answers, and on a lane that a listener proves the proof of the session's keys until it
// is confirmed. Pure state on the caller's clock: nothing here touches a socket, reads a clock,
// starts a thread or draws random bytes but from the caller's source (udp_hello in hello_client
// drives it).
//
// Anyone on the path can send the client's hello again, its proof or any packet of its, and unsealed
// datagrams in the listener's name. So only what is sealed under this hello's nonce decides: a reply,
// a busy word, a refusal (a clock out of the listener's window among them). The one unsealed word it
// heeds, that the listener holds another key, names this hello's key id and nonce and comes from the
// listener's address, and it ends the try only when no sealed answer came in the same window: a
// copy of the hello sent elsewhere never reads as a wrong key, and a listener of this key outweighs
// any such word.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/transport/hello.hpp"
#include "platform/random.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

// What a client's first hello asks of a lab listener.
struct HelloRequest {
    std::vector<std::string> want;
    std::uint64_t max = 0;
    std::optional<std::string> to;
    // Set once an answer sealed under the shared key came (a reply, or word that the listener is
    // busy): a listener is there, whatever becomes of the session.
    std::atomic<bool>* answered = nullptr;
};

// The datagram sizes of each attempt, with the ceiling that refusals lower.
class HelloSchedule {
public:
    // `mtu` 0: 1472 for an IPv4 peer, 1452 for IPv6. `one_size`: every attempt at the full size,
    // one the path is known to carry both ways.
    HelloSchedule(std::uint64_t mtu, const SockAddr& peer, bool one_size = false);
    // The sizes of attempt k under the current ceiling.
    std::vector<std::size_t> attempt(std::uint64_t k) const;
    void lower_ceiling(std::size_t s) { ceiling_ = s; }

private:
    std::size_t full_ = 0;
    std::vector<std::size_t> entries_;
    std::size_t ceiling_ = SIZE_MAX;
};

struct ConnectConfig {
    SockAddr server;
    Key32 shared;
    std::uint64_t mtu = 0;          // 0: none given
    Duration deadline{};            // looked at only when a window ends
    std::uint64_t lanes = 1;        // asked for
    bool first = false;             // leaves the lane ids to a listener
    std::uint32_t lane_id = 0;      // a lane hello's
    // A further lane's: `mtu` is that of lane 0, whose hello and reply crossed the path at that size.
    // A listener answers a hello's repeats only at the size it first took, so one that fell back to a
    // smaller size after a lost reply would go unanswered while the listener waits for the lane.
    bool size_known = false;
    HelloRequest request;           // of a first hello; `answered` is the driver's
    std::uint64_t unix_s = 0;       // the wall clock, which a first hello seals
    RandomSource random = random_bytes;  // its client nonces
};

// How a try ends without a lane.
enum class ConnectRefusal : std::uint8_t {
    NoAnswer,     // nothing sealed under this hello's nonce came before the deadline
    Busy,         // the listener serves another copy
    OtherKey,     // the listener holds another key
    Unconfirmed,  // it answered but did not confirm the proof
    Unfit,        // the hello cannot be built, or the reply names lanes it may not
    Stopped,      // the caller stopped the try
};

// A datagram the core asks the caller to send.
struct ConnectSend {
    SockAddr to;
    std::vector<std::uint8_t> bytes;
};

class ConnectCore {
public:
    enum class Phase : std::uint8_t { Asking, Proving, Open, Refused };

    ConnectCore(ConnectConfig config, MonoTime now);

    // A datagram that reached the lane's socket. Once the lane is open, the rest is the lane's: a
    // datagram that opened it (the listener's confirmation, or its first packet) is kept for it.
    void on_datagram(std::span<const std::uint8_t> d, const SockAddr& from, MonoTime now);
    // Time passed: due at wake_at(), when a window ends.
    void on_time(MonoTime now);
    MonoTime wake_at() const { return window_end_; }
    // The last hello handed out could not leave: the path refused it as too long.
    void too_big(MonoTime now);
    void stop();
    std::vector<ConnectSend> take_sends() { return std::exchange(sends_, {}); }

    Phase phase() const { return phase_; }
    // Set once an answer sealed under this key came.
    bool answered() const { return answered_; }
    // Whether the datagram last given to on_datagram opened the lane and is the lane's.
    bool keeps_datagram() const { return kept_; }
    std::optional<ConnectRefusal> refusal() const { return refusal_; }
    // The error of a refused try, with the message the user reads.
    Error error() const;
    // The open lane on `socket`: its packet numbers go on from the proofs already sent.
    HelloResult take_lane(LaneSocket socket);

private:
    void send_attempt(MonoTime now);
    bool send_hello(std::size_t s);
    void take_reply(std::span<const std::uint8_t> d, const SockAddr& from, MonoTime now);
    void open_reply(MonoTime now);
    void end_hello_window(MonoTime now);
    void send_proof(MonoTime now);
    void refuse(ConnectRefusal kind, std::string message = {});
    void set_phase(Phase next);

    ConnectConfig cfg_;
    HelloSchedule schedule_;
    ClientHelloFields fields_;
    std::array<std::uint8_t, kNonceLen> cnonce_{};
    PacketKey hello_key_;
    std::uint32_t key_id_ = 0;
    MonoTime start_{};
    std::uint64_t attempt_ = 0;
    std::uint64_t counter_ = 0;  // hellos built
    MonoTime window_end_{};
    Phase phase_ = Phase::Asking;

    std::vector<std::uint8_t> reply_;
    std::optional<Key32> master_;
    std::optional<EpochKeys> send_keys_, recv_keys_;  // of the proof, and of the listener's answer to it
    std::uint32_t lane_ = 0;
    std::uint64_t next_pn_ = 0;
    HelloOutcome outcome_;
    std::vector<std::string> peer_features_;

    std::optional<MonoTime> busy_since_;       // when a busy listener first said so
    bool renew_nonce_ = false;                 // set by a busy answer to this nonce
    bool other_key_ = false;                   // the listener said this nonce's key id is not its key's
    bool answered_ = false;
    bool kept_ = false;
    std::optional<ConnectRefusal> refusal_;
    std::string message_;
    std::vector<ConnectSend> sends_;
};

}  // namespace ostrand
