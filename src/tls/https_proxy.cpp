/*
 * Picks the proxy out of the environment and has libcurl's own URL parser split it into scheme,
 * host and port. The raw text is stored before any parsing, so a value the parser rejects still
 * comes back with its url, while the other fields keep their defaults.
 */
#include "tls/https_proxy.hpp"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>

namespace ostrand {

namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

std::optional<HttpsProxy> https_proxy_from_environment() {
    const char* value = nullptr;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        value = std::getenv(name);
        if (value != nullptr && *value != '\0') break;
        // An empty variable counts as unset; without this reset an empty last one would leave the
        // loop as if it were a value.
        value = nullptr;
    }
    if (value == nullptr) return std::nullopt;
    HttpsProxy p;
    p.url = value;
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, value, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return p;
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    auto host = url_part(u.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return p;
    p.tls = *scheme == "https";
    p.label = *host;
    if (auto port = url_part(u.get(), CURLUPART_PORT)) p.label += ":" + *port;
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    p.host = std::move(*host);
    return p;
}

}  // namespace ostrand
