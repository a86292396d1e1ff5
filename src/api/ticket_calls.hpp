#pragma once
// The frame every ticket call of the server API shares: the client of the ticket's server, its
// base address and the call's path, the ticket's token in `x-ostrand-ticket` (sometimes a lane in
// `x-ostrand-lane`), a time-out of the call's own, and one reading of failures and answers.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/answers.hpp"
#include "api/api_client.hpp"
#include "api/package_link.hpp"
#include "api/range_codec.hpp"
#include "api/ticket.hpp"
#include "platform/error.hpp"
#include "proto/json.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

// The time-out of most ticket calls: time for the server to look up every file named, which takes
// a while in a large folder.
inline constexpr auto kTicketCallTimeout = std::chrono::seconds(30);

// The API client of the ticket's server (certificate checks on unless `insecure`).
Result<ApiClient> ticket_api_client(const Ticket& t, bool insecure = false);

// A ticket call of `api`: `method` to base + `path` (which begins "/api/v1/").
HttpRequest ticket_request(const ApiClient& api, std::string method, std::string_view path);
void set_ticket_header(HttpRequest& r, std::string_view token);
void set_lane_header(HttpRequest& r, std::string lane);
// A JSON body, with its content type.
void set_json_body(HttpRequest& r, std::string json);
// The ticket's first lane, which names its calls; 0 when it names none.
std::uint32_t first_lane(const Ticket& t);
// A POST of `json` to base + `path` with the ticket's token: the frame of most ticket calls.
HttpRequest ticket_post(const ApiClient& api, const Ticket& t, std::string_view path, std::string json);

// The GET of bytes [start, end) of a download ticket's file `name` ("" for the ticket's one file);
// its answer is checked by check_content_range (range_codec.hpp).
HttpRequest content_range_request(const ApiClient& api, const Ticket& t, std::string_view name, std::uint64_t start,
                                  std::uint64_t end);

// The server's progress while it reads or compares its copy; the client only shows the numbers.
struct Checking {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const Checking&) const = default;
    static auto json_members() {
        using namespace json;
        return record<Checking>("Checking", field("done", &Checking::done, std::uint64_t{0}),
                                field("total", &Checking::total, std::uint64_t{0}));
    }
};

// Where a wait on the server's reading shows each answer's progress: the caller's own row.
using CheckingShown = std::function<void(const Checking&)>;

}  // namespace ostrand
