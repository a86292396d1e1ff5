#include <gtest/gtest.h>

#include "server_wait/retry_after.hpp"

namespace ostrand {
namespace {

using namespace std::chrono;

// 1994-11-06 08:49:37 UTC, the date of HTTP's own examples.
const sys_seconds kExample = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37);

TEST(RetryAfter, TheThreeDateFormsNameOneTime) {
    const sys_seconds now = kExample - seconds(100);
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_http_date(text, now), kExample);
        EXPECT_EQ(retry_after_wait(text, now), seconds(100));
    }
    EXPECT_EQ(parse_http_date("Thu Nov 16 08:49:37 1994", now), kExample + days(10));
    // A two-digit year more than 50 years ahead names the century before.
    const sys_seconds in_2030 = sys_days(year(2030) / January / 1);
    EXPECT_EQ(parse_http_date("Friday, 01-Jan-99 00:00:00 GMT", in_2030), sys_days(year(1999) / January / 1));
    EXPECT_EQ(parse_http_date("Thursday, 01-Jan-32 00:00:00 GMT", in_2030), sys_days(year(2032) / January / 1));
}

TEST(RetryAfter, SecondsOrTheTimeUntilTheDate) {
    const system_clock::time_point now = kExample;
    struct Row {
        const char* value;
        std::optional<seconds> wait;
    } rows[] = {
        {"0", seconds(0)},
        {"8", seconds(8)},
        {" 120\t", seconds(120)},
        {"86400", seconds(86400)},
        {"0000000000000000000000000000000000000007", seconds(7)},
        {"99999999999999999999", kLongestRetryAfter},
        {"Sun, 06 Nov 1994 08:49:45 GMT", seconds(8)},
        {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(0)},
        {"Sat, 05 Nov 1994 08:49:37 GMT", seconds(0)},  // already past
        {"Sun, 06 Nov 2994 08:49:37 GMT", kLongestRetryAfter},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(retry_after_wait(r.value, now), r.wait);
    }
    // Part of a second to go counts as a whole one.
    EXPECT_EQ(retry_after_wait("Sun, 06 Nov 1994 08:49:38 GMT", now + milliseconds(200)), seconds(1));
}

TEST(RetryAfter, AnythingElseIsNoWait) {
    const system_clock::time_point now = kExample;
    for (const char* bad : {"", "  ", "-5", "+30", "30s", "1.5", "3\x01", "soon",
                            "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37",
                            "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nox 1994 08:49:37 GMT",
                            "Sunday, 06-Nov-1994 08:49:37 GMT", "Sun Nov 6 08:49:37 1994",
                            "Sun Nov  6 08:49:37 1994 GMT", "Sun, 06 Nov 1994 08:49:37 GMT extra"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(retry_after_wait(bad, now).has_value());
    }
}

}  // namespace
}  // namespace ostrand
