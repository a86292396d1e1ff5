#include <gtest/gtest.h>

#include "proto/hello.hpp"
#include "proto/hex.hpp"

using namespace ostrand;

namespace {

// An opened-looking hello datagram of size s holding `json` (no sealing needed to read a body).
std::vector<std::uint8_t> body_datagram(std::string_view json, std::size_t s = kHelloMinSize,
                                        std::optional<std::size_t> len = std::nullopt) {
    std::vector<std::uint8_t> d(s, 0);
    store_be16(d.data() + 32, static_cast<std::uint16_t>(len.value_or(json.size())));
    std::copy(json.begin(), json.end(), d.begin() + 34);
    return d;
}

HelloBody body_of(std::string_view json) { return read_hello_body(body_datagram(json)); }

}  // namespace

TEST(Hello, JsonWriters) {
    ClientHelloFields c;
    c.size = 1472;
    c.lanes = 4;
    c.client = "ostrand-cli/2.16.0 (linux; x86_64)";
    EXPECT_EQ(client_hello_json(c),
              R"j({"v":1,"size":1472,"lanes":4,"client":"ostrand-cli/2.16.0 (linux; x86_64)","feat":["pace","until","checkprog","pathcheck","laneproof","leftout"]})j");
    c.client.reset();
    c.want = {"/a", "b\"c"};
    c.max = 125000000;
    c.to = "dst";
    EXPECT_EQ(client_hello_json(c),
              R"({"v":1,"size":1472,"lanes":4,"feat":["pace","until","checkprog","pathcheck","laneproof","leftout"],"want":["/a","b\"c"],"max":125000000,"to":"dst"})");

    HelloReplyFields r;
    r.lanes = 2;
    EXPECT_EQ(hello_reply_json(r), R"({"v":1,"lanes":2,"feat":["pace","until","checkprog","pathcheck","laneproof","leftout"]})");
    r.ids = {8, 9};
    r.pull = true;
    r.put = true;
    r.error = "no";
    EXPECT_EQ(hello_reply_json(r),
              R"({"v":1,"lanes":2,"ids":[8,9],"feat":["pace","until","checkprog","pathcheck","laneproof","leftout"],"pull":true,"put":true,"error":"no"})");
    // What the writers produce reads back.
    HelloBody b = body_of(hello_reply_json(r));
    EXPECT_EQ(b.lanes, 2u);
    EXPECT_EQ(b.ids, (std::vector<std::uint32_t>{8, 9}));
    EXPECT_EQ(b.feat, hello_features());
    EXPECT_TRUE(b.pull && b.put);
    EXPECT_EQ(b.error, "no");
}

TEST(Hello, BodyReading) {
    HelloBody b = body_of(R"( {"v":1,"size":1232,"lanes":null,"client":"x","want":["p"],"max":5,"to":null,"odd":{"a":[1]}} )");
    EXPECT_FALSE(b.lanes);
    EXPECT_EQ(b.client, "x");
    EXPECT_EQ(b.want, std::vector<std::string>{"p"});
    EXPECT_EQ(b.max, 5u);
    EXPECT_FALSE(b.to);

    const HelloBody empty{};
    for (std::string_view bad : {R"({"lanes":-1})", R"({"lanes":2.5})", R"({"lanes":"2"})", R"({"lanes":1,"lanes":1})",
                                 R"({"ids":[4294967296]})", R"({"lanes":1} x)", R"([1])", "", R"({"pull":1})",
                                 R"({"feat":[1]})"}) {
        EXPECT_EQ(body_of(bad), empty) << bad;
    }
    EXPECT_EQ(body_of(R"({"ids":[4294967295]})").ids, std::vector<std::uint32_t>{4294967295u});
}

TEST(Hello, BodyLengthLimit) {
    // In 1232 bytes, a JSON of 1182 bytes fits; 1183 does not.
    std::string json = R"({"client":")" + std::string(1182 - 13, 'a') + R"("})";
    ASSERT_EQ(json.size(), 1182u);
    EXPECT_TRUE(read_hello_body(body_datagram(json)).client);
    EXPECT_EQ(read_hello_body(body_datagram(json, 1232, 1183)), HelloBody{});
    EXPECT_EQ(read_hello_body(std::vector<std::uint8_t>(20)), HelloBody{});
}

