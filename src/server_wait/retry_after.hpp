#pragma once
// How long a server asks to be left alone before it is asked again (Retry-After): a number of
// seconds, or an HTTP date in any of the three forms HTTP allows (the IMF-fixdate
// "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and asctime's
// "Sun Nov  6 08:49:37 1994"), read against the caller's calendar clock.

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/wait_clock.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

// A Retry-After longer than this is read as this: a server that names a wait of decades has said
// "not within any limit" already, and the sums made with it stay far from overflow.
inline constexpr std::chrono::seconds kLongestRetryAfter{std::chrono::hours(24 * 366)};

// The time an HTTP date names; nothing for anything else (a date is always GMT).
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text, std::chrono::sys_seconds now);

// The wait a Retry-After value asks for at `now`: its seconds, or the time until its date (none
// once the date has passed); nothing when it is neither.
std::optional<std::chrono::seconds> retry_after_wait(std::string_view value, std::chrono::system_clock::time_point now);

// The same of an answer's Retry-After header, on `clock`'s calendar; nothing when there is none.
std::optional<std::chrono::seconds> retry_after_wait(const HttpResponse& answer, const WaitClock& clock);

}  // namespace ostrand
