#pragma once
// Unicode white space in UTF-8 text.

#include <string_view>

namespace ostrand {

// A code point of the Unicode White_Space property.
bool is_white_space(char32_t c);

// Trims Unicode white space from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// True when the text holds a white-space character or a control character (C0, DEL, C1).
bool has_white_space_or_control(std::string_view text);

}  // namespace ostrand
