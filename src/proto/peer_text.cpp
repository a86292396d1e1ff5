#include "proto/peer_text.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace ostrand {

std::string clean_peer_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        auto q = utf8_sequence(s);
        if (q.length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD, for each byte of an ill-formed part
            s.remove_prefix(1);
            continue;
        }
        char32_t c = q.code_point;
        // Bidirectional formatting characters reorder what a terminal shows after them: a name
        // holding U+202E would read backwards, and could pass for another.
        const bool bidi = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                          (c >= 0x2066 && c <= 0x2069);
        bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || bidi;
        if (control) out += '?';
        else out.append(s.substr(0, q.length));
        s.remove_prefix(q.length);
    }
    return out;
}

std::string escaped_name(std::string_view s) {
    std::string shown;
    while (!s.empty()) {
        const auto q = utf8_sequence(s);
        if (q.length == 0) {
            shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(s.front()));
            s.remove_prefix(1);
            continue;
        }
        shown.append(s.substr(0, q.length));
        s.remove_prefix(q.length);
    }
    return clean_peer_text(shown);
}

std::string clean_peer_lines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (;;) {
        const std::size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        // A carriage return that ends a line ends it; one inside would write over what came before.
        const bool crlf = nl != std::string_view::npos && line.ends_with('\r');
        if (crlf) line.remove_suffix(1);
        out += clean_peer_text(line);
        if (nl == std::string_view::npos) return out;
        out += crlf ? "\r\n" : "\n";
        s.remove_prefix(nl + 1);
    }
}

}  // namespace ostrand
