#pragma once
// The accept core's stream face: a stream's hello (its bytes, whether a session already waits under
// its nonce, the time) goes in; the verdict comes out: a new session, a stream that joins the one
// waiting, or a refusal with the 36-byte word the client hears, if any, and why. A hello not met
// before is judged by the one rule the UDP hellos are (hello_rule): its nonce answered before, the
// key id it names, the clock window. Pure: no socket and no clock; the server nonce of a new
// session is drawn here, as the UDP core draws its own. The accept loop of stream_handshake drives
// it, and decides with it whether a complete session goes to its owner, waits, or is told busy.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/stream/stream_hello.hpp"
#include "engine/transport/accept_core.hpp"
#include "engine/transport/seen_nonces.hpp"
#include "proto/secret.hpp"

namespace ostrand {

struct StreamVerdict {
    enum class Kind : std::uint8_t { Open, Join, Refused };
    Kind kind = Kind::Refused;
    std::array<std::uint8_t, 16> nonce{};
    std::uint16_t index = 0;
    std::uint16_t count = 0;
    // Open: the new session's server nonce and master.
    std::array<std::uint8_t, 16> server_nonce{};
    Key32 master;
    // Refused: what the client hears before its stream closes (empty: nothing), and why.
    std::optional<AcceptRefusal> refusal;
    std::vector<std::uint8_t> word;
    std::string why;
};

// Whether a session already waits under a hello's nonce: from the host this stream came from, which
// the stream joins, or only from others, copies of its hello, beside which it opens a session of
// its own host under a server nonce of its own.
enum class StreamFiled : std::uint8_t { None, Here, Elsewhere };

// `hello`: the bytes of the hello the road takes (stream_hello_len(form)). A fresh nonce is added
// to `seen`; one filed elsewhere was added when it was filed.
StreamVerdict judge_stream_hello(const Key32& shared, StreamHelloForm form, SeenNonces& seen,
                                 std::span<const std::uint8_t> hello, StreamFiled filed, AcceptTime now);

// The answer to stream `index` of the session of `master` and `server_nonce`.
std::array<std::uint8_t, 36> seal_stream_answer(const Key32& master, std::span<const std::uint8_t, 16> server_nonce,
                                                std::uint16_t index);

// What becomes of a complete session whose client proved itself: handed to the owner, kept waiting
// while another session has the listener (as a UDP client told so keeps asking), or, once that
// patience (`patient_until`) is spent, told that the listener is busy.
enum class ReadyStep : std::uint8_t { Offer, Wait, TellBusy };
ReadyStep ready_step(bool listener_busy, MonoTime patient_until, MonoTime now);

}  // namespace ostrand
