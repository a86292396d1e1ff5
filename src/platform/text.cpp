#include "platform/text.hpp"

namespace ostrand {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::pair<char32_t, std::size_t> last_code_point(std::string_view s) {
    std::size_t n = s.size();
    if (n == 0) return {0, 0};
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (b(n - 1) < 0x80) return {b(n - 1), 1};
    std::size_t start = n - 1;
    while (start > 0 && n - start < 4 && (b(start) & 0xC0) == 0x80) --start;
    std::size_t len = n - start;
    unsigned char lead = b(start);
    std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (want != len) return {0, 0};
    char32_t c = lead & (0xFF >> (want + 1));
    for (std::size_t i = start + 1; i < n; ++i) c = (c << 6) | (b(i) & 0x3F);
    return {c, len};
}

std::pair<char32_t, std::size_t> first_code_point(std::string_view s) {
    if (s.empty()) return {0, 0};
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = b(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (want == 0 || s.size() < want) return {0, 0};
    char32_t c = lead & (0xFF >> (want + 1));
    for (std::size_t i = 1; i < want; ++i) {
        if ((b(i) & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (b(i) & 0x3F);
    }
    return {c, want};
}

std::string_view trim_unicode(std::string_view s) {
    while (true) {
        auto [c, len] = first_code_point(s);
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
            c = static_cast<unsigned char>(s.front());
            len = 1;
        }
        if (is_white_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
        s.remove_prefix(len);
    }
    return false;
}

}  // namespace ostrand
