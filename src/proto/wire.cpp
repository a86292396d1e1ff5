#include "proto/wire.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace ostrand {

namespace {

const std::array<std::string, 16>& version_texts() {
    static const std::array<std::string, 16> texts = [] {
        std::array<std::string, 16> t;
        for (int i = 0; i < 16; ++i) t[static_cast<std::size_t>(i)] = "unknown protocol version " + std::to_string(i);
        return t;
    }();
    return texts;
}

constexpr std::uint64_t kTopBits = std::uint64_t{3} << 62;

}  // namespace

WireResult<PacketHeader> parse_packet_header(std::span<const std::uint8_t> d) {
    if (d.size() < kHeaderLen + kTagLen) return std::unexpected(WireError("packet too short"));
    std::uint8_t version = d[0] >> 4;
    if (version != kProtocolVersion) return std::unexpected(WireError(version_texts()[version]));
    std::uint64_t number = load_be64(d.data() + 8);
    if (number & kTopBits) return std::unexpected(WireError("packet number out of range"));
    return PacketHeader{number, load_be32(d.data() + 4), static_cast<std::uint8_t>(d[0] & 0x0F), d[1]};
}

void write_packet_header(const PacketHeader& h, std::span<std::uint8_t> out) {
    std::uint8_t* p = out.first(kHeaderLen).data();
    p[0] = static_cast<std::uint8_t>(0x30 | (h.type & 0x0F));
    p[1] = h.flags;
    p[2] = 0;
    p[3] = 0;
    store_be32(p + 4, h.lane);
    store_be64(p + 8, h.number);
}

std::size_t varint_size(std::uint64_t v) {
    if (v < 64) return 1;
    if (v < 16384) return 2;
    if (v < (std::uint64_t{1} << 30)) return 4;
    return 8;
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    switch (varint_size(v)) {
    case 1: out.push_back(static_cast<std::uint8_t>(v)); break;
    case 2: append_be16(out, static_cast<std::uint16_t>(v | 0x4000)); break;
    case 4: append_be32(out, static_cast<std::uint32_t>(v | 0x80000000u)); break;
    default: append_be64(out, (v & kMaxVarint) | kTopBits); break;
    }
}

WireResult<VarintRead> read_varint(std::span<const std::uint8_t> b, std::size_t pos) {
    if (pos >= b.size()) return std::unexpected(WireError("truncated number"));
    std::size_t len = std::size_t{1} << (b[pos] >> 6);
    if (b.size() - pos < len) return std::unexpected(WireError("truncated number"));
    std::uint64_t v = b[pos] & 0x3F;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | b[pos + i];
    return VarintRead{v, pos + len};
}

WireResult<DataPacket> parse_data_payload(std::span<const std::uint8_t> p) {
    if (p.size() < kDataHeaderLen) return std::unexpected(WireError("data packet too short"));
    return DataPacket{load_be32(p.data()), load_be32(p.data() + 4), load_be64(p.data() + 8), p.subspan(kDataHeaderLen)};
}

void write_data_header(std::span<std::uint8_t> out, std::uint32_t kind, std::uint32_t sender_clock,
                       std::uint64_t block) {
    std::uint8_t* p = out.first(kDataHeaderLen).data();
    store_be32(p, kind);
    store_be32(p + 4, sender_clock);
    store_be64(p + 8, block);
}

