#include <gtest/gtest.h>

#include "speedcheck/formats.hpp"

namespace ostrand::speedcheck {
namespace {

TEST(SpeedCheckFormats, Rates) {
    struct Case {
        std::uint64_t bits;
        const char* text;
    };
    for (const Case& c : {
             Case{0, "0 kbit/s (0 kB/s)"},
             Case{999'999, "1000 kbit/s (125 kB/s)"},
             Case{1'500, "2 kbit/s (0 kB/s)"},           // halves away from zero
             Case{999'999'999, "1000 Mbit/s (125 MB/s)"},
             Case{1'000'000'000, "1 Gbit/s (125 MB/s)"},
             Case{2'500'000'000, "2.5 Gbit/s (313 MB/s)"},
             Case{8'000'000'000, "8 Gbit/s (1 GB/s)"},
             Case{10'000'000'000, "10 Gbit/s (1.25 GB/s)"},
             Case{13'333'000'000, "13.3 Gbit/s (1.67 GB/s)"},
             Case{UINT64_MAX, "18446744073.7 Gbit/s (2305843009.21 GB/s)"},
         }) {
        EXPECT_EQ(rate_text(c.bits), c.text) << c.bits;
    }
}

TEST(SpeedCheckFormats, SizesAndTrimmedDecimals) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    for (const Case& c : {
             Case{0, "0 bytes"},
             Case{999, "999 bytes"},
             Case{1'000, "1.0 kB"},
             Case{212'992, "213.0 kB"},
             Case{16'777'216, "16.8 MB"},
             Case{3 * 536'870'912ull, "1.6 GB"},
             Case{2'000'000'000'000, "2.0 TB"},
         }) {
        EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
    }
    EXPECT_EQ(trimmed_decimal(2.50, 2), "2.5");
    EXPECT_EQ(trimmed_decimal(3.0, 1), "3");
    EXPECT_EQ(trimmed_decimal(100.0, 0), "100");  // no point, no trimming of the whole part
}

}  // namespace
}  // namespace ostrand::speedcheck
