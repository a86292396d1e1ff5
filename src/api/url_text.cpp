#include "api/url_text.hpp"

namespace ostrand {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_escaped(std::string& out, unsigned char b) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

bool path_escape(unsigned char b) {
    return b <= 0x20 || b >= 0x7F || b == '"' || b == '<' || b == '>' || b == '`' || b == '{' || b == '}';
}
bool query_escape(unsigned char b) {
    return b <= 0x20 || b >= 0x7F || b == '"' || b == '\'' || b == '<' || b == '>';
}
bool fragment_escape(unsigned char b) {
    return b <= 0x20 || b >= 0x7F || b == '"' || b == '<' || b == '>' || b == '`';
}

}  // namespace

std::string percent_encode_query_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                     b == '.' || b == '_' || b == '~';
        if (plain) out += c;
        else append_escaped(out, b);
    }
    return out;
}

std::string encode_url_text(std::string_view url) {
    std::size_t start = 0;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        start = url.find_first_of("/?#", scheme + 3);
        if (start == std::string_view::npos) return std::string(url);
    }
    std::string out(url.substr(0, start));
    enum { Path, Query, Fragment } part = Path;
    for (std::size_t i = start; i < url.size(); ++i) {
        auto b = static_cast<unsigned char>(url[i]);
        if (part == Path && b == '?') part = Query;
        else if (part != Fragment && b == '#') part = Fragment;
        bool escape = part == Path ? path_escape(b) : part == Query ? query_escape(b) : fragment_escape(b);
        if (escape) append_escaped(out, b);
        else out += url[i];
    }
    return out;
}

}  // namespace ostrand
