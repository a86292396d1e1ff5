#include <gtest/gtest.h>

#include "proto/hex.hpp"
#include "proto/wire.hpp"

using namespace ostrand;

namespace {

std::vector<std::uint8_t> datagram(std::uint8_t b0, std::uint64_t pn, std::size_t len = 32) {
    std::vector<std::uint8_t> d(len, 0);
    d[0] = b0;
    d[1] = 1;
    store_be32(d.data() + 4, 77);
    store_be64(d.data() + 8, pn);
    return d;
}

std::string err(WireError e) { return std::string(e); }

}  // namespace

TEST(Wire, HeaderParsing) {
    EXPECT_EQ(err(parse_packet_header(datagram(0x35, 1, 31)).error()), "packet too short");
    auto h = parse_packet_header(datagram(0x35, 9));
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (PacketHeader{9, 77, 5, 1}));
    EXPECT_EQ(err(parse_packet_header(datagram(0x40, 1)).error()), "unknown protocol version 4");
    EXPECT_EQ(err(parse_packet_header(datagram(0x2F, 1)).error()), "unknown protocol version 2");
    EXPECT_EQ(err(parse_packet_header(datagram(0xF3, 1)).error()), "unknown protocol version 15");
    EXPECT_TRUE(parse_packet_header(datagram(0x33, kMaxPacketNumber)));
    EXPECT_EQ(err(parse_packet_header(datagram(0x33, kMaxPacketNumber + 1)).error()), "packet number out of range");
    EXPECT_EQ(err(parse_packet_header(datagram(0x33, ~0ull)).error()), "packet number out of range");
}

TEST(Wire, HeaderWriting) {
    std::uint8_t buf[16];
    write_packet_header(PacketHeader{0x0102030405060708ull, 0xA0B0C0D0, 0x1F, 0}, buf);
    EXPECT_EQ(hex_encode(buf), "3f000000a0b0c0d00102030405060708");
    write_packet_header(make_header(5, 1, PacketType::Control), buf);
    EXPECT_EQ(hex_encode(buf), "35010000000000010000000000000005");
}

TEST(Wire, Varints) {
    struct Case {
        std::uint64_t v;
        std::string_view hex;
    } cases[] = {
        {0, "00"}, {63, "3f"}, {64, "4040"}, {16383, "7fff"}, {16384, "80004000"}, {(1u << 30) - 1, "bfffffff"},
        {1u << 30, "c000000040000000"}, {kMaxVarint, "ffffffffffffffff"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out{0xAA};
        put_varint(out, c.v);
        EXPECT_EQ(hex_encode(std::span(out).subspan(1)), c.hex) << c.v;
        EXPECT_EQ(varint_size(c.v), c.hex.size() / 2);
        auto r = read_varint(out, 1);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->value, c.v);
        EXPECT_EQ(r->next, out.size());
        // Every shorter prefix is truncated.
        for (std::size_t n = 1; n < out.size(); ++n)
            EXPECT_EQ(err(read_varint(std::span(out).first(n), 1).error()), "truncated number");
    }
    std::vector<std::uint8_t> longer{0x40, 0x05};
    EXPECT_EQ(read_varint(longer, 0)->value, 5u);
}

TEST(Wire, DataPayload) {
    std::vector<std::uint8_t> p(kDataHeaderLen);
    write_data_header(p, 0, 0xDEADBEEF, 12345678901ull);
    EXPECT_EQ(err(parse_data_payload(std::span(p).first(15)).error()), "data packet too short");
    auto d = parse_data_payload(p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->sender_clock, 0xDEADBEEFu);
    EXPECT_EQ(d->block, 12345678901ull);
    EXPECT_TRUE(d->data.empty());
    p.push_back(7);
    EXPECT_EQ(parse_data_payload(p)->data.size(), 1u);
}

namespace {

AckPacket fixed(std::uint64_t largest) {
    AckPacket a;
    a.largest = largest;
    a.ack_delay = 1;
    a.receiver_clock = 2;
    a.bytes_received = 3;
    a.delay_sample = 4;
    a.packet_count = 5;
    a.receive_limit = 6;
    return a;
}

std::vector<std::uint8_t> ack_bytes(std::uint64_t largest, std::uint16_t count, std::vector<std::uint64_t> varints) {
    std::vector<std::uint8_t> p;
    write_ack_payload(p, fixed(largest), {}, 1500);
    store_be16(p.data() + 40, count);
    for (auto v : varints) put_varint(p, v);
    return p;
}

}  // namespace

