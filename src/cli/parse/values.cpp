/*
 * Turns the text of option values into numbers. Each parser trims the text, takes off its unit,
 * leaves the rest to read_float and scales the result. read_float checks the whole grammar itself
 * before strtod sees the text. Its failure reason is dropped in favour of the message from not_a.
 * All three parsers refuse negative, infinite and NaN numbers.
 */
#include "cli/parse/values.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/text.hpp"

namespace ostrand::cli {

namespace {

// `suffix` must not be empty: every string ends with an empty one, so the loop would not stop.
// Repeats go too: as a size, "5bb" becomes "5".
void strip_all(std::string& s, std::string_view suffix) {
    while (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Escapes like a debug rendering of a string: quotes, backslashes and control characters.
std::string quote_debug(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out.push_back(ch);
        }
    }
    out += "\"";
    return out;
}

// The reading reason ("invalid float literal") is left out: the form is what helps.
std::unexpected<Error> not_a(std::string_view option, std::string_view text, std::string_view what,
                             std::string_view form) {
    return failf("{}: {} is not {}; {}", option, quote_debug(text), what, form);
}

}  // namespace

Result<double> read_float(std::string_view text) {
    if (text.empty()) return fail("cannot parse float from empty string");
    std::string_view s = text;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (equal_ascii_ignoring_case(s, "inf") || equal_ascii_ignoring_case(s, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (equal_ascii_ignoring_case(s, "nan")) return std::nan("");
    // `digits` counts both sides of the point, so "5." and ".5" pass but "." does not. A second
    // sign, as in "+-5", also ends here without digits.
    std::size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return fail("invalid float literal");
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return fail("invalid float literal");
    }
    if (i != s.size()) return fail("invalid float literal");
    // The grammar is checked above, so strtod (C locale) reads exactly this text; it gives
    // infinity or zero for values out of range.
    std::string copy(s);
    double v = std::strtod(copy.c_str(), nullptr);
    return negative ? -v : v;
}

Result<double> parse_rate(std::string_view option, std::string_view text) {
    std::string s = lower_ascii(trim_unicode(text));
    // These go before the unit letter is read; otherwise the t of "10mbit" would count as tera.
    strip_all(s, "bps");
    strip_all(s, "bit");
    strip_all(s, "b/s");
    double mult = 1;
    if (!s.empty()) {
        switch (s.back()) {
            case 'k': mult = 1e3; break;
            case 'm': mult = 1e6; break;
            case 'g': mult = 1e9; break;
            case 't': mult = 1e12; break;
            default: break;
        }
        if (mult != 1) s.pop_back();
    }
    auto n = read_float(trim_unicode(s));
    // A product that overflows to infinity is no rate either.
    if (!n || !std::isfinite(mult * *n) || *n < 0)
        return not_a(option, text, "a rate", "write a number of bits per second with k, m, g or t, such as 500m");
    double product = mult * *n;
    // Bits to bytes: "500m" gives 500000000 * 0.125 = 62500000. "-0" passes the check above, and
    // adding 0.0 turns its negative zero into plain zero.
    return product * 0.125 + 0.0;
}

Result<std::uint64_t> parse_size(std::string_view option, std::string_view text) {
    std::string s = lower_ascii(trim_unicode(text));
    // "ib" goes first: with "b" first, "10gib" would be left as "10gi" and fail. Both "10gib" and
    // "10gb" end as "10g", 10737418240 bytes.
    strip_all(s, "ib");
    strip_all(s, "b");
    double mult = 1;
    if (!s.empty()) {
        switch (s.back()) {
            case 'k': mult = 1024.0; break;
            case 'm': mult = 1048576.0; break;
            case 'g': mult = 1073741824.0; break;
            case 't': mult = 1099511627776.0; break;
            default: break;
        }
        if (mult != 1) s.pop_back();
    }
    auto n = read_float(trim_unicode(s));
    // Only the number itself must be finite here; unlike in parse_rate, a product that is too
    // large goes on to saturate_u64.
    if (!n || !std::isfinite(*n) || *n < 0)
        return not_a(option, text, "a size", "write a number of bytes with k, m, g or t (powers of 1024), such as 10g");
    return saturate_u64(mult * *n);
}

Result<std::uint64_t> parse_duration(std::string_view option, std::string_view text) {
    std::string s(trim_unicode(text));
    // 0 marks that no unit letter was found. 1 could not do so, because s also means 1 and must
    // still be cut off. "1.5h" gives 5400, and "90" gives 90.
    double mult = 0;
    if (!s.empty()) {
        switch (s.back()) {
            case 'h': case 'H': mult = 3600; break;
            case 'm': case 'M': mult = 60; break;
            case 's': case 'S': mult = 1; break;
            default: break;
        }
    }
    if (mult != 0) s.pop_back();
    else mult = 1;
    auto n = read_float(trim_unicode(s));
    if (!n || !std::isfinite(*n) || *n < 0)
        return not_a(option, text, "a length of time", "write a number with s, m or h, such as 90s or 1h");
    return saturate_u64(mult * *n);
}

std::uint64_t effective_gso(std::uint64_t gso) {
    if (gso == 0) return 1;
    return gso > 64 ? 64 : gso;
}

}  // namespace ostrand::cli
