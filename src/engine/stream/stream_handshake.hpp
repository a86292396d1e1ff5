#pragma once
// The handshake that opens a fallback stream, and the far side's accept loop (its bytes laid out
// in stream_hello; what a hello draws is decided by the accept core's stream face).
//
// A timed hello shows the key id of its key and nonce (derive_key_id) where the plain one has its
// connection id, which no lab listener read. A lab listener refuses a timed hello that shows one,
// where it would close the connection without a word: kind 1, the key id is not its key's (value:
// that key id; in clear, the listener having no key of the client's, and the tag zeros); kind 2,
// sealed outside its clock window (value: the sealed time less its clock, seconds, two's complement;
// sealed with the hello keys under packet number 2^41 + index). A hello of an older client shows 0 and is closed without a word.
//
// Both are sealed with an empty encrypted part under packet number 2^40 + index: the hello
// with the hello keys of the shared key and client nonce, the answer with the reply key of the
// session master. Which hello a road speaks is fixed by the road, never read off the wire: the
// file-sharing server's ticket route and the far side over SSH speak the plain one, a lab listener
// the timed one. The accept loop files verified streams into their session by client nonce and
// hands a session on, in index order, once all of its streams have arrived. A hello anyone may
// have copied proves nothing, so a stream that shows a nonce already filed waits beside the first
// (a few at most), and a lab listener and the far side over SSH keep the stream 0 whose first
// frame opens under the session's keys. A client that would wait for the far side to speak first
// (a download over SSH) sends a proof as its first frame. A client nonce opens one session only: a
// hello that comes again once its session is made (a replay) is not answered, nor at a lab
// listener one sealed outside its clock window, or one answered before a restart (its record of
// answered nonces outlives it).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/stream/stream_frames.hpp"
#include "engine/stream/stream_hello.hpp"
#include "engine/transport/accept_core.hpp"
#include "engine/transport/seen_nonces.hpp"
#include "proto/secret.hpp"

