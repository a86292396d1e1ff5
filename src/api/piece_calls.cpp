#include "api/piece_calls.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "api/ticket_calls.hpp"
#include "proto/json.hpp"

namespace ostrand {

namespace {

constexpr auto kCreateTimeout = std::chrono::seconds(60);
// A piece or the finish may take a large file's worth of the server's time.
constexpr auto kPieceTimeout = std::chrono::seconds(1800);

struct UploadAsk {
    std::string fingerprint;
    std::optional<std::string> path;
    std::uint64_t size = 0;
    static auto json_members() {
        using namespace json;
        return record<UploadAsk>("UploadAsk", field("fingerprint", &UploadAsk::fingerprint),
                                 field("path", &UploadAsk::path).omit_empty(), field("size", &UploadAsk::size));
    }
};

struct UploadFinish {
    std::string checksum;
    static auto json_members() {
        using namespace json;
        return record<UploadFinish>("UploadFinish", field("checksum", &UploadFinish::checksum));
    }
};

}  // namespace

HttpRequest upload_create_request(const ApiClient& api, const Ticket& t, std::string fingerprint,
                                  std::optional<std::string> path, std::uint64_t size) {
    HttpRequest r = ticket_post(api, t, "/api/v1/transfers/ticket/uploads",
                                json::to_json(UploadAsk{std::move(fingerprint), std::move(path), size}));
    r.timeout = kCreateTimeout;
    return r;
}

HttpRequest upload_part_request(const ApiClient& api, const Ticket& t, std::string_view id_segment, std::uint64_t n,
                                std::string_view checksum_hex) {
    HttpRequest r = ticket_request(
        api, "PUT", fmt::format("/api/v1/transfers/ticket/uploads/{}/part/{}?checksum={}", id_segment, n, checksum_hex));
    set_ticket_header(r, t.token);
    r.timeout = kPieceTimeout;
    return r;
}

HttpRequest upload_finish_request(const ApiClient& api, const Ticket& t, std::string_view id_segment,
                                  std::string checksum_hex) {
    HttpRequest r = ticket_post(api, t, fmt::format("/api/v1/transfers/ticket/uploads/{}/finish", id_segment),
                                json::to_json(UploadFinish{std::move(checksum_hex)}));
    r.timeout = kPieceTimeout;
    return r;
}

HttpRequest tail_range_put_request(const ApiClient& api, const Ticket& t, std::string lane, std::uint64_t start,
                                   std::uint64_t end, std::uint64_t size) {
    HttpRequest r = ticket_request(api, "PUT", "/api/v1/transfers/ticket/range");
    set_ticket_header(r, t.token);
    set_lane_header(r, std::move(lane));
    r.headers.push_back({"content-range", content_range_value(start, end - 1, size)});
    r.headers.push_back({"content-type", "application/octet-stream"});
    r.timeout = kPieceTimeout;
    return r;
}

HttpRequest tail_range_get_request(const ApiClient& api, const Ticket& t, std::string_view name, std::uint64_t start,
                                   std::uint64_t end, std::string lane, std::uint64_t bytes, std::int64_t modified) {
    HttpRequest r = content_range_request(api, t, name, start, end);
    set_lane_header(r, std::move(lane));
    r.headers.push_back({"x-ostrand-source", fmt::format("{}:{}", bytes, modified)});
    return r;
}

}  // namespace ostrand
