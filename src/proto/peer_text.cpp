#include "proto/peer_text.hpp"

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
        bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
        if (control) out += '?';
        else out.append(s.substr(0, q.length));
        s.remove_prefix(q.length);
    }
    return out;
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
