#include "server_transfer/drivers/web_client.hpp"

#include "api/client_settings.hpp"
#include "version/version.hpp"

namespace ostrand {

Result<WebClient> build_web_client(const ResolvedServer& server) {
    auto client = HttpClient::create(space_client_settings(user_agent(), server.insecure));
    if (!client) return std::unexpected(std::move(client).error().context("could not start the web client"));
    std::string address = trim_trailing_slashes(server.server);
    WebClient web;
    web.client = *client;
    web.version_check = start_web_version_check(*client, address);
    return web;
}

}  // namespace ostrand
