#pragma once
// Request addresses as text: the escaping of values placed into them, and the final pass that
// percent-encodes what a URL's path and query may not hold as they stand.

#include <string>
#include <string_view>

namespace ostrand {

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX, so that no reader can take a '+' for a space.
std::string percent_encode_query_value(std::string_view value);

// The address with the bytes that a URL parser would percent-encode in its path (controls,
// space, " < > ` { } and non-ASCII) and its query (controls, space, " ' < > and non-ASCII)
// encoded as %XX, each as its UTF-8 bytes.
std::string encode_url_text(std::string_view url);

}  // namespace ostrand