namespace ostrand {

// The longest first frame (its payload) an accept loop that awaits one looks at: the client's
// first frame is a control message, a proof, a listener request or an offer.
inline constexpr std::size_t kMaxFirstFrameLen = 65'536;

// One connected stream before its handshake.
struct StreamConn {
    ByteReader reader;
    ByteWriter writer;
    Fd socket;                           // invalid for a stream carried by a child
    std::unique_ptr<StreamChild> child;  // null for TCP
};

// The client's side on freshly connected streams (element i becomes stream i), in the form the
// far side's road speaks. On failure every stream is closed.
Result<std::vector<SealedStream>> stream_client_handshake(std::vector<StreamConn> streams, const Key32& shared,
                                                          std::uint32_t conn_id, StreamHelloForm form);

// The first frame of a client that waits for its far side to speak (a download over SSH): a control
// frame on stream 0 of a kind no copy reads, and every reader passes over, that shows which streams
// showing its hellos are the client's. Sent right after the handshake.
Result<void> send_stream_proof(StreamWriter& stream0);

// Streams of one index that showed the same hello: the client's own and copies sent again by
// others, which a session whose first stream lies waiting for its proof may meet. A later one
// closes the oldest, never the other way round.
inline constexpr std::size_t kMaxStreamsPerIndex = 4;
// Sessions waiting for their streams or their first frame: only a keyed client starts one, so a
// newcomer at the cap closes the oldest, and hellos that never go on hold this many at most.
inline constexpr std::size_t kMaxPendingSessions = 64;

struct PendingSession {
    std::uint16_t count = 0;
    // Per index, the streams that showed its hello, oldest first.
    std::vector<std::vector<SealedStream>> slots;
    std::array<std::uint8_t, 16> server_nonce{};
    Key32 master;
    MonoTime created;
    MonoTime expires;  // then closed with its streams, whatever it waits for
};

// A session waits under its client nonce and the host its streams came from, port aside. Anyone on
// the path can send a client's hello, and its first frame, again from a host of its own: that copy
// is answered under a server nonce, and so keys, of its own, under which the client's frame, copied,
// does not open; a client's streams all come from its one host. Copies from as many hosts as an
// index keeps streams wait beside the client's; a later one closes the oldest.
struct StreamSessionKey {
    std::array<std::uint8_t, 16> nonce{};
    std::array<std::uint8_t, 16> host{};  // IPv6 bytes, IPv4 mapped; zeros for a stream without an address
    bool operator==(const StreamSessionKey&) const = default;
};

struct StreamSessionKeyHash {
    std::size_t operator()(const StreamSessionKey& k) const noexcept;
};

// The session key of a stream showing `nonce`.
StreamSessionKey stream_session_key(std::span<const std::uint8_t, 16> nonce, const StreamConn& conn);

struct PendingSessions {
    PendingSessions() = default;
    explicit PendingSessions(std::optional<std::filesystem::path> record) : seen(std::move(record)) {}
    std::mutex mutex;
    std::unordered_map<StreamSessionKey, PendingSession, StreamSessionKeyHash> table;
    SeenNonces seen;  // of every session made
    // Told of each hello refused with a word to its client (a clock off, another key), and where
    // from; called with `mutex` held.
    std::function<void(AcceptRefusal, const SockAddr&)> refused;
};

struct HandshakePending {};
// Every index has a stream: the session stays in the table under its key until it is taken or
// expires, so that a client's stream that comes after a copy of its hello still joins.
struct HandshakeComplete {
    StreamSessionKey key;
};
using HandshakeOutcome = std::variant<HandshakePending, HandshakeComplete>;

// The server's side of one stream, given its hello bytes (stream_hello_len(form) of them). A
// timed hello is judged against this side's clock now and the record's start.
Result<HandshakeOutcome> stream_handshake(std::span<const std::uint8_t> hello, StreamConn conn, const Key32& shared,
                                          PendingSessions& sessions, StreamHelloForm form);

// Takes a complete session out of the table, in index order: stream `first` of index 0 and, of
// every other index, a stream from the host of that one, the one in the same turn among them or
// else the newest. The streams left are closed.
std::vector<SealedStream> take_session(PendingSessions& sessions, const StreamSessionKey& key, std::size_t first);

// Closes the sessions whose time is up.
void expire_sessions(PendingSessions& sessions, MonoTime now);

// TCP_NODELAY, then two duplicates of `socket` as the reader and writer halves.
Result<StreamConn> prepare_stream_socket(Fd socket);

using StreamSessionSender = chan::Sender<std::vector<SealedStream>>;

struct StreamAcceptLimits {
    // Connections waiting for their hellos, remote ones and loopback ones (the relays of streams
    // carried over SSH) apart: at its kind's cap a newcomer closes the oldest of that kind. Bounds
    // what connections without the key hold (a descriptor and a few bytes each), and never turns a
    // keyed client away, whose hello follows its connection at once.
    std::uint32_t remote = 128;
    std::uint32_t loopback = 512;
    std::chrono::milliseconds hello_deadline{10'000};
    // A lab listener's and the far side's over SSH: a complete session is handed on only once a
    // first frame on one of its streams 0 has come within the hello deadline and opens under the
    // session's keys, which shows which stream is the client's and which a copy of its hello sent by
    // someone without them. While `busy` holds (another session has the listener) it waits, as a UDP
    // client told so keeps asking, and once that patience is spent the client is told so on stream 0
    // instead; a session handed on sets it.
    bool await_first_frame = false;
    std::shared_ptr<std::atomic<bool>> busy;
    // The hello this road takes: a hello of the other form is never answered.
    StreamHelloForm hello_form = StreamHelloForm::Plain;
    // Where the nonces of answered timed hellos are kept across a restart (SeenNonces), if anywhere.
    std::optional<std::filesystem::path> hello_record;
    // A listener's log of refusals: each hello refused with a word (a clock off, another key), and
    // each session told the listener is busy, with the client's address; called on the accept loop.
    std::function<void(AcceptRefusal, const SockAddr&)> refused;
};

struct AcceptCounters {
    std::atomic<std::uint32_t> in_progress{0};
    std::atomic<std::uint32_t> loopback_in_progress{0};
};

// Counts a new connection in and tells whether its kind is below its cap; a refused one is counted
// out again.
bool admit_stream_peer(AcceptCounters& c, bool loopback, const StreamAcceptLimits& limits);

// Body of the accept thread: one thread waits for every connection's hello and first frame, runs
// the handshake of each hello that arrives and hands complete sessions to `sessions` as room
// comes, holding no thread of its own for any of them. Runs until `stop` is requested (callers
// that never stop it pass none).
void stream_listener(Fd listener, Key32 shared, StreamSessionSender sessions, StreamAcceptLimits limits = {},
                     std::stop_token stop = {});

}  // namespace ostrand
