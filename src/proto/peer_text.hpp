#pragma once
// Text that came from the far side, made safe to show on a terminal.

#include <string>
#include <string_view>

namespace ostrand {

// A peer's text made safe for a terminal: invalid UTF-8 replaced, control characters (C0, DEL,
// C1) and the bidirectional formatting characters (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) shown as '?'.
std::string clean_peer_text(std::string_view s);

// A name as a line shows its bytes: each byte that is not part of UTF-8 as \xNN, the rest as
// clean_peer_text shows it ("bad\xff" for the bytes 'b' 'a' 'd' 0xFF).
std::string escaped_name(std::string_view s);

// The same for text of several lines: each line cleaned, its end ("\n" or "\r\n") kept.
std::string clean_peer_lines(std::string_view s);

}  // namespace ostrand
