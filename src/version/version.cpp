#include "version/version.hpp"


namespace ostrand {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> parse_piece(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

enum class Support { Current, SecurityFixesOnly, Ended };

struct SupportEntry {
    std::string_view series_prefix;
    std::optional<std::string_view> until;
    Support status;
};

constexpr SupportEntry support_table[] = {
    {"2.", std::nullopt, Support::Current},
    {"1.", "2026-10-31", Support::Ended},
};

std::string_view status_name(Support s) {
    switch (s) {
        case Support::Current: return "Current";
        case Support::SecurityFixesOnly: return "Security fixes only";
        case Support::Ended: break;
    }
    return "Ended";
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
    std::string_view s = trim(text);
    if (auto cut = s.find_first_of("-+"); cut != std::string_view::npos) s = s.substr(0, cut);
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t n = 0;
    while (true) {
        auto dot = s.find('.');
        std::string_view piece = s.substr(0, dot);
        if (n == 3) return std::nullopt;
        auto v = parse_piece(piece);
        if (!v) return std::nullopt;
        parts[n++] = *v;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return VersionTriple{parts[0], parts[1], parts[2]};
}

std::string long_version_text_for(const BuildVersion& v) {
    std::string version = v.release + v.suffix;
    std::string head = version_with_commit(v);
    auto major = parse_piece(std::string_view(version).substr(0, version.find('.')));
    if (!major || *major == 0) return head;

    Support status = Support::Ended;
    std::optional<std::string_view> until;
    for (const auto& row : support_table) {
        if (version.starts_with(row.series_prefix)) {
            status = row.status;
            until = row.until;
            break;
        }
    }
    std::string line;
    if (status != Support::Ended) {
        line = until ? "Support: " + std::string(status_name(status)) + ", until " + std::string(*until) + "."
                     : "Support: " + std::string(status_name(status)) + ".";
    } else {
        line = until ? "Support ended " + std::string(*until) + ". Upgrade to Ostrand 2.x."
                     : "Support has ended. Upgrade to Ostrand 2.x.";
    }
    return head + "\n" + line;
}

const std::string& long_version_text() {
    static const std::string text = long_version_text_for(build_version());
    return text;
}

}  // namespace ostrand
