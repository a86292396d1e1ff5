#include "server_wait/retry_after.hpp"

#include <array>
#include <cstdint>

namespace ostrand {

namespace {

using namespace std::chrono;

std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at the front of `v`, taken off it.
std::optional<int> take_digits(std::string_view& v, std::size_t n) {
    if (v.size() < n) return std::nullopt;
    int out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!digit(v[i])) return std::nullopt;
        out = out * 10 + (v[i] - '0');
    }
    v.remove_prefix(n);
    return out;
}

bool take(std::string_view& v, std::string_view what) {
    if (!v.starts_with(what)) return false;
    v.remove_prefix(what.size());
    return true;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

std::optional<unsigned> take_month(std::string_view& v) {
    for (unsigned i = 0; i < kMonths.size(); ++i)
        if (take(v, kMonths[i])) return i + 1;
    return std::nullopt;
}

template <std::size_t N>
bool take_one_of(std::string_view& v, const std::array<std::string_view, N>& names) {
    for (std::string_view n : names)
        if (take(v, n)) return true;
    return false;
}

// "HH:MM:SS" into seconds of the day.
std::optional<seconds> take_time(std::string_view& v) {
    auto h = take_digits(v, 2);
    if (!h || !take(v, ":")) return std::nullopt;
    auto m = take_digits(v, 2);
    if (!m || !take(v, ":")) return std::nullopt;
    auto s = take_digits(v, 2);
    // 60: a leap second, which the calendar here folds into the next minute.
    if (!s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
    return hours(*h) + minutes(*m) + seconds(*s);
}

std::optional<sys_seconds> at(int y, unsigned mon, int d, seconds time) {
    const year_month_day ymd{year(y), month(mon), day(static_cast<unsigned>(d))};
    if (!ymd.ok()) return std::nullopt;
    return sys_seconds(sys_days(ymd)) + time;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<sys_seconds> imf_fixdate(std::string_view v) {
    if (!take_one_of(v, kDays) || !take(v, ", ")) return std::nullopt;
    auto d = take_digits(v, 2);
    if (!d || !take(v, " ")) return std::nullopt;
    auto mon = take_month(v);
    if (!mon || !take(v, " ")) return std::nullopt;
    auto y = take_digits(v, 4);
    if (!y || !take(v, " ")) return std::nullopt;
    auto time = take_time(v);
    if (!time || v != " GMT") return std::nullopt;
    return at(*y, *mon, *d, *time);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year that would stand more than 50 years ahead of
// `now` names the century before.
std::optional<sys_seconds> rfc850_date(std::string_view v, sys_seconds now) {
    if (!take_one_of(v, kLongDays) || !take(v, ", ")) return std::nullopt;
    auto d = take_digits(v, 2);
    if (!d || !take(v, "-")) return std::nullopt;
    auto mon = take_month(v);
    if (!mon || !take(v, "-")) return std::nullopt;
    auto yy = take_digits(v, 2);
    if (!yy || !take(v, " ")) return std::nullopt;
    auto time = take_time(v);
    if (!time || v != " GMT") return std::nullopt;
    const int this_year = static_cast<int>(year_month_day(floor<days>(now)).year());
    int y = this_year / 100 * 100 + *yy;
    if (y > this_year + 50) y -= 100;
    return at(y, *mon, *d, *time);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<sys_seconds> asctime_date(std::string_view v) {
    if (!take_one_of(v, kDays) || !take(v, " ")) return std::nullopt;
    auto mon = take_month(v);
    if (!mon || !take(v, " ")) return std::nullopt;
    if (take(v, " ")) {
        auto d1 = take_digits(v, 1);
        if (!d1 || !take(v, " ")) return std::nullopt;
        auto time = take_time(v);
        auto y = time && take(v, " ") ? take_digits(v, 4) : std::nullopt;
        if (!y || !v.empty()) return std::nullopt;
        return at(*y, *mon, *d1, *time);
    }
    auto d = take_digits(v, 2);
    if (!d || !take(v, " ")) return std::nullopt;
    auto time = take_time(v);
    auto y = time && take(v, " ") ? take_digits(v, 4) : std::nullopt;
    if (!y || !v.empty()) return std::nullopt;
    return at(*y, *mon, *d, *time);
}

}  // namespace

std::optional<sys_seconds> parse_http_date(std::string_view text, sys_seconds now) {
    if (auto t = imf_fixdate(text)) return t;
    if (auto t = rfc850_date(text, now)) return t;
    return asctime_date(text);
}

std::optional<seconds> retry_after_wait(std::string_view value, system_clock::time_point now) {
    value = trim(value);
    if (value.empty()) return std::nullopt;
    bool all_digits = true;
    for (char c : value) all_digits = all_digits && digit(c);
    if (all_digits) {
        // More digits than any wait within the cap could have: the cap.
        std::string_view significant = value.substr(std::min(value.find_first_not_of('0'), value.size()));
        if (significant.size() > 9) return kLongestRetryAfter;
        std::int64_t n = 0;
        for (char c : significant) n = n * 10 + (c - '0');
        return std::min(seconds(n), kLongestRetryAfter);
    }
    // In whole seconds, since a date centuries ahead does not fit the clock's own ticks; a part of
    // a second to go counts as a whole one.
    const sys_seconds now_s = floor<seconds>(now);
    const auto date = parse_http_date(value, now_s);
    if (!date) return std::nullopt;
    const seconds left = *date - now_s;
    if (left <= seconds(0)) return seconds(0);
    return std::min(left, kLongestRetryAfter);
}

std::optional<seconds> retry_after_wait(const HttpResponse& answer, const WaitClock& clock) {
    auto value = answer.header("retry-after");
    if (!value) return std::nullopt;
    return retry_after_wait(*value, clock.wall());
}

}  // namespace ostrand
