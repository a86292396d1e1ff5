/*
 * Pins the exact text the unit formatters and label helpers produce. Each table row pairs an input
 * with the wanted string, and a loop compares them with EXPECT_EQ, so a wrong row is reported with
 * its input and later rows still run. The UTF-8 helpers are checked by direct calls.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "engine/transport/units.hpp"

namespace ostrand {
namespace {

// Rounding comes before the split into fields, so 3599.5 becomes 3600 and reads 1:00:00, not
// 59:60. The sign counts before rounding: -0.1 gives dashes, while -0.0 is plain zero. The
// saturated row is 2^64 - 1 seconds.
TEST(Units, DurationTable) {
    struct Case {
        double s;
        const char* want;
    } cases[] = {
        {0, "00:00"},        {59, "00:59"},           {59.5, "01:00"},
        {61, "01:01"},       {3599.4, "59:59"},       {3599.5, "1:00:00"},
        {3600, "1:00:00"},   {90061, "25:01:01"},     {-0.0, "00:00"},
        {-1, "--:--"},       {-0.1, "--:--"},         {INFINITY, "--:--"},
        {-INFINITY, "--:--"}, {NAN, "--:--"},
        // Beyond the 64-bit range the count saturates instead of wrapping.
        {1e30, "5124095576030431:00:15"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.s), c.want) << c.s;
}

// The unit follows the unrounded count, so 1048575 stays in KiB and shows 1024.0. Nothing goes
// above TiB, hence the large last row.
TEST(Units, BytesTable) {
    struct Case {
        std::uint64_t n;
        const char* want;
    } cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1280, "1.2 KiB"},  // exact tie goes to the even digit
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {1u << 30, "1.00 GiB"},
        {(1ull << 40) - 1, "1024.00 GiB"},
        {1ull << 40, "1.00 TiB"},
        {1ull << 50, "1024.00 TiB"},
        {std::numeric_limits<std::uint64_t>::max(), "16777216.00 TiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.want) << c.n;
}

// Input is bytes per second, output is bits in steps of 1000: 124999 * 8 = 999992, still below a
// megabit, so it rounds to 1000 kb/s.
TEST(Units, RateTable) {
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {0, "0 b/s"},
        {0.5, "4 b/s"},
        {124.9, "999 b/s"},
        {125, "1 kb/s"},
        {124999, "1000 kb/s"},
        {125000, "1.0 Mb/s"},
        {1.25e8, "1.00 Gb/s"},
        {1.25e9, "10.00 Gb/s"},
        {NAN, "nan b/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rate(c.v), c.want) << c.v;
}

// Case matters for the suffix: "TCP x4" keeps its x4, "tcp x4" loses it. Empty or unknown text
// falls back to the TCP label.
TEST(Units, TransportLabelTable) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"udp", "Ostrand (UDP)"},
        {"UDP", "Ostrand (UDP)"},
        {"  TCP x4 \n", "Ostrand (TCP) x4"},
        {"tcp x4", "Ostrand (TCP)"},
        {"https", "HTTPS"},
        {"HTTPS (2 parts)", "HTTPS (2 parts)"},
        {"ssh x3", "Ostrand protocol (ssh x3)"},
        {"SSH x2", "Ostrand protocol (SSH x2)"},
        {"", "Ostrand (TCP)"},
        {"ab", "Ostrand (TCP)"},
        {"quic", "Ostrand (TCP)"},
    };
    for (const auto& c : cases) EXPECT_EQ(transport_label(c.in), c.want) << c.in;
}

TEST(Units, Utf8Counting) {
    EXPECT_EQ(utf8_chars("abc"), 3u);
    // Eight bytes but four characters: 2 + 1 + 2 + 3.
    EXPECT_EQ(utf8_chars("\u00e9t\u00e9\u2026"), 4u);
    EXPECT_EQ(utf8_prefix("\u00e9t\u00e9", 2), "\u00e9t");
    EXPECT_EQ(utf8_prefix("ab", 5), "ab");
    EXPECT_EQ(utf8_prefix("ab", 0), "");
}

}  // namespace
}  // namespace ostrand
