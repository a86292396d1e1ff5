#include "api/version_calls.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "api/answers.hpp"
#include "api/space_paths.hpp"
#include "api/url_text.hpp"
#include "proto/json_words.hpp"
#include "server_wait/call_name.hpp"
#include "tls/status_text.hpp"

namespace ostrand {

namespace {

HttpRequest version_request(std::string_view base, std::chrono::milliseconds limit) {
    HttpRequest request;
    request.url = encode_url_text(trim_trailing_slashes(base) + "/api/v1/version");
    request.timeout = limit;
    return request;
}

}  // namespace

bool ServerFacts::offers(std::string_view feature) const {
    return std::find(capabilities.begin(), capabilities.end(), feature) != capabilities.end();
}

std::optional<ServerFacts> fetch_version_answer(const HttpClient& client, std::string_view server_address,
                                                std::chrono::milliseconds limit) {
    auto answer = client.send(version_request(server_address, limit));
    if (!answer || answer->status() < 200 || answer->status() > 299) return std::nullopt;
    auto body = answer->read_all();
    if (!body) return std::nullopt;
    auto record = json::from_json<ServerFacts>(*body);
    if (!record) return std::nullopt;
    return std::move(*record);
}

Result<ServerFacts> fetch_server_facts(const ApiClient& api) {
    HttpResponse answer = OST_TRY(send_api_request(api, version_request(api.base, std::chrono::seconds(10))));
    const std::uint16_t status = answer.status();
    if (status < 200 || status > 299)
        return fail(status >= 500 && status != 503
                        ? fmt::format("{} failed: {} answered {}", call_name(answer.shown_url()), api.host_label,
                                      status_text(status))
                        : fmt::format("{} answered {}", api.host_label, status_text(status)),
                    refusal_retry(status));
    auto body = answer.read_all();
    if (!body)
        return std::unexpected(std::move(body).error().context(api.host_label + " answered in a way this version does not understand",
                                                               Retry::Again));
    auto record = json::from_answer<ServerFacts>(*body);
    if (!record)
        return std::unexpected(std::move(record).error().context(api.host_label +
                                                                 " answered in a way this version does not understand"));
    return std::move(*record);
}

}  // namespace ostrand