TEST(Hello, DatagramsSealAndOpen) {
    Key32 shared = key_from_hex(std::string(64, '1')).value();
    std::array<std::uint8_t, 16> cn{}, sn{};
    cn.fill(3);
    sn.fill(4);
    PacketKey hello_key = derive_hello_keys(shared, cn);
    std::vector<std::uint8_t> d(1300);
    ClientHelloFields fields;
    fields.size = 1300;
    fields.lanes = 2;
    std::string json = client_hello_json(fields);
    ASSERT_TRUE(build_hello_datagram(d, make_header(1, 42, PacketType::Hello, 0), cn, json, hello_key));
    EXPECT_EQ(hex_encode(std::span(d).first(32)), "31000000000000" "2a" "0000000000000001" + hex_encode(cn));

    // The server derives the key from the nonce in clear and opens the whole datagram.
    auto h = parse_packet_header(d);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->flags, 0);
    PacketKey server_key = derive_hello_keys(shared, hello_nonce(d));
    auto n = open_hello_datagram(server_key, d);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1300u - 48);
    EXPECT_EQ(read_hello_body(d).lanes, 2u);
    EXPECT_TRUE(std::all_of(d.begin() + 34 + static_cast<long>(json.size()), d.end() - 16, [](auto b) { return b == 0; }));

    // The reply under the reply key of the session master.
    Key32 master = derive_session_master(shared, cn, sn);
    PacketKey reply_key = derive_reply_key(master);
    std::vector<std::uint8_t> r(1300);
    HelloReplyFields granted;
    granted.lanes = 2;
    ASSERT_TRUE(build_hello_datagram(r, make_header(0, 42, PacketType::HelloReply), sn, hello_reply_json(granted),
                                     reply_key));
    std::vector<std::uint8_t> tampered = r;
    tampered[20] ^= 1;  // the nonce is associated data
    EXPECT_EQ(open_hello_datagram(reply_key, tampered).error(), "packet failed the tamper check");
    ASSERT_TRUE(open_hello_datagram(reply_key, r));
    EXPECT_EQ(read_hello_body(r).feat, hello_features());

    std::vector<std::uint8_t> small(json.size() + 49);
    EXPECT_FALSE(build_hello_datagram(small, make_header(0, 1, PacketType::Hello), cn, json, hello_key));
}

TEST(Hello, LaneIdBlocks) {
    struct Case {
        std::uint32_t r, n;
        std::vector<std::uint32_t> ids;
    } cases[] = {
        {12345, 0, {12344}},  // n = 0 counts as 1: q = r, base = r - 1
        {10, 4, {4, 5, 6, 7}},
        {5, 4, {0, 1, 2, 3}},
        {3, 4, {0, 1, 2, 3}},
        {4294967295u, 3, {4294967292u, 4294967293u, 4294967294u}},
        {4294967295u, 1, {4294967294u}},
    };
    for (const auto& c : cases) EXPECT_EQ(id_block_from(c.r, c.n), c.ids) << c.r << " " << c.n;
    EXPECT_EQ(random_id_block(0).size(), 1u);
    auto ids = random_id_block(8);
    ASSERT_EQ(ids.size(), 8u);
    EXPECT_EQ(ids[0] % 8, 0u);
    EXPECT_EQ(ids[7], ids[0] + 7);
}

// The word of a listener with another key is a reply laid out in clear, far smaller than any hello,
// and read as such only in answer to the hello of its nonce and key id.
TEST(Hello, AnotherKeysWordIsAReplyInClearOfItsHelloOnly) {
    std::array<std::uint8_t, 16> cn{};
    cn.fill(7);
    const auto d = other_key_refusal(0xA1B2C3D4, cn);
    EXPECT_EQ(d.size(), 89u);
    EXPECT_LT(d.size(), kHelloMinSize);
    EXPECT_EQ(hex_encode(std::span(d).first(32)), "3201" "0000" "a1b2c3d4" "0000000000000000" + hex_encode(cn));
    EXPECT_EQ(std::string(d.begin() + 34, d.end() - 16), R"({"v":1,"lanes":0,"error":"another key"})");
    EXPECT_TRUE(std::all_of(d.end() - 16, d.end(), [](auto b) { return b == 0; }));
    EXPECT_TRUE(is_other_key_refusal(d, 0xA1B2C3D4, cn));

    std::array<std::uint8_t, 16> other_nonce = cn;
    other_nonce[15] ^= 1;
    auto other_word = d;
    const std::string busy = R"({"v":1,"lanes":0,"error":"busy with anoth"})";
    std::copy(busy.begin(), busy.end(), other_word.begin() + 34);
    auto as_hello = d;
    as_hello[0] = 0x31;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> d;
        std::uint32_t key_id;
        std::array<std::uint8_t, 16> nonce;
    } cases[] = {
        {"another key id", d, 0xA1B2C3D5, cn},
        {"another nonce", d, 0xA1B2C3D4, other_nonce},
        {"another word", other_word, 0xA1B2C3D4, cn},
        {"not a reply", as_hello, 0xA1B2C3D4, cn},
        {"cut short", std::vector<std::uint8_t>(d.begin(), d.begin() + 40), 0xA1B2C3D4, cn},
    };
    for (const auto& c : cases) EXPECT_FALSE(is_other_key_refusal(c.d, c.key_id, c.nonce)) << c.what;
}
