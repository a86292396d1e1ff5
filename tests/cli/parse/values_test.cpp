#include "cli/parse/values.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace ostrand::cli {
namespace {

struct Bad {
    const char* text;
    const char* message;  // the whole chain
};

TEST(ParseRate, Converts) {
    const std::pair<const char*, double> cases[] = {
        {"500m", 62'500'000},  {"25g", 3'125'000'000}, {"20m", 2'500'000},   {"100k", 12'500},
        {"0", 0},              {"1t", 125'000'000'000}, {"1G", 125'000'000},  {"1g", 125'000'000},
        {"1gbps", 125'000'000}, {"1Gbit", 125'000'000}, {"1gb/s", 125'000'000}, {"1GBPS", 125'000'000},
        {" 1 g ", 125'000'000}, {"\t1\u00a0g\u3000", 125'000'000}, {"1.5m", 187'500}, {"1e6", 125'000},
        {"+2k", 250},          {"10mbpsbps", 1'250'000}, {"10MB/s", 1'250'000}, {"10 mbps", 1'250'000},
        {"-0", 0},             {"1", 0.125},
    };
    for (auto [text, want] : cases) {
        auto r = parse_rate(text);
        ASSERT_TRUE(r) << text << ": " << r.error().chain_text();
        EXPECT_EQ(*r, want) << text;
        EXPECT_FALSE(std::signbit(*r)) << text;
    }
}

TEST(ParseRate, Refuses) {
    const Bad cases[] = {
        {"10m bps", "bad rate '10m bps' (use a number with k, m or g, for example 500m): invalid float literal"},
        {"10kb", "bad rate '10kb' (use a number with k, m or g, for example 500m): invalid float literal"},
        {"k", "bad rate 'k' (use a number with k, m or g, for example 500m): cannot parse float from empty string"},
        {"", "bad rate '' (use a number with k, m or g, for example 500m): cannot parse float from empty string"},
        {" 2X ", "bad rate ' 2X ' (use a number with k, m or g, for example 500m): invalid float literal"},
        {"0x10", "bad rate '0x10' (use a number with k, m or g, for example 500m): invalid float literal"},
        {"1_000", "bad rate '1_000' (use a number with k, m or g, for example 500m): invalid float literal"},
        {"1e", "bad rate '1e' (use a number with k, m or g, for example 500m): invalid float literal"},
        {"-5m", "bad rate '-5m'"},
        {"inf", "bad rate 'inf'"},
        {"nan", "bad rate 'nan'"},
        {"1e300t", "bad rate '1e300t'"},  // the product overflows to infinity
    };
    for (const auto& c : cases) {
        auto r = parse_rate(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain_text(), c.message);
    }
}

TEST(ParseSize, Converts) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"1G", 1'073'741'824},      {"512M", 536'870'912},      {"10g", 10'737'418'240},
        {"10G", 10'737'418'240},    {"10gib", 10'737'418'240},  {"10GiB", 10'737'418'240},
        {"10gb", 10'737'418'240},   {"10GB", 10'737'418'240},   {"1.5k", 1'536},
        {"0.5", 0},                 {"1e3", 1'000},             {"100", 100},
        {"10 b", 10},               {"1kibib", 1'024},          {"1kbbb", 1'024},
        {"100000000t", UINT64_MAX}, {"1e300t", UINT64_MAX},     {"-0", 0},
    };
    for (auto [text, want] : cases) {
        auto r = parse_size(text);
        ASSERT_TRUE(r) << text << ": " << r.error().chain_text();
        EXPECT_EQ(*r, want) << text;
    }
}

TEST(ParseSize, Refuses) {
    const Bad cases[] = {
        {"b", "bad size 'b' (use a number with k, m, g or t, for example 10g): cannot parse float from empty string"},
        {"kib", "bad size 'kib' (use a number with k, m, g or t, for example 10g): cannot parse float from empty string"},
        {"1x", "bad size '1x' (use a number with k, m, g or t, for example 10g): invalid float literal"},
        {"-1g", "bad size '-1g'"},
        {"Infinity", "bad size 'Infinity'"},
    };
    for (const auto& c : cases) {
        auto r = parse_size(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain_text(), c.message);
    }
}

TEST(ParseDuration, Converts) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"1h", 3'600}, {"2H", 7'200},   {"90m", 5'400},  {"45s", 45},       {"90", 90},
        {"1.5h", 5'400}, {"0.5s", 0},   {"1e3s", 1'000}, {" 5 M ", 300},    {"1e300h", UINT64_MAX},
    };
    for (auto [text, want] : cases) {
        auto r = parse_duration(text);
        ASSERT_TRUE(r) << text << ": " << r.error().chain_text();
        EXPECT_EQ(*r, want) << text;
    }
}

TEST(ParseDuration, RefusesWithQuotedText) {
    const Bad cases[] = {
        {"1d", R"("1d" is not a length of time)"},
        {"", R"("" is not a length of time)"},
        {"h", R"("h" is not a length of time)"},
        {"-1h", R"("-1h" is not a length of time)"},
        {"inf", R"("inf" is not a length of time)"},
        {"1 hour", R"("1 hour" is not a length of time)"},
        {"5ms", R"("5ms" is not a length of time)"},
        {"a\"b\\c\n\t", R"("a\"b\\c\n\t" is not a length of time)"},
        {"\x1b", R"("\u{1b}" is not a length of time)"},
    };
    for (const auto& c : cases) {
        auto r = parse_duration(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain_text(), c.message);
        EXPECT_EQ(r.error().links().size(), 1u) << "no cause is shown";
    }
}

TEST(Saturation, DoubleToCount) {
    EXPECT_EQ(saturate_u64(std::nan("")), 0u);
    EXPECT_EQ(saturate_u64(-1.0), 0u);
    EXPECT_EQ(saturate_u64(1.9), 1u);
    EXPECT_EQ(saturate_u64(18446744073709549568.0), 18446744073709549568u);
    EXPECT_EQ(saturate_u64(18446744073709551616.0), UINT64_MAX);
    EXPECT_EQ(saturate_u64(HUGE_VAL), UINT64_MAX);
}

TEST(Gso, ClampedToWhatOneSendTakes) {
    EXPECT_EQ(effective_gso(0), 1u);
    EXPECT_EQ(effective_gso(1), 1u);
    EXPECT_EQ(effective_gso(64), 64u);
    EXPECT_EQ(effective_gso(65), 64u);
    EXPECT_EQ(effective_gso(UINT64_MAX), 64u);
}

}  // namespace
}  // namespace ostrand::cli