TEST(Wire, AckWriteAndRead) {
    // Received 0 and 2..5.
    std::vector<AckRange> ranges{{2, 5}, {0, 0}};
    std::vector<std::uint8_t> p;
    write_ack_payload(p, fixed(5), ranges, 1500);
    EXPECT_EQ(hex_encode(std::span(p).subspan(40)), "0001" "04" "01" "01");
    AckPacket a;
    ASSERT_TRUE(parse_ack_payload(p, a));
    EXPECT_EQ(a.largest, 5u);
    EXPECT_EQ(a.ack_delay, 1u);
    EXPECT_EQ(a.receiver_clock, 2u);
    EXPECT_EQ(a.bytes_received, 3u);
    EXPECT_EQ(a.delay_sample, 4u);
    EXPECT_EQ(a.packet_count, 5u);
    EXPECT_EQ(a.receive_limit, 6u);
    EXPECT_EQ(a.ranges, ranges);

    p.clear();
    write_ack_payload(p, fixed(5), {}, 1500);
    EXPECT_EQ(p.size(), kAckFixedLen);
    ASSERT_TRUE(parse_ack_payload(p, a));
    EXPECT_TRUE(a.ranges.empty());
}

TEST(Wire, AckWriterStopsAtDatagramSize) {
    std::vector<AckRange> ranges;
    for (std::uint64_t i = 0; i < 200; ++i) ranges.push_back({1000 - 4 * i - 1, 1000 - 4 * i});
    // 42 fixed + 1 first length; each pair takes 2 bytes; datagram 32 + 50 leaves room for 3 pairs.
    std::vector<std::uint8_t> p;
    write_ack_payload(p, fixed(1000), ranges, 32 + 50);
    EXPECT_EQ(p.size(), 49u);
    AckPacket a;
    ASSERT_TRUE(parse_ack_payload(p, a));
    EXPECT_EQ(a.ranges, std::vector<AckRange>(ranges.begin(), ranges.begin() + 4));
}

TEST(Wire, AckReadingErrors) {
    AckPacket a;
    std::vector<std::uint8_t> p = ack_bytes(5, 0, {});
    EXPECT_EQ(err(parse_ack_payload(std::span(p).first(41), a).error()), "ack too short");
    struct Case {
        std::uint64_t largest;
        std::uint16_t count;
        std::vector<std::uint64_t> varints;
        std::string_view error;  // empty: reads
    } cases[] = {
        {kMaxPacketNumber + 1, 0, {}, "ack packet number out of range"},
        {5, 0, {6}, ""},  // covers 0..5
        {5, 0, {7}, "bad first ack range"},
        {5, 0, {0}, "bad first ack range"},
        {5, 1, {4}, "truncated number"},
        {5, 2, {4, 1, 1}, "truncated number"},
        {5, 1, {4, 1, 0}, "bad ack range"},
        {5, 1, {4, 1, 2}, "bad ack range"},  // would begin below 0
        {5, 1, {4, 0, 2}, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_ack_payload(ack_bytes(c.largest, c.count, c.varints), a);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.largest;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(err(r.error()), c.error);
        }
    }
    ASSERT_TRUE(parse_ack_payload(ack_bytes(5, 0, {6}), a));
    EXPECT_EQ(a.ranges, (std::vector<AckRange>{{0, 5}}));
}

TEST(Wire, ControlPayload) {
    std::vector<std::uint8_t> p;
    std::string_view m = "{\"t\"}";
    write_control_payload(p, 7, 3, {reinterpret_cast<const std::uint8_t*>(m.data()), m.size()});
    EXPECT_EQ(hex_encode(std::span(p).first(10)), "00000007000000030005");
    auto c = parse_control_payload(p);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->seq, 7u);
    EXPECT_EQ(c->ack, 3u);
    EXPECT_EQ(std::string(c->message.begin(), c->message.end()), m);
    EXPECT_EQ(err(parse_control_payload(std::span(p).first(9)).error()), "control packet too short");
    EXPECT_EQ(err(parse_control_payload(std::span(p).first(14)).error()), "control packet length is wrong");
    p.push_back(1);  // ignored
    EXPECT_EQ(parse_control_payload(p)->message.size(), 5u);
}

TEST(Wire, PathCheckPayload) {
    PathToken token{};
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xA0 + i);
    std::vector<std::uint8_t> p;
    write_path_check_payload(p, PathCheckKind::Answer, token);
    EXPECT_EQ(hex_encode(p), "02a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    auto c = parse_path_check_payload(p);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, PathCheckKind::Answer);
    EXPECT_EQ(c->token, token);
    EXPECT_EQ(err(parse_path_check_payload(std::span(p).first(16)).error()), "path check too short");
    p.push_back(9);  // ignored
    EXPECT_EQ(parse_path_check_payload(p)->token, token);
    for (std::uint8_t kind : {0, 3, 0xFF}) {
        p[0] = kind;
        EXPECT_EQ(err(parse_path_check_payload(p).error()), "unknown path check kind") << int{kind};
    }
    p[0] = 1;
    EXPECT_EQ(parse_path_check_payload(p)->kind, PathCheckKind::Challenge);
}
