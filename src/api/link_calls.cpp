#include "api/link_calls.hpp"

#include "api/answers.hpp"

namespace ostrand::receive_link {

HttpRequest link_request(const ApiClient& api, std::string method, std::string_view token, std::string_view suffix,
                         std::optional<std::string> body, const std::optional<std::string>& passcode) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = api.base + "/api/v1/send/" + std::string(token) + std::string(suffix);
    r.shown_url = api.base + "/api/v1/send/[token]" + std::string(suffix);
    if (body) {
        r.body = std::move(body);
        r.headers.push_back({"content-type", "application/json"});
    }
    if (passcode) r.headers.push_back({"x-ostrand-passcode", *passcode});
    return r;
}

Result<Page> fetch_link_page(const ApiClient& api, std::string_view token, const std::optional<std::string>& passcode) {
    // A page asked for with a passcode is one of the passcode's tries.
    return send_counted_call<Page>(api, link_request(api, "GET", token, "", std::nullopt, passcode), passcode.has_value());
}

Result<Opened> open_submission(const ApiClient& api, std::string_view token, const std::optional<std::string>& passcode,
                               const NewSubmission& submission) {
    return send_counted_call<Opened>(
        api, link_request(api, "POST", token, "/submissions", json::to_json(submission), passcode), passcode.has_value());
}

}  // namespace ostrand::receive_link
