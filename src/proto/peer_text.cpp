#include "proto/peer_text.hpp"

#include <cstdint>

namespace ostrand {

std::string clean_peer_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    auto bad = [&] {
        out += "\xEF\xBF\xBD";  // U+FFFD
        ++i;
    };
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += (b < 0x20 || b == 0x7F) ? '?' : static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
        if (n == 0 || i + n > s.size()) {
            bad();
            continue;
        }
        std::uint32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        bool ok = true;
        for (std::size_t k = 1; k < n; ++k) {
            auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cb & 0x3F);
        }
        if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (!ok) {
            bad();
            continue;
        }
        if (cp >= 0x80 && cp <= 0x9F) out += '?';
        else out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace ostrand
