#include "api/ticket_calls.hpp"

#include <fmt/format.h>

#include "api/range_codec.hpp"
#include "api/url_text.hpp"
#include "platform/build_version.hpp"

namespace ostrand {

namespace {

constexpr auto kContentRangeTimeout = std::chrono::seconds(1800);

}  // namespace

Result<ApiClient> ticket_api_client(const Ticket& t, bool insecure) {
    OST_TRY(check_ticket_host(t.host, "the server address in this ticket"));
    return build_api_client(ticket_base_url(t), insecure, user_agent());
}

HttpRequest ticket_request(const ApiClient& api, std::string method, std::string_view path) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = api.base + std::string(path);
    return r;
}

void set_ticket_header(HttpRequest& r, std::string_view token) { r.headers.push_back({"x-ostrand-ticket", std::string(token)}); }

void set_lane_header(HttpRequest& r, std::string lane) { r.headers.push_back({"x-ostrand-lane", std::move(lane)}); }

HttpRequest content_range_request(const ApiClient& api, const Ticket& t, std::string_view name, std::uint64_t start,
                                  std::uint64_t end) {
    std::string path = "/api/v1/transfers/ticket/content";
    if (!name.empty()) path += "?path=" + percent_encode_query_value(name);
    HttpRequest r = ticket_request(api, "GET", path);
    set_ticket_header(r, t.token);
    ask_range(r, start, end - 1);
    r.timeout = kContentRangeTimeout;
    return r;
}

void set_json_body(HttpRequest& r, std::string json) {
    r.headers.push_back({"content-type", "application/json"});
    r.body = std::move(json);
}

std::uint32_t first_lane(const Ticket& t) { return t.lane_ids.empty() ? 0 : t.lane_ids.front(); }

HttpRequest ticket_post(const ApiClient& api, const Ticket& t, std::string_view path, std::string json) {
    HttpRequest r = ticket_request(api, "POST", path);
    set_ticket_header(r, t.token);
    set_json_body(r, std::move(json));
    return r;
}

}  // namespace ostrand
