#pragma once
// The hello handshake that opens a lane, in what its two ends share: its limits, what a hello
// settles, the sealed replies (a grant of lanes, or a refusal that opens no session) and the proof
// of a session's keys with its confirmation. A first hello to a listener commits it to nothing: the
// listener's session starts only once the client has sent a proof (a bare control packet sealed
// under the keys of the listener's fresh nonce) and the listener has confirmed it, so a captured
// hello sent again opens nothing. The client's side is in connect_core (hello_client drives it), the
// server's in accept_core (hello_accept drives it), a busy listener's word to other clients in busy_answer.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/transport/conn.hpp"
#include "engine/transport/net.hpp"
#include "platform/random.hpp"
#include "platform/time_units.hpp"
#include "proto/hello.hpp"

namespace ostrand {

inline constexpr std::size_t kMaxLanes = 16;
inline constexpr std::size_t kHelloFallbackSize = 1252;
inline constexpr Duration kHelloWindow = 300 * kMs;
inline constexpr std::size_t kMaxAnswerError = 180;
// The refusal a lab listener sends, keyed like any reply, to a client's first hello while it
// serves another client: the client says so and tries again later.
inline constexpr std::string_view kListenerBusy = "busy with another copy";
// What a client makes of that refusal, over UDP or TCP alike: trying again later can change it.
Error listener_busy(const SockAddr& server);
// What a client makes of a listener's word that its key is another (other_key_refusal), over UDP
// or TCP alike: "the listener at {} was started with another key file", Final. Heard only where
// no answer sealed under this side's key came in the same window, so a word made by someone on the
// path never outweighs the listener's own.
Error another_key(const SockAddr& server);
// The link of `e` that is that word, if any.
const Error::Link* find_another_key(const Error& e);
inline bool is_another_key(const Error& e) { return find_another_key(e) != nullptr; }
// How long a client keeps asking a listener that says it is busy before it gives the try up: a
// listener takes its next client as soon as a receive has only its linger left, so what is still
// busy after this is another copy, and the client says so well within two seconds.
inline constexpr Duration kBusyPatience = 1'500 * kMs;

struct HelloOutcome {
    std::vector<std::uint32_t> ids;
    std::vector<std::string> want;
    std::optional<std::string> client;
    std::optional<std::string> error;
    std::optional<std::string> to;
    std::uint64_t lanes = 0;
    std::uint64_t max = 0;
    bool pull = false;
    bool put = false;
};

// A client that lost the race for a listener's session to another's proof, and was told so: while
// that session holds the listener, its proof, repeated because the word was lost, is told so again.
struct LostRace {
    std::uint32_t lane = 0;  // its reply's lane, which its proof names
    Key32 master;
    std::array<std::uint8_t, kNonceLen> cnonce{};
    std::size_t reply_size = 0;
};

struct HelloResult {
    Conn conn;
    HelloOutcome outcome;
    std::vector<LostRace> lost;  // of a session opened by a first hello
};

// The sealed reply datagram of `size` bytes. An error text that would not fit is cut further.
std::vector<std::uint8_t> build_hello_reply(PacketKey& reply_key, std::uint64_t pn, std::uint32_t lane_id,
                                            std::span<const std::uint8_t, kNonceLen> server_nonce, std::size_t size,
                                            std::uint64_t lanes, const std::vector<std::uint32_t>& ids,
                                            const HelloAnswer& answer);

// Refusals that open no session, each in a reply sealed under the client nonce of the hello it
// answers, under a server nonce drawn from `random`. Word that the listener is busy, in a reply of
// `size` bytes; empty when it cannot be built.
std::vector<std::uint8_t> busy_reply(const Key32& shared, std::span<const std::uint8_t, kNonceLen> cnonce,
                                     std::uint32_t lane, std::size_t size, const RandomSource& random);
// Word to the sender of a first hello sealed at `sealed`, outside the clock window around `now_s`,
// of how far its clock is off, in a reply of `size` bytes; empty when it cannot be built.
std::vector<std::uint8_t> clock_refusal_reply(const Key32& shared, std::span<const std::uint8_t, kNonceLen> cnonce,
                                              std::uint32_t lane, std::size_t size, std::uint64_t sealed,
                                              std::uint64_t now_s, const RandomSource& random);
// The client's proof and the listener's confirmation: a bare control packet (sequence 0,
// acknowledging 0) sealed under the session's keys, to the peer or to `to`.
Result<void> send_session_proof(Conn& c, const std::optional<SockAddr>& to = std::nullopt);
// True when `d` is a packet of the lane that opens under `keys` (tried on a copy).
bool opens_under(EpochKeys& keys, std::uint32_t lane_id, std::span<const std::uint8_t> d);
// True when `d` is such a packet and a bare control packet: a proof or a confirmation.
bool is_session_proof(EpochKeys& keys, std::uint32_t lane_id, std::span<const std::uint8_t> d);
// The same for a packet of `type` already opened, given its payload.
bool is_proof_payload(std::uint8_t type, std::span<const std::uint8_t> payload);

// A first look at a hello datagram: header checks, type and size.
std::optional<PacketHeader> hello_header(std::span<const std::uint8_t> d, PacketType want);
// A batch that takes one datagram, so that nothing after it is taken from the lane's loop.
RecvBatch single_datagram_batch();

}  // namespace ostrand
