#include "server_transfer/drivers/web_client.hpp"

#include <curl/curl.h>

#include "api/api_client.hpp"
#include "version/version.hpp"

namespace ostrand {

namespace {

// The host of an address when it parses as a URL with one, else the whole text.
std::string host_label_of(const std::string& address) {
    std::string label = address;
    CURLU* u = curl_url();
    char* host = nullptr;
    if (u && curl_url_set(u, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host)
        label = host;
    if (host) curl_free(host);
    if (u) curl_url_cleanup(u);
    return label;
}

}  // namespace

Result<WebClient> build_web_client(const ResolvedServer& server) {
    HttpSettings settings;
    settings.timeout = std::chrono::seconds(30);
    settings.user_agent = user_agent();
    settings = apply_tls_config(std::move(settings), server.insecure);
    auto client = HttpClient::create(std::move(settings));
    if (!client) return std::unexpected(std::move(client).error().context("could not start the web client"));
    std::string address = trim_trailing_slashes(server.server);
    WebClient web;
    web.client = *client;
    web.version_check = start_web_version_check(*client, address, host_label_of(address));
    return web;
}

}  // namespace ostrand
