// The ticket text: its prefixes, its Base64, its record and checks; the server addresses it names.

#include <gtest/gtest.h>

#include "api/ticket.hpp"

namespace ostrand {
namespace {

// Makes a bare ticket payload from record text. The encoder adds no `=` padding, which the parser
// would refuse.
std::string b64(std::string_view json) {
    return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// The refusal cases replace exact pieces of this text, such as `"v":2,`, so key order and spacing
// matter: a piece that is no longer found makes std::string::replace throw std::out_of_range. The
// null `t` must read as an absent port, not as 0.
constexpr std::string_view kRecord =
    R"({"v":2,"h":"files.example.org","w":0,"p":47710,"t":null,"i":[7,8],"s":"tok-SECRET","d":"download","n":"reports/q3","c":1})";

TEST(ParseTicket, PrefixesAndSpacesAroundThePayload) {
    const std::string p = b64(kRecord);
    auto bare = parse_ticket(p);
    ASSERT_TRUE(bare) << bare.error().chain_text();
    EXPECT_EQ(bare->version, 2);
    EXPECT_EQ(bare->data_port, 47710);
    EXPECT_FALSE(bare->tcp_port);
    EXPECT_EQ(bare->lane_ids, (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(bare->path, "reports/q3");
    EXPECT_EQ(bare->file_count, 1u);
    // The scheme, with `ticket/` once or twice after it, and white space at the ends are dropped
    // before decoding.
    for (std::string text : {"ostrand://" + p, "ostrand://ticket/" + p, "ostrand://ticket/ticket/" + p, " \n\t" + p + "\r\n "}) {
        auto t = parse_ticket(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(*t, *bare) << text;
    }
}

TEST(ParseTicket, Refusals) {
    const std::string p = b64(kRecord);
    auto with = [](std::string_view from, std::string_view to) {
        std::string r(kRecord);
        r.replace(r.find(from), from.size(), to);
        return b64(r);
    };
    const std::string not_ticket = "this does not look like a transfer ticket";
    const std::string not_readable = "this transfer ticket is not readable";
    // The cases go by stage: text that does not decode, then JSON or fields that do not read, then
    // a readable record with an unusable value. Version 300 already fails to read, while 0 and 3
    // read and are refused by number. The 5-character text has one character past a group of four,
    // and its 6 bits are too few for a byte.
    struct Case {
        std::string text;
        std::string error;  // the start of the chain
    } cases[] = {
        {"ticket/" + p, not_ticket},
        {"OSTRAND://" + p, not_ticket},
        {p + "=", not_ticket},
        {"+" + p.substr(1), not_ticket},
        {"/" + p.substr(1), not_ticket},
        {p.substr(0, 10) + "\n" + p.substr(10), not_ticket},
        {p.substr(0, 5), not_ticket},  // a single character over
        {with(R"("c":1)", R"("c":1,"c":2)"), not_readable + ": duplicate field `c`"},
        {with(R"("v":2,)", ""), not_readable + ": missing field `v`"},
        {with(R"(,"p":47710)", ""), not_readable + ": missing field `p`"},
        {with(R"(,"i":[7,8])", ""), not_readable + ": missing field `i`"},
        {with(R"(,"s":"tok-SECRET")", ""), not_readable + ": missing field `s`"},
        {with(R"(,"d":"download")", ""), not_readable + ": missing field `d`"},
        {with(R"("v":2)", R"("v":300)"), not_readable},
        {with(R"("c":1})", R"("c":1} x)"), not_readable},
        {with(R"("v":2)", R"("v":0)"), "this ticket is version 0, and this program understands up to version 2. Update ostrand."},
        {with(R"("v":2)", R"("v":3)"), "this ticket is version 3, and this program understands up to version 2. Update ostrand."},
        {with(R"([7,8])", "[]"), "this transfer ticket names no lanes"},
        {with(R"("p":47710)", R"("p":0)"), "this transfer ticket names no port"},
        {with(R"("download")", R"("sideways")"), "this transfer ticket does not say which way the file goes"},
    };
    for (const auto& c : cases) {
        auto t = parse_ticket(c.text);
        ASSERT_FALSE(t) << c.error;
        // rfind from position 0 can match at the very start and nowhere else, so this is a prefix
        // test that lets further detail follow.
        EXPECT_EQ(t.error().chain_text().rfind(c.error, 0), 0u) << t.error().chain_text();
    }
    // The reader never quotes what the ticket holds.
    auto t = parse_ticket(with(R"("v":2)", R"("v":"tok-SECRET")"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().chain_text().find("SECRET"), std::string::npos) << t.error().chain_text();
    EXPECT_EQ(t.error().chain_text().find("invalid type: a string, expected"), std::string(not_readable + ": ").size())
        << t.error().chain_text();
}

// `v`, `p`, `i`, `s` and `d` are enough for a ticket; an unknown key is skipped with all it nests.
TEST(ParseTicket, DefaultsExtraKeysAndTheArrayForm) {
    auto minimal = parse_ticket(b64(R"({"v":1,"p":9,"i":[1],"s":"x","d":"upload","zz":{"a":[1,2]}})"));
    ASSERT_TRUE(minimal) << minimal.error().chain_text();
    EXPECT_EQ(minimal->host, "");
    EXPECT_EQ(minimal->https_port, 0);
    EXPECT_FALSE(minimal->tcp_port);
    EXPECT_EQ(minimal->path, "");
    EXPECT_EQ(minimal->file_count, 0u);
    // The array holds the fields by position, in the key order of kRecord, with the last two left
    // off: 443 is the HTTPS port, 9 the data port, 5 the TCP port.
    auto array = parse_ticket(b64(R"( [1,"h",443,9,5,[1],"x","upload"] )"));
    ASSERT_TRUE(array) << array.error().chain_text();
    EXPECT_EQ(array->tcp_port, std::optional<std::uint16_t>(5));
    EXPECT_EQ(array->host, "h");
    // Seven elements stop before the direction, which has no default.
    EXPECT_FALSE(parse_ticket(b64(R"([1,"h",443,9,5,[1],"x"])")));
    // Written back, a ticket reads the same.
    EXPECT_EQ(parse_ticket(ticket_text(*array)), *array);
}

// Each character gives 6 bits, and bits beyond the last whole byte must be zero. `_-8` is 63, 62,
// 60: 18 bits, making ff, ef and two zero bits. `AB` leaves 0001 over and is refused.
TEST(Base64Url, TrailingBitsAndLengths) {
    EXPECT_EQ(*base64url_decode("AA"), std::vector<std::uint8_t>{0});
    EXPECT_EQ(*base64url_decode("_-8"), (std::vector<std::uint8_t>{0xff, 0xef}));
    EXPECT_FALSE(base64url_decode("AB"));    // set bits left over
    EXPECT_FALSE(base64url_decode("A"));     // a single character over
    EXPECT_FALSE(base64url_decode("AA=="));
    EXPECT_TRUE(base64url_decode("").has_value());
}

// Text whose port or brackets do not read stays whole as the host, with port 443, as for
// `host:65536` and `[]:5`. An address with several colons and no brackets is all host too.
TEST(SplitHostPort, AsTheServerWritesIt) {
    struct Case {
        const char* text;
        // The port known apart from the text: 9000 beats the 8443 written there, but 0 and 443
        // give way to it.
        std::uint16_t def;
        HostPort want;
    } cases[] = {
        {"files.example.org:8443", 443, {"files.example.org", 8443}},
        {"files.example.org:8443", 9000, {"files.example.org", 9000}},
        {" files.example.org ", 0, {"files.example.org", 443}},
        {"[2001:db8::1]:444", 0, {"[2001:db8::1]", 444}},
        {"[2001:db8::1]", 0, {"[2001:db8::1]", 443}},
        {"2001:db8::1", 0, {"2001:db8::1", 443}},
        {"host:0", 0, {"host:0", 443}},
        {"host:65536", 0, {"host:65536", 443}},
        {"host:0080", 0, {"host", 80}},
        {"[]:5", 0, {"[]:5", 443}},
        {"[::1]x", 0, {"[::1]x", 443}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_host_port(c.text, c.def), c.want) << c.text;
}

TEST(TicketBaseUrl, PortFromTheTicketOrItsHost) {
    Ticket t;
    t.host = "files.example.org";
    t.https_port = 443;
    EXPECT_EQ(ticket_base_url(t), "https://files.example.org");
    t.https_port = 8443;
    EXPECT_EQ(ticket_base_url(t), "https://files.example.org:8443");
    t.host = "files.example.org:9443";
    // The ticket's port replaces the 9443 in the host instead of being added after it.
    EXPECT_EQ(ticket_base_url(t), "https://files.example.org:8443");
    t.https_port = 0;
    EXPECT_EQ(ticket_base_url(t), "https://files.example.org:9443");
    t.host = "[::1]:9443";
    EXPECT_EQ(ticket_base_url(t), "https://[::1]:9443");
}

// The host goes into an https address, where `/`, `?`, `#` or `@` would change what is asked or
// whom. So this check is stricter than split_host_port, which takes `host:0`, `[::1]x` and a bare
// IPv6 address as they are.
TEST(CheckTicketHost, OnlyHostAndPort) {
    for (const char* ok : {"files.example.org", "files.example.org:8443", "10.0.0.1", "[2001:db8::1]", "[::1]:443", "a_b-c"})
        EXPECT_TRUE(check_ticket_host(ok, "h")) << ok;
    for (const char* bad : {"", "evil.org/x", "evil.org?x", "evil.org#x", "user@evil.org", "evil.org\\x", "evil org",
                            "evil.org\r\nx", "2001:db8::1", "[::1", "[]", "[::1]x", "host:0", "host:abc", "[::1]:99999"})
        EXPECT_FALSE(check_ticket_host(bad, "h")) << bad;
    EXPECT_EQ(check_ticket_host("a/b", "the server address in this ticket").error().chain_text(),
              "the server address in this ticket is not a host name or address");
}

TEST(TicketHostChoice, GivenHostThenTicketsThenFallbackAndEveryNamedHostChecked) {
    struct Case {
        const char* ticket_h;
        std::optional<std::string> given;
        const char* fallback;
        const char* chosen;  // nullptr: refused with `refusal`
        const char* refusal;
    };
    // With no host from any of the three, the choice still succeeds and is empty, so a caller has
    // to expect that.
    const Case cases[] = {
        {"files.example.org", std::nullopt, "link.example.org", "files.example.org", nullptr},
        {"files.example.org", "data.example.org", "", "data.example.org", nullptr},
        {"", std::nullopt, "link.example.org", "link.example.org", nullptr},
        {"", std::nullopt, "", "", nullptr},
        {"", "bad host", "", nullptr, "--ticket-host bad host is not a host name or address"},
        // A ticket that names a bad host is refused even when --ticket-host would stand in for it.
        {"evil.org/x", "data.example.org", "", nullptr, "the server address in this ticket is not a host name or address"},
        {"", "a\x1b]0;t\x07", "", nullptr, "--ticket-host a?]0;t? is not a host name or address"},
    };
    for (const Case& c : cases) {
        Ticket t;
        t.host = c.ticket_h;
        auto r = ticket_host_choice(t, c.given, c.fallback);
        // A null pointer marks a refusal; an empty `chosen` is a success.
        if (c.chosen) {
            ASSERT_TRUE(r) << r.error().chain_text();
            EXPECT_EQ(*r, c.chosen);
        } else {
            ASSERT_FALSE(r) << *r;
            EXPECT_EQ(r.error().chain_text(), c.refusal);
        }
    }
}

}  // namespace
}  // namespace ostrand
