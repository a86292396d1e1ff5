#include "api/version_calls.hpp"

#include <fmt/format.h>

#include "api/answers.hpp"
#include "api/space_paths.hpp"
#include "api/status_text.hpp"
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

Result<std::vector<std::string>> fetch_server_version(const ApiClient& api) {
    HttpRequest request;
    request.url = api.base + "/api/v1/version";
    request.timeout = std::chrono::seconds(10);
    HttpResponse answer = OST_TRY(send_api_request(api, request));
    const std::uint16_t status = answer.status();
    if (status < 200 || status > 299)
        return fail(fmt::format("{} answered {}", api.host_label, status_text(status)), refusal_retry(status));
    auto body = answer.read_all();
    if (!body)
        return std::unexpected(std::move(body).error().context(api.host_label + " answered in a way this version does not understand",
                                                               Retry::Again));
    auto record = json::from_json<ServerCapabilities>(*body);
    if (!record)
        return std::unexpected(std::move(record).error().context(api.host_label +
                                                                 " answered in a way this version does not understand"));
    return std::move(record->capabilities);
}

bool has_capability(const ApiClient& api, std::string_view name) {
    for (const auto& c : fetch_server_version(api).value_or(std::vector<std::string>{}))
        if (c == name) return true;
    return false;
}

}  // namespace ostrand
