/*
 * Asks the server for a ticket to one or several files of a package and sorts the answer into
 * three outcomes. A ticket comes back as a string, an empty optional tells the caller to go
 * another way, and an error ends the attempt. The body is built first by package_paths_body or
 * package_path_body, and request_package_ticket sends it through send_package_request.
 */
#include "api/package_ticket_requests.hpp"

#include <fmt/format.h>

#include "proto/json_words.hpp"
#include "server_wait/retry_after.hpp"

namespace ostrand {

namespace {

struct PathsAsk {
    std::vector<std::string> paths;
    static auto json_members() {
        using namespace json;
        return record<PathsAsk>("PathsAsk", field("paths", &PathsAsk::paths));
    }
};

struct PathAsk {
    std::string path;
    static auto json_members() {
        using namespace json;
        return record<PathAsk>("PathAsk", field("path", &PathAsk::path));
    }
};

}  // namespace

std::string package_paths_body(const std::vector<std::string>& server_paths) {
    return json::to_json(PathsAsk{server_paths});
}

std::string package_path_body(std::string_view server_path) {
    return json::to_json(PathAsk{std::string(server_path)});
}

// `has_paths` must agree with `body`, which is not inspected: it decides whether a 400 or 422
// means "ask for each file alone" or is a failure.
Result<std::optional<std::string>> request_package_ticket(const PackageLink& link, const std::string& body,
                                                          bool has_paths) {
    HttpRequest r = link.request("POST", "/ticket");
    r.headers.push_back({"content-type", "application/json"});
    r.body = body;
    HttpResponse sent = OST_TRY(send_package_request(link, r, true));
    const std::uint16_t status = sent.status();
    // A server that cannot issue one ticket for several files says so; each is then asked alone.
    if ((status == 400 || status == 422) && has_paths) return std::optional<std::string>();
    if (status == 503) {
        // Busy without saying for how long: no ticket now, the file goes another way.
        if (!retry_after_wait(sent, *link.clock)) return std::optional<std::string>();
        // This 503 did name a wait, and send_package_request still handed it back, so the call
        // gives up.
        return fail(std::string(kStayedBusy));
    }
    auto answer = OST_TRY(error_body_message(std::move(sent)));
    auto text = answer.read_all();
    if (!text) return std::unexpected(Error::msg("the server's ticket was not readable").caused_by(std::move(text).error()));
    auto issued = json::from_answer<Issued>(*text);
    if (!issued)
        return std::unexpected(Error::msg("the server's ticket was not readable").caused_by(std::move(issued).error()));
    return std::optional<std::string>(std::move(issued->ticket));
}

// Passes false because a single path cannot be split further: a 400 or 422 is then an error.
Result<std::optional<std::string>> request_path_ticket(const PackageLink& link, std::string_view server_path) {
    return request_package_ticket(link, package_path_body(server_path), false);
}

}  // namespace ostrand
