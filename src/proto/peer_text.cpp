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

}  // namespace ostrand
