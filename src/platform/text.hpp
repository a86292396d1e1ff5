#pragma once
// Small text helpers that more than one layer reads its input with: decoding and encoding UTF-8,
// Unicode and ASCII white space, trimming and splitting at it, and ASCII case.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrand {

// The well-formed UTF-8 sequence at the start of `s`: its code point and length; or length 0 and
// in `bad` how many bytes (at least 1) form the ill-formed start that one U+FFFD stands for. An
// empty `s` gives length 0 and bad 0.
struct Utf8Sequence {
    char32_t code_point = 0;
    std::size_t length = 0;
    std::size_t bad = 0;
};
Utf8Sequence utf8_sequence(std::string_view s);

// `s` with each ill-formed part replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
bool valid_utf8(std::string_view s);
// Appends the UTF-8 form of `c` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t c);

// True for the code points Unicode calls White_Space.
bool is_white_space(char32_t c);

// The first (last) code point of `s` and its length in bytes; length 0 when `s` is empty or does
// not start (end) with a valid UTF-8 sequence.
std::pair<char32_t, std::size_t> first_code_point(std::string_view s);
std::pair<char32_t, std::size_t> last_code_point(std::string_view s);

// Trims Unicode white space from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);
// Trims ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return).
std::string_view trim_ascii(std::string_view text);

// The words of `text` between runs of Unicode white space, in order; none for blank text.
std::vector<std::string_view> split_white_space(std::string_view text);

// The entries of a list such as PATH, between colons; empty entries are skipped.
std::vector<std::string> split_colon_list(std::string_view list);

// True when the text holds a white-space character or a control character (C0, DEL, C1).
bool has_white_space_or_control(std::string_view text);
// `s` with A-Z made a-z; every other byte as it is.
std::string lower_ascii(std::string_view s);
// True when `a` and `b` are the same but for the case of A-Z.
bool equal_ascii_ignoring_case(std::string_view a, std::string_view b);

}  // namespace ostrand
