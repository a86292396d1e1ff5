#pragma once
// Packet formats: the 16-byte header, QUIC-style varints, and the data, ack, control and path check
// payloads.
// Every datagram is header ‖ payload ‖ 16-byte tag; all integers are big-endian.
//
// Parsers never read past their input and fail with fixed texts (WireError points at static
// storage, so a flood of bad datagrams allocates nothing). Writers append to a byte vector so a
// caller can reserve the header first and the tag room last:
//
//   std::vector<uint8_t> d(kHeaderLen);
//   write_packet_header({pn, lane, PacketType::Ack, 1}, d);
//   write_ack_payload(d, fields, ranges, datagram_size);
//   d.resize(d.size() + kTagLen);
//   seal_with_epoch_key(keys, pn, d);                         // proto/crypto.hpp

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace ostrand {

// A fixed error text of packet parsing or opening.
using WireError = std::string_view;
template <class T>
using WireResult = std::expected<T, WireError>;

inline constexpr std::size_t kHeaderLen = 16;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::uint8_t kProtocolVersion = 3;
inline constexpr std::uint64_t kMaxPacketNumber = (std::uint64_t{1} << 62) - 1;
inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

enum class PacketType : std::uint8_t { Hello = 1, HelloReply = 2, Data = 3, Ack = 4, Control = 5, PathCheck = 6 };

struct PacketHeader {
    std::uint64_t number = 0;   // below 2^62
    std::uint32_t lane = 0;
    std::uint8_t type = 0;      // low nibble of byte 0; compare with PacketType
    std::uint8_t flags = 0;     // bit 0 on every packet but a hello that leaves lane ids to the server
    bool operator==(const PacketHeader&) const = default;
};

inline PacketHeader make_header(std::uint64_t number, std::uint32_t lane, PacketType type, std::uint8_t flags = 1) {
    return PacketHeader{number, lane, static_cast<std::uint8_t>(type), flags};
}

// "packet too short" (< 32 bytes), "unknown protocol version N", "packet number out of range".
WireResult<PacketHeader> parse_packet_header(std::span<const std::uint8_t> datagram);
// Writes the 16 header bytes at the start of `out` (which must hold 16 bytes).
void write_packet_header(const PacketHeader& h, std::span<std::uint8_t> out);

// Shortest form; value must be below 2^62.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
std::size_t varint_size(std::uint64_t value);
struct VarintRead {
    std::uint64_t value = 0;
    std::size_t next = 0;  // position after the number
};
// "truncated number" when the bytes end before or inside the number.
WireResult<VarintRead> read_varint(std::span<const std::uint8_t> bytes, std::size_t pos);

// ---- Data ---------------------------------------------------------------------------------

inline constexpr std::size_t kDataHeaderLen = 16;
// A data packet's bytes beyond its block: header, data header and tag.
inline constexpr std::uint64_t kDatagramOverhead = kHeaderLen + kDataHeaderLen + kTagLen;

struct DataPacket {
    std::uint32_t kind = 0;          // 0: carries a block
    std::uint32_t sender_clock = 0;  // µs, truncated
    std::uint64_t block = 0;
    std::span<const std::uint8_t> data;  // into the parsed payload
};

// "data packet too short" below 16 bytes.
WireResult<DataPacket> parse_data_payload(std::span<const std::uint8_t> payload);
// Writes the 16-byte data header into the first bytes of `out` (the block's bytes follow it).
void write_data_header(std::span<std::uint8_t> out, std::uint32_t kind, std::uint32_t sender_clock,
                       std::uint64_t block);

// ---- Ack ----------------------------------------------------------------------------------

inline constexpr std::size_t kAckFixedLen = 42;

// Inclusive packet-number interval.
struct AckRange {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    bool operator==(const AckRange&) const = default;
};

struct AckPacket {
    std::uint64_t largest = 0;
    std::uint32_t ack_delay = 0;       // µs
    std::uint32_t receiver_clock = 0;  // µs, truncated
    std::uint64_t bytes_received = 0;
    std::uint32_t delay_sample = 0;
    std::uint32_t packet_count = 0;
    std::uint64_t receive_limit = 0;
    std::vector<AckRange> ranges;  // newest first
};

// Fills `out` (its range vector is reused). Texts: "ack too short", "ack packet number out of
// range", "bad first ack range", "bad ack range", "truncated number".
WireResult<void> parse_ack_payload(std::span<const std::uint8_t> payload, AckPacket& out);
// Appends the payload for `a` with `ranges` (newest first, disjoint, descending, ranges[0].hi ==
// a.largest; `a.ranges` is ignored). Pairs that would take the payload past datagram_size - 32 are left out; the first
// range is always written. No ranges: the 42-byte fixed part alone.
void write_ack_payload(std::vector<std::uint8_t>& out, const AckPacket& a, std::span<const AckRange> ranges,
                       std::size_t datagram_size);

// ---- Control ------------------------------------------------------------------------------

inline constexpr std::size_t kControlHeaderLen = 10;

struct ControlPacket {
    std::uint32_t seq = 0;  // 0: bare acknowledgement
    std::uint32_t ack = 0;
    std::span<const std::uint8_t> message;  // JSON of a Msg, into the parsed payload
};

// "control packet too short", "control packet length is wrong"; bytes after the message ignored.
WireResult<ControlPacket> parse_control_payload(std::span<const std::uint8_t> payload);
// Appends seq, ack, length and the message (at most 65535 bytes; the caller keeps it within the
// datagram size - 42).
void write_control_payload(std::vector<std::uint8_t>& out, std::uint32_t seq, std::uint32_t ack,
                           std::span<const std::uint8_t> message);

// ---- Path check ---------------------------------------------------------------------------
// A server's challenge to an address its lane's packets came from, and the client's answer echoing
// the challenge's token: u8 kind ‖ 16-byte token. Sent only to a peer whose hello listed
// "pathcheck"; a reader that predates the type passes it over as it does every type it does not know.

inline constexpr std::size_t kPathTokenLen = 16;
inline constexpr std::size_t kPathCheckLen = 1 + kPathTokenLen;
using PathToken = std::array<std::uint8_t, kPathTokenLen>;

enum class PathCheckKind : std::uint8_t { Challenge = 1, Answer = 2 };

struct PathCheckPacket {
    PathCheckKind kind = PathCheckKind::Challenge;
    PathToken token{};
};

// "path check too short" below 17 bytes, "unknown path check kind"; bytes after the token ignored.
WireResult<PathCheckPacket> parse_path_check_payload(std::span<const std::uint8_t> payload);
void write_path_check_payload(std::vector<std::uint8_t>& out, PathCheckKind kind, const PathToken& token);

// ---- Big-endian helpers -------------------------------------------------------------------

inline std::uint16_t load_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t load_be64(const std::uint8_t* p) {
    return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}
inline void store_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline void append_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.resize(out.size() + 2);
    store_be16(out.data() + out.size() - 2, v);
}
inline void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.resize(out.size() + 4);
    store_be32(out.data() + out.size() - 4, v);
}
inline void append_be64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    out.resize(out.size() + 8);
    store_be64(out.data() + out.size() - 8, v);
}

}  // namespace ostrand
