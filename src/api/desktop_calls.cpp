#include "api/desktop_calls.hpp"

#include "api/answers.hpp"

namespace ostrand::receive_link {

namespace {

struct TicketAsk {
    std::vector<FileEntry> files;
    static auto json_members() {
        using namespace json;
        return record<TicketAsk>("TicketAsk", field("files", &TicketAsk::files));
    }
};

}  // namespace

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

Result<Ticket> request_upload_ticket(const ApiClient& api, const std::string& upload_token,
                                     const std::vector<FileEntry>& files) {
    return send_api_call<Ticket>(api, desktop_request(api, "POST", "/api/v1/receive/desktop/ticket", upload_token,
                                                      json::to_json(TicketAsk{files})));
}

Result<Receipt> post_finish(const ApiClient& api, const std::string& upload_token) {
    return send_api_call<Receipt>(
        api, desktop_request(api, "POST", "/api/v1/receive/desktop/finish", upload_token, std::string("{}")));
}

Result<Status> fetch_scan_status(const ApiClient& api, const std::string& upload_token) {
    return send_api_call<Status>(api, desktop_request(api, "GET", "/api/v1/receive/desktop/status", upload_token));
}

}  // namespace ostrand::receive_link
