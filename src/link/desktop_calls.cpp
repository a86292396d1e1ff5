#include "link/desktop_calls.hpp"

#include "api/answers.hpp"

namespace ostrand::link {

HttpRequest desktop_request(const ApiClient& api, std::string method, std::string_view path,
                            const std::string& upload_token, std::optional<std::string> body) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = api.base + std::string(path);
    r.headers.push_back({"x-ostrand-upload", upload_token});
    if (body) {
        r.body = std::move(body);
        r.headers.push_back({"content-type", "application/json"});
    }
    return r;
}

Result<SendInfo> fetch_send_info(const ApiClient& api, const std::string& upload_token) {
    return send_api_call<SendInfo>(api, desktop_request(api, "GET", "/api/v1/receive/desktop/send", upload_token));
}

}  // namespace ostrand::link
