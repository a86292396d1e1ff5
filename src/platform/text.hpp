#pragma once
// Small text helpers over UTF-8 that more than one layer reads its input with: Unicode white
// space, trimming and splitting at it.

#include <string_view>
#include <utility>
#include <vector>

namespace ostrand {

// True for the code points Unicode calls White_Space.
bool is_white_space(char32_t c);

// The first (last) code point of `s` and its length in bytes; length 0 when `s` is empty or does
// not start (end) with a valid UTF-8 sequence.
std::pair<char32_t, std::size_t> first_code_point(std::string_view s);
std::pair<char32_t, std::size_t> last_code_point(std::string_view s);

// Trims Unicode white space from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// The words of `text` between runs of Unicode white space, in order; none for blank text.
std::vector<std::string_view> split_white_space(std::string_view text);

// True when the text holds a white-space character or a control character (C0, DEL, C1).
bool has_white_space_or_control(std::string_view text);

}  // namespace ostrand