WireResult<void> parse_ack_payload(std::span<const std::uint8_t> p, AckPacket& a) {
    a.ranges.clear();
    if (p.size() < kAckFixedLen) return std::unexpected(WireError("ack too short"));
    const std::uint8_t* d = p.data();
    a.largest = load_be64(d);
    if (a.largest & kTopBits) return std::unexpected(WireError("ack packet number out of range"));
    a.ack_delay = load_be32(d + 8);
    a.receiver_clock = load_be32(d + 12);
    a.bytes_received = load_be64(d + 16);
    a.delay_sample = load_be32(d + 24);
    a.packet_count = load_be32(d + 28);
    a.receive_limit = load_be64(d + 32);
    std::uint16_t count = load_be16(d + 40);
    if (p.size() == kAckFixedLen) return {};
    auto first = read_varint(p, kAckFixedLen);
    if (!first) return std::unexpected(first.error());
    if (first->value == 0 || first->value > a.largest + 1) return std::unexpected(WireError("bad first ack range"));
    std::uint64_t lo = a.largest + 1 - first->value;
    a.ranges.push_back({lo, a.largest});
    std::size_t pos = first->next;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto gap = read_varint(p, pos);
        if (!gap) return std::unexpected(gap.error());
        auto len = read_varint(p, gap->next);
        if (!len) return std::unexpected(len.error());
        pos = len->next;
        if (len->value == 0 || lo < gap->value + len->value) return std::unexpected(WireError("bad ack range"));
        std::uint64_t hi = lo - gap->value - 1;
        lo = lo - gap->value - len->value;
        a.ranges.push_back({lo, hi});
    }
    return {};
}

void write_ack_payload(std::vector<std::uint8_t>& out, const AckPacket& a, std::span<const AckRange> ranges,
                       std::size_t datagram_size) {
    std::size_t start = out.size();
    append_be64(out, a.largest);
    append_be32(out, a.ack_delay);
    append_be32(out, a.receiver_clock);
    append_be64(out, a.bytes_received);
    append_be32(out, a.delay_sample);
    append_be32(out, a.packet_count);
    append_be64(out, a.receive_limit);
    append_be16(out, 0);
    if (ranges.empty()) return;
    put_varint(out, ranges[0].hi - ranges[0].lo + 1);
    std::size_t limit = datagram_size >= 32 ? datagram_size - 32 : 0;
    std::uint16_t pairs = 0;
    for (std::size_t i = 1; i < ranges.size() && pairs < 0xFFFF; ++i) {
        std::uint64_t gap = ranges[i - 1].lo - ranges[i].hi - 1;
        std::uint64_t len = ranges[i].hi - ranges[i].lo + 1;
        if (out.size() - start + varint_size(gap) + varint_size(len) > limit) break;
        put_varint(out, gap);
        put_varint(out, len);
        ++pairs;
    }
    store_be16(out.data() + start + 40, pairs);
}

WireResult<ControlPacket> parse_control_payload(std::span<const std::uint8_t> p) {
    if (p.size() < kControlHeaderLen) return std::unexpected(WireError("control packet too short"));
    std::size_t len = load_be16(p.data() + 8);
    if (kControlHeaderLen + len > p.size()) return std::unexpected(WireError("control packet length is wrong"));
    return ControlPacket{load_be32(p.data()), load_be32(p.data() + 4), p.subspan(kControlHeaderLen, len)};
}

void write_control_payload(std::vector<std::uint8_t>& out, std::uint32_t seq, std::uint32_t ack,
                           std::span<const std::uint8_t> message) {
    append_be32(out, seq);
    append_be32(out, ack);
    append_be16(out, static_cast<std::uint16_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
}

WireResult<PathCheckPacket> parse_path_check_payload(std::span<const std::uint8_t> p) {
    if (p.size() < kPathCheckLen) return std::unexpected(WireError("path check too short"));
    const auto kind = static_cast<PathCheckKind>(p[0]);
    if (kind != PathCheckKind::Challenge && kind != PathCheckKind::Answer)
        return std::unexpected(WireError("unknown path check kind"));
    PathCheckPacket out{kind, {}};
    std::copy_n(p.begin() + 1, kPathTokenLen, out.token.begin());
    return out;
}

void write_path_check_payload(std::vector<std::uint8_t>& out, PathCheckKind kind, const PathToken& token) {
    out.push_back(static_cast<std::uint8_t>(kind));
    out.insert(out.end(), token.begin(), token.end());
}

}  // namespace ostrand
