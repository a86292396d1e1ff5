#pragma once
// The frames of the stream fallback. After its handshake every stream is a pair of byte pipes,
// each sealed with its own AES-256-GCM key; a frame is a 16-byte clear header (the associated
// data), the sealed payload and the tag:
//
//   type (1: data, 2: end, 3: control) | 3 zero bytes | length L (u32) | value (u64) | payload | tag
//
// Data frames carry a file offset, end frames the byte count their stream carried, control
// frames one Msg as JSON. Stream 0 carries the control channel of a copy.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/transport/channel.hpp"
#include "platform/error.hpp"
#include "platform/time_units.hpp"
#include "platform/udp.hpp"
#include "proto/crypto.hpp"
#include "proto/msg.hpp"

namespace ostrand {

inline constexpr std::uint64_t kStreamChunk = 1'048'064;  // 736 x 1424
inline constexpr std::uint32_t kMaxFramePayload = kStreamChunk + 65'536;
inline constexpr std::size_t kFrameHeaderLen = 16;
inline constexpr std::size_t kFrameOverhead = 32;  // header and tag
inline constexpr std::uint8_t kFrameData = 1;
inline constexpr std::uint8_t kFrameEnd = 2;
inline constexpr std::uint8_t kFrameControl = 3;
inline constexpr std::chrono::milliseconds kStreamIoTimeout{120'000};

// The process that carries a stream through SSH (the client's `ssh ... relay PORT` child).
class StreamChild {
public:
    virtual ~StreamChild() = default;
    // True once the process has ended; never waits.
    virtual Result<bool> try_wait() = 0;
    virtual void terminate() = 0;
    virtual void close_input() = 0;
    // Waits for the end without a limit.
    virtual void wait() = 0;
};

// One end of a byte pipe: a descriptor of the socket, or one of the child's pipes.
struct ByteReader {
    Fd fd;
};
struct ByteWriter {
    Fd fd;
    bool socket = false;
};

// What bounds every wait of a stream's reads and writes: a stop request ends one at once, and a
// far side that moves no byte for `silence` fails it, a stalled path or peer being a passing fault.
struct StreamBound {
    std::stop_token stop;
    std::chrono::milliseconds silence = kStreamIoTimeout;
};

struct StreamReader {
    PacketKey key;
    ByteReader io;
    std::uint64_t counter = 0;
    StreamBound bound;
};

struct StreamWriter {
    PacketKey key;
    ByteWriter io;
    std::uint64_t counter = 0;
    StreamBound bound;
};

// Fills `dst` from `fd` within `bound`. Errors: "the other end closed the connection", the
// system's, "stopped", and the silence's "no progress for {} s; the path or the other side is
// gone" (all but the system's marked passing).
Result<void> stream_read_exact(int fd, std::span<std::uint8_t> dst, const StreamBound& bound);
// Writes all of `src` within `bound`: errors the system's, "stopped" and the silence's.
Result<void> stream_write_all(const ByteWriter& io, std::span<const std::uint8_t> src, const StreamBound& bound);
// Whether `e` is a bounded wait's own end (a stop or the silence), not the stream's; whether it
// is the stop alone, which some other failure asked for.
bool is_stream_wait_end(const Error& e);
bool is_stream_stop(const Error& e);
// The silence's failure, as a wait or a side's own clock tells it: passing.
Error stream_silence_error(std::chrono::milliseconds silence);

// One stream after its handshake.
struct SealedStream {
    StreamReader reader;
    StreamWriter writer;
    Fd socket;                           // invalid for a stream carried by a child
    std::unique_ptr<StreamChild> child;  // null for TCP
};

// A session's streams split into halves, each list in stream order.
struct StreamSet {
    // Stops every wait of the set's readers and writers, whichever thread holds them.
    std::stop_source stop;
    std::vector<std::optional<StreamReader>> readers;
    std::vector<std::optional<StreamWriter>> writers;  // empty while a sender thread holds it
    std::vector<std::unique_ptr<StreamChild>> children;
    std::vector<Fd> sockets;
};

struct FrameHead {
    std::uint8_t type = 0;
    std::uint64_t value = 0;
};

// Reads, opens and checks one frame within the reader's bound; `buf` then holds exactly the
// payload. Errors: "stream closed", "stream closed inside a frame" (each over the read error),
// "bad frame on stream", "packet failed the tamper check" (the counter then stays); a stop or the
// silence as the wait said it.
Result<FrameHead> read_frame(StreamReader& r, std::vector<std::uint8_t>& buf);

// Seals and writes `buf` (header room, payload, tag room: 32 + L bytes) in place, within the
// writer's bound. "stream closed while sending" over the write error; a stop or the silence as
// the wait said it.
Result<void> write_frame(StreamWriter& w, std::uint8_t type, std::uint64_t value, std::span<std::uint8_t> buf);

Result<void> send_stream_control(StreamWriter& w, const Msg& m);

// The next control message of a known kind; unknown kinds are passed over.
Result<Msg> read_control_message(StreamReader& r);

struct StreamEvent {
    enum class Kind { data, end, control, failed };
    Kind kind = Kind::failed;
    std::uint16_t stream = 0;
    std::uint64_t value = 0;             // data: offset; end: the stream's byte count
    std::vector<std::uint8_t> payload;   // data
    std::optional<Msg> msg;              // control
    Error error;                         // failed, with its marks
};

// Body of an "ostrand-rx" thread: hands every frame of one stream on as an event. Stream 0
// keeps reading after its end frame (the closing messages follow it); the others stop there.
void control_reader_thread(StreamReader reader, std::uint16_t index, chan::Sender<StreamEvent> events);

// 120 s receive and send time-outs on every valid socket; failures are ignored.
void set_stream_timeouts(const std::vector<Fd>& sockets);

// The pacing clock: `state` is when the bytes sent so far would have finished at `rate` bytes
// per second, never older than 100 ms before now. Gives how long to wait before sending `bytes`.
Duration next_send_time(MonoTime& state, std::uint64_t bytes, double rate);
Duration next_send_time_at(MonoTime& state, std::uint64_t bytes, double rate, MonoTime now);

// Every reader and writer bound by the set's stop and, until the copy starts, by the receive
// time-out its connection set up (a stream carried by a child: kStreamIoTimeout).
StreamSet split_stream_sockets(std::vector<SealedStream> streams);

// Once the copy starts (the offer accepted): the sockets' time-outs (set_stream_timeouts), and
// `silence` as the limit of every reader and writer still in the set.
void start_stream_silence(StreamSet& set, std::chrono::milliseconds silence);

// Stops every wait of the set's readers and writers, closes the writers, shuts the sockets down
// and closes them, and gives carrying children 5 s in all to end before they are terminated.
// Readers are the caller's: a thread's reader closes, and with it the connection (reset when
// bytes came that nobody read), once the thread has seen the stop.
void close_streams(StreamSet& set);

// "Accept { file_id: 0, max_data: 0, have: [(0, 2)] }": the message as error texts show it.
std::string msg_debug_text(const Msg& m);

}  // namespace ostrand
