#include "api/api_client.hpp"

#include "api/host_label.hpp"
#include "platform/text.hpp"

namespace ostrand {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<std::string> platform_item(std::string_view item) {
    item = trim_ascii(item);
    if (item.empty() || item.size() > 32) return std::nullopt;
    for (char c : item)
        if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
    return std::string(item);
}

}  // namespace

std::optional<ClientIdentity> identity_from_user_agent(std::string_view user_agent) {
    std::string_view text = trim_ascii(user_agent);
    std::size_t ws = 0;
    while (ws < text.size() && !is_space(text[ws])) ++ws;
    std::string_view first = text.substr(0, ws);
    std::string_view rest = text.substr(ws);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);

    auto slash = first.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view product = first.substr(0, slash);
    std::string_view version = first.substr(slash + 1);

    ClientIdentity id;
    if (equal_ascii_ignoring_case(product, "ostrand") || equal_ascii_ignoring_case(product, "ostrand-cli")) id.kind = ClientKind::CommandLine;
    else if (equal_ascii_ignoring_case(product, "ostrand-desktop")) id.kind = ClientKind::Desktop;
    else return std::nullopt;

    if (version.empty() || version.size() > 64 || !(version.front() >= '0' && version.front() <= '9'))
        return std::nullopt;
    for (char c : version)
        if (!ascii_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    id.version = std::string(version);

    if (rest.starts_with('(')) {
        auto close = rest.find(')', 1);
        if (close != std::string_view::npos) {
            std::string_view inside = rest.substr(1, close - 1);
            auto semi = inside.find(';');
            id.os = platform_item(inside.substr(0, semi));
            if (semi != std::string_view::npos) {
                std::string_view after = inside.substr(semi + 1);
                id.arch = platform_item(after.substr(0, after.find(';')));
            }
        }
    }
    return id;
}

HttpSettings apply_tls_config(HttpSettings settings, bool insecure) {
    // The trust rules themselves are installed on every connection the client opens.
    settings.insecure = insecure;
    return settings;
}

Result<ApiClient> build_api_client(const std::string& base, bool insecure, const std::string& user_agent,
                                   const ApiClientOptions& options) {
    constexpr std::string_view scheme = "https://";
    bool good = base.size() > scheme.size() && base.starts_with(scheme);
    for (std::size_t i = scheme.size(); good && i < base.size(); ++i) {
        char c = base[i];
        good = ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
    }
    if (!good) return failf("{} is not a server address", base);

    HttpSettings settings;
    settings.user_agent = user_agent;
    settings.connect_timeout = options.connect_timeout;
    settings.timeout = options.request_timeout;
    settings = apply_tls_config(std::move(settings), insecure);
    auto client = HttpClient::create(std::move(settings));
    if (!client) return std::unexpected(std::move(client).error().context("could not set up HTTPS"));

    ApiClient api;
    api.base = base;
    api.host_label = host_label_of(base);
    api.identity = identity_from_user_agent(user_agent);
    api.client = std::move(*client);
    api.clock = options.clock;
    return api;
}

}  // namespace ostrand
