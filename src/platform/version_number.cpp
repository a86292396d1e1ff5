/*
 * Reads up to three dot-separated decimal numbers from trimmed text into a triple, so "2.16-rc1"
 * gives 2, 16, 0.
 */
#include "platform/version_number.hpp"

#include "platform/decimal.hpp"
#include "platform/text.hpp"

namespace ostrand {

std::optional<VersionTriple> parse_version(std::string_view text) {
    std::string_view s = trim_ascii(text);
    if (auto cut = s.find_first_of("-+"); cut != std::string_view::npos) s = s.substr(0, cut);
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t n = 0;
    while (true) {
        auto dot = s.find('.');
        std::string_view piece = s.substr(0, dot);
        if (n == 3) return std::nullopt;
        auto v = parse_decimal(piece);
        if (!v) return std::nullopt;
        parts[n++] = *v;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return VersionTriple{parts[0], parts[1], parts[2]};
}

}  // namespace ostrand
