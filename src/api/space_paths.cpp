#include "api/space_paths.hpp"

#include <cstdlib>

#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace ostrand {

namespace {

std::optional<std::string> unicode_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::string_view strip_leading(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    return s;
}

}  // namespace

Result<ResolvedServer> resolve_server_args(const std::optional<std::string>& server,
                                           const std::optional<std::string>& token, bool insecure) {
    ResolvedServer r;
    if (server) r.server = *server;
    else if (auto v = unicode_env("OSTRAND_SERVER")) r.server = *v;
    else return fail("set OSTRAND_SERVER or pass --server");
    if (token) r.token = *token;
    else if (auto v = unicode_env("OSTRAND_TOKEN")) r.token = *v;
    else return fail("set OSTRAND_TOKEN or pass --token");
    r.insecure = insecure;
    return r;
}

std::string trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

Result<SpacePath> parse_space_path(std::string_view text) {
    std::string_view t = trim_unicode(text);
    if (t == "~" || t.starts_with("~/") || t.starts_with("~:/")) {
        std::string_view rest = strip_leading(strip_leading(strip_leading(t, '~'), ':'), '/');
        return SpacePath{"~", std::string(rest)};
    }
    if (t.starts_with('"')) {
        auto close = t.find('"', 1);
        if (close == std::string_view::npos) return fail("the space name is missing its closing quote");
        std::string_view rest = strip_leading(strip_leading(t.substr(close + 1), ':'), '/');
        return SpacePath{std::string(t.substr(1, close - 1)), std::string(rest)};
    }
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return SpacePath{std::string(t), ""};
    return SpacePath{std::string(t.substr(0, colon)), std::string(strip_leading(t.substr(colon + 1), '/'))};
}

std::string escape_path_segment(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '%': out += "%25"; break;
        case ' ': out += "%20"; break;
        case '&': out += "%26"; break;
        case '?': out += "%3F"; break;
        case '#': out += "%23"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace ostrand
