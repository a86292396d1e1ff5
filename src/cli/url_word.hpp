#pragma once
// Tells a link's URL from a space path in the first word of get and send, which both take either.

#include <string_view>

namespace ostrand::cli {

// A first word is a URL when it contains "://" anywhere; a space path never does.
inline bool is_url(std::string_view first_word) { return first_word.find("://") != std::string_view::npos; }

}  // namespace ostrand::cli
