#include <gtest/gtest.h>

#include "platform/text.hpp"

namespace ostrand {
namespace {

TEST(Text, TrimAndSplitAtUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode(" \t\xC2\xA0" "a b\xE3\x80\x80\n"), "a b");  // no-break and ideographic spaces
    EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");   // a zero-width space is no white space
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_EQ(trim_unicode("a\xff "), "a\xff");  // invalid UTF-8 stays as it is

    using Words = std::vector<std::string_view>;
    EXPECT_EQ(split_white_space("  eth0\t00000000  0003\n"), (Words{"eth0", "00000000", "0003"}));
    EXPECT_EQ(split_white_space("a\xE2\x80\x83" "b"), (Words{"a", "b"}));  // em space
    EXPECT_EQ(split_white_space("a\xff b"), (Words{"a\xff", "b"}));
    EXPECT_EQ(split_white_space(" \n "), Words{});
}

TEST(Text, ColonListsSkipEmptyEntries) {
    using List = std::vector<std::string>;
    EXPECT_EQ(split_colon_list("a.pem::b c.pem:"), (List{"a.pem", "b c.pem"}));
    EXPECT_EQ(split_colon_list(":/etc/ssl/certs"), (List{"/etc/ssl/certs"}));
    EXPECT_EQ(split_colon_list(""), List{});
    EXPECT_EQ(split_colon_list(":::"), List{});
}

TEST(Text, Utf8IllFormedPartsBecomeOneReplacementEach) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, lossy;
    } cases[] = {
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xE2\x82" "a", R + "a"},                   // a sequence cut short is one part
        {"\xC0\xAF", R + R},                           // overlong
        {"\xED\xA0\x80", R + R + R},                  // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},         // past U+10FFFF
        {"\xF0\x9F\x98", R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
        EXPECT_EQ(valid_utf8(c.in), c.in == c.lossy) << c.in;
    }
    EXPECT_EQ(utf8_sequence("\xE2\x82\xAC!").code_point, U'\u20AC');
    std::string encoded;
    for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(encoded, c);
    EXPECT_EQ(encoded, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");

    // The code points at either end are the well-formed ones only.
    EXPECT_EQ(last_code_point("a\xC3\xA9"), (std::pair<char32_t, std::size_t>{U'\u00E9', 2}));
    EXPECT_EQ(last_code_point("a\xA9").second, 0u);
    EXPECT_EQ(first_code_point("\xC0\xA0").second, 0u);  // an overlong space is no space
    EXPECT_EQ(trim_unicode("\xC0\xA0" "a"), "\xC0\xA0" "a");
}

TEST(Text, AsciiSpaceAndCase) {
    EXPECT_EQ(trim_ascii(" \t\r\n\v\f" "a b \n"), "a b");
    EXPECT_EQ(trim_ascii("\xC2\xA0" "a"), "\xC2\xA0" "a");  // only ASCII white space
    EXPECT_EQ(trim_ascii(" \n "), "");
    EXPECT_EQ(lower_ascii("SSH:Host.EXAMPLE\xC3\x89"), "ssh:host.example\xC3\x89");
    EXPECT_TRUE(equal_ascii_ignoring_case("OSTRAND://", "ostrand://"));
    EXPECT_FALSE(equal_ascii_ignoring_case("ostrand:/", "ostrand://"));
    EXPECT_FALSE(equal_ascii_ignoring_case("\xC3\x89", "\xC3\xA9"));  // no case beyond ASCII
}

}  // namespace
}  // namespace ostrand
