/*
 * Decodes, checks and encodes UTF-8, and trims, splits and compares text. The functions that walk
 * Unicode text rest on utf8_sequence, directly or through first_code_point and last_code_point,
 * and step on by the length it gives; length 0 marks an empty or ill-formed start, which each
 * caller treats in its own way. Functions that return a string_view give views into the caller's
 * buffer, which must outlive them.
 */
#include "platform/text.hpp"

namespace ostrand {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

Utf8Sequence utf8_sequence(std::string_view s) {
    if (s.empty()) return {};
    auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = u(0);
    if (c < 0x80) return {c, 1, 0};
    std::size_t len;
    // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out, as they could only begin an overlong form of an ASCII character; a
    // continuation byte cannot lead either and falls to the last branch.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // After E0, a second byte below A0 would give a value under U+0800, which fits in two
        // bytes; after ED, one above 9F would give a surrogate.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {0, 0, 1};
    }
    // Keeps the lead's payload: 5, 4 or 3 bits for lengths 2, 3 and 4. Each later byte adds six
    // bits, so E2 82 AC goes 0x2, 0x82, 0x20AC.
    char32_t cp = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        if (k >= s.size()) return {0, 0, k};
        unsigned char b = u(k);
        // Only the k bytes before this one are bad, since this one may start a character itself:
        // E2 82 41 gives bad 2, and the next call reads the 41 as A.
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, 0, k};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len, 0};
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        auto q = utf8_sequence(s);
        if (q.length) {
            out.append(s.substr(0, q.length));
            s.remove_prefix(q.length);
        } else {
            out.append("\xEF\xBF\xBD");
            // For a non-empty s without a valid start, bad is at least 1, so the loop moves on.
            s.remove_prefix(q.bad);
        }
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        auto q = utf8_sequence(s);
        if (!q.length) return false;
        s.remove_prefix(q.length);
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // The lead takes the bits above the lowest six: U+00E9 becomes C3 A9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::pair<char32_t, std::size_t> first_code_point(std::string_view s) {
    auto q = utf8_sequence(s);
    // A code point of 0 may be a real U+0000, so callers must go by the length.
    return {q.code_point, q.length};
}

std::pair<char32_t, std::size_t> last_code_point(std::string_view s) {
    // A sequence is at most four bytes: its lead is among the last four.
    for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
        auto q = utf8_sequence(s.substr(s.size() - back));
        // The sequence must end exactly where s ends. For text ending in C3 A9, back = 1 sees a
        // lone continuation byte and back = 2 decodes both.
        if (q.length == back) return {q.code_point, q.length};
        // A byte that is no continuation byte starts something of its own, so looking further back
        // would reach into the character before it.
        if ((static_cast<unsigned char>(s[s.size() - back]) & 0xC0) != 0x80) break;
    }
    return {0, 0};
}

std::string_view trim_unicode(std::string_view s) {
    while (true) {
        auto [c, len] = first_code_point(s);
        // An ill-formed byte also stops the trimming and is kept.
        if (len == 0 || !is_white_space(c)) break;
        s.remove_prefix(len);
    }
    while (true) {
        auto [c, len] = last_code_point(s);
        if (len == 0 || !is_white_space(c)) break;
        s.remove_suffix(len);
    }
    return s;
}

std::string_view trim_ascii(std::string_view s) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string> split_colon_list(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // start may equal the size, for an empty list or one that ends in a colon; the entry there is
    // empty and skipped. "a::b:" gives a and b.
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string_view::npos) end = list.size();
        if (end > start) out.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < text.size()) {
        auto [c, len] = first_code_point(text.substr(i));
        bool space = len != 0 && is_white_space(c);
        if (len == 0) len = 1;  // a byte that is not valid UTF-8 belongs to a word
        if (space && in_word) {
            words.push_back(text.substr(start, i - start));
            in_word = false;
        } else if (!space && !in_word) {
            start = i;
            in_word = true;
        }
        i += len;
    }
    if (in_word) words.push_back(text.substr(start));
    return words;
}

bool has_white_space_or_control(std::string_view s) {
    while (!s.empty()) {
        auto [c, len] = first_code_point(s);
        if (len == 0) {  // not UTF-8: judge the byte alone
            // A stray byte is taken as the code point of the same value, so a lone 85 or A0 counts
            // as white space and a lone 90 as a control character.
            c = static_cast<unsigned char>(s.front());
            len = 1;
        }
        if (is_white_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
        s.remove_prefix(len);
    }
    return false;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equal_ascii_ignoring_case(std::string_view a, std::string_view b) {
    // Does not depend on the locale; bytes outside A-Z must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace ostrand
