#pragma once
// The frame every ticket call of the server API shares: the client of the ticket's server, its
// base address and the call's path, the ticket's token in `x-ostrand-ticket` (sometimes a lane in
// `x-ostrand-lane`), a time-out of the call's own, and one reading of failures and answers. Also
// the single-file tickets asked for so that large replaced files of a folder upload travel as
// deltas, and the matching of server-side paths to the local files the user named.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/answers.hpp"
#include "api/api_client.hpp"
#include "api/package_link.hpp"
#include "ticket/ticket.hpp"
#include "platform/error.hpp"
#include "proto/json.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

// The API client of the ticket's server (certificate checks on unless `insecure`).
Result<ApiClient> ticket_api_client(const Ticket& t, bool insecure = false);

// A ticket call of `api`: `method` to base + `path` (which begins "/api/v1/").
HttpRequest ticket_request(const ApiClient& api, std::string method, std::string_view path);
void set_ticket_header(HttpRequest& r, std::string_view token);
void set_lane_header(HttpRequest& r, std::string lane);
// A JSON body, with its content type.
void set_json_body(HttpRequest& r, std::string json);

// The GET of bytes [start, end) of a download ticket's file `name` ("" for the ticket's one file).
HttpRequest content_range_request(const ApiClient& api, const Ticket& t, std::string_view name, std::uint64_t start,
                                  std::uint64_t end);
// A 206's bytes land at the offsets asked for, so its Content-Range must name exactly the range
// asked of a file of `size` bytes.
Result<void> check_content_range(const ApiClient& api, const HttpResponse& answer, std::uint64_t start,
                                 std::uint64_t end, std::uint64_t size);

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

struct DeltaTicket {
    std::string remote_path;          // as the caller named it
    std::filesystem::path local_path; // from resolve_named_source
    std::string ticket;               // the single-file ticket's text: a secret
};

// The local path a ticket-relative path names: the first source whose final name is the path's
// first component, with the rest appended. Nothing when none matches, or when the path holds an
// empty, "." or ".." component (it would name a file outside what the user named).
std::optional<std::filesystem::path> resolve_named_source(const std::vector<std::filesystem::path>& sources,
                                                          std::string_view path);

// Single-file tickets for the asked paths whose local files are regular files of 8 MiB or more,
// while the server offers "delta.folder"; never fails, a path without a ticket is left out, and
// so is one whose ticket is not a one-file upload ticket of the same server.
std::vector<DeltaTicket> request_delta_file_tickets(const ApiClient& api, const Ticket& t,
                                                    const std::vector<std::filesystem::path>& sources,
                                                    const std::vector<std::string>& paths);

}  // namespace ostrand
