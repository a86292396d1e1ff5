#include <gtest/gtest.h>

#include "proto/base64.hpp"

namespace ostrand {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Each form's spellings, its refusals with their words, and the round trip.
TEST(Base64, EachFormReadsItsOwnSpellingAndRefusesTheRest) {
    struct Case {
        Base64Form form;
        std::string text;
        std::optional<std::vector<std::uint8_t>> want;  // nothing: refused
        std::string why = {};
    } cases[] = {
        {Base64Form::UrlUnpadded, "", std::vector<std::uint8_t>{}},
        {Base64Form::UrlUnpadded, "AA", std::vector<std::uint8_t>{0}},
        {Base64Form::UrlUnpadded, "_-8", std::vector<std::uint8_t>{0xff, 0xef}},
        {Base64Form::UrlUnpadded, "aGVsbG8", bytes("hello")},
        {Base64Form::UrlUnpadded, "AB", std::nullopt, "invalid last symbol at offset 1"},
        {Base64Form::UrlUnpadded, "A", std::nullopt, "invalid length"},
        {Base64Form::UrlUnpadded, "AA==", std::nullopt, "padding at offset 2 (this form has none)"},
        {Base64Form::UrlUnpadded, "+/8", std::nullopt, "invalid symbol at offset 0"},
        {Base64Form::UrlUnpadded, "AA AAA", std::nullopt, "invalid symbol at offset 2"},
        {Base64Form::Standard, "", std::vector<std::uint8_t>{}},
        {Base64Form::Standard, "aGVsbG8=", bytes("hello")},
        {Base64Form::Standard, "aGVsbG8", bytes("hello")},
        {Base64Form::Standard, "/+8=", std::vector<std::uint8_t>{0xff, 0xef}},
        {Base64Form::Standard, "AB==", std::vector<std::uint8_t>{0}},  // PEM writers' spare bits pass
        {Base64Form::Standard, "aGVsbG8==", std::nullopt, "invalid length"},
        {Base64Form::Standard, "A===", std::nullopt, "invalid symbol at offset 1"},
        {Base64Form::Standard, "_-8=", std::nullopt, "invalid symbol at offset 0"},
        {Base64Form::Standard, "aG=sbG8=", std::nullopt, "invalid symbol at offset 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = base64_decode(c.text, c.form);
        if (!c.want) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().chain_text(), c.why);
            continue;
        }
        ASSERT_TRUE(got) << got.error().chain_text();
        EXPECT_EQ(*got, *c.want);
        // What is written reads back; the standard form is written padded, the URL form never.
        const std::string again = base64_encode(*got, c.form);
        EXPECT_EQ(again.find('=') != std::string::npos, c.form == Base64Form::Standard && got->size() % 3 != 0);
        EXPECT_EQ(base64_decode(again, c.form).value(), *got);
    }
}

}  // namespace
}  // namespace ostrand
