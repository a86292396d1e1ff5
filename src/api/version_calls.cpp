#include "api/version_calls.hpp"

#include "api/space_paths.hpp"
#include "api/url_text.hpp"

namespace ostrand {

std::optional<ServerVersion> fetch_version_answer(const HttpClient& client, std::string_view server_address,
                                                  std::chrono::milliseconds limit) {
    HttpRequest request;
    request.url = encode_url_text(trim_trailing_slashes(server_address) + "/api/v1/version");
    request.timeout = limit;
    auto answer = client.send(request);
    if (!answer || answer->status() < 200 || answer->status() > 299) return std::nullopt;
    auto body = answer->read_all();
    if (!body) return std::nullopt;
    auto record = json::from_json<ServerVersion>(*body);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::vector<std::string> fetch_server_version(const ApiClient& api) {
    HttpRequest request;
    request.url = api.base + "/api/v1/version";
    request.timeout = std::chrono::seconds(10);
    auto answer = api.client->send(request);
    if (!answer || answer->status() < 200 || answer->status() > 299) return {};
    auto body = answer->read_all();
    if (!body) return {};
    auto record = json::from_json<ServerCapabilities>(*body);
    if (!record) return {};
    return std::move(record->capabilities);
}

bool has_capability(const ApiClient& api, std::string_view name) {
    for (const auto& c : fetch_server_version(api))
        if (c == name) return true;
    return false;
}

}  // namespace ostrand
