#include "platform/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostrand
