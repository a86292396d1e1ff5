#include <cmath>

#include <gtest/gtest.h>

#include "cli/parse/values.hpp"

namespace ostrand::cli {
namespace {

struct Bad {
    const char* text;
    const char* message;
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
        auto r = parse_rate("--max-rate", text);
        ASSERT_TRUE(r) << text << ": " << r.error().chain_text();
        EXPECT_EQ(*r, want) << text;
        EXPECT_FALSE(std::signbit(*r)) << text;
    }
}

constexpr const char* kRateForm = "write a number of bits per second with k, m, g or t, such as 500m";
constexpr const char* kSizeForm = "write a number of bytes with k, m, g or t (powers of 1024), such as 10g";
constexpr const char* kTimeForm = "write a number with s, m or h, such as 90s or 1h";

// Every refusal names the option, quotes the text as typed and shows the form the option takes,
// never only the reason the number did not read.
TEST(ParseRate, RefusalNamesTheOptionAndTheForm) {
    EXPECT_EQ(parse_rate("--max-rate", "5x").error().chain_text(),
              "--max-rate: \"5x\" is not a rate; write a number of bits per second with k, m, g or t, such as 500m");
    const char* refused[] = {"10m bps", "10kb", "k", "", " 2X ", "0x10", "1_000", "1e", "-5m", "inf", "nan",
                             "1e300t" /* the product overflows to infinity */};
    for (const char* text : refused) {
        auto r = parse_rate("--min-rate", text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().chain_text(), fmt::format("--min-rate: \"{}\" is not a rate; {}", text, kRateForm));
        EXPECT_EQ(r.error().links().size(), 1u) << text;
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
        auto r = parse_size("--size", text);
        ASSERT_TRUE(r) << text << ": " << r.error().chain_text();
        EXPECT_EQ(*r, want) << text;
    }
}

TEST(ParseSize, RefusalNamesTheOptionAndTheForm) {
    for (const char* text : {"b", "kib", "1x", "-1g", "Infinity"}) {
        auto r = parse_size("--size", text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().chain_text(), fmt::format("--size: \"{}\" is not a size; {}", text, kSizeForm));
    }
}

TEST(ParseDuration, Converts) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"1h", 3'600}, {"2H", 7'200},   {"90m", 5'400},  {"45s", 45},       {"90", 90},
        {"1.5h", 5'400}, {"0.5s", 0},   {"1e3s", 1'000}, {" 5 M ", 300},    {"1e300h", UINT64_MAX},
    };
    for (auto [text, want] : cases) {
        auto r = parse_duration("--retry-for", text);
        ASSERT_TRUE(r) << text << ": " << r.error().chain_text();
        EXPECT_EQ(*r, want) << text;
    }
}

TEST(ParseDuration, RefusalNamesTheOptionAndTheForm) {
    const Bad cases[] = {
        {"1d", R"("1d")"},       {"", R"("")"},           {"h", R"("h")"},   {"-1h", R"("-1h")"},
        {"inf", R"("inf")"},     {"1 hour", R"("1 hour")"}, {"5ms", R"("5ms")"},
        // Shown escaped, so no control character reaches the terminal.
        {"a\"b\\c\n\t", R"("a\"b\\c\n\t")"}, {"\x1b", R"("\u{1b}")"},
    };
    for (const auto& c : cases) {
        auto r = parse_duration("--retry-for", c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain_text(),
                  fmt::format("--retry-for: {} is not a length of time; {}", c.message, kTimeForm));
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
