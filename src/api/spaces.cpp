#include "api/spaces.hpp"

#include "api/url_text.hpp"
#include "platform/text.hpp"
#include "platform/wait_clock.hpp"
#include "proto/peer_text.hpp"
#include "server_wait/busy_wait.hpp"
#include "server_wait/call_name.hpp"
#include "tls/status_text.hpp"

namespace ostrand {

namespace {

// The ticket request body: its keys in name order; "replace" only on an upload.
std::string space_ticket_body(bool upload, std::string_view path, std::string_view space_id) {
    json::Writer w;
    w.begin_object();
    w.key("direction");
    w.string(upload ? "upload" : "download");
    w.key("path");
    w.string(path);
    if (upload) {
        w.key("replace");
        w.boolean(true);
    }
    w.key("space");
    w.string(space_id);
    w.end_object();
    return std::move(w).text();
}

}  // namespace

HttpRequest bearer_header(std::string method, std::string url, std::string_view token) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = encode_url_text(url);
    r.headers.push_back({"authorization", "Bearer " + std::string(token)});
    return r;
}

Result<HttpResponse> check_server_reply(std::expected<HttpResponse, HttpFailure> sent, std::string_view host) {
    if (!sent) {
        const HttpFailure& f = sent.error();
        // A refused proxy or certificate stays refused; no answer for now may pass.
        const bool lasting = f.lasting || f.proxy_refused || f.certificate;
        return std::unexpected(Error::msg("could not reach " + std::string(host))
                                   .caused_by(f.error())
                                   .retry(lasting ? Retry::Final : Retry::Again));
    }
    return check_upgrade_required(std::move(*sent));
}

Result<HttpResponse> send_space_request(const HttpClient& client, const HttpRequest& request, const NoticeSink& notice,
                                        CallTries tries) {
    const std::string host = host_label_of(request.url);
    return send_while_busy({}, BusyWorld{system_wait_clock(), notice, tries},
                           [&] { return check_server_reply(client.send(request), host); });
}

Error status_error(HttpResponse& answer) {
    const std::uint16_t status = answer.status();
    const std::string host = host_label_of(answer.shown_url());
    const std::string call = call_name(answer.shown_url());
    // A redirect is never followed, so that the key goes nowhere but the server it was given for.
    if (status >= 300 && status <= 399)
        return Error::msg(host + " answered " + status_text(status) + ", pointing elsewhere" +
                          (answer.header("location") ? " (" + clean_peer_text(*answer.header("location")) + ")"
                                                     : std::string()) +
                          "; ostrand follows no redirect, so that the API key goes to no other address. Give the "
                          "server's address as it is now")
            .retry(refusal_retry(status));
    const std::optional<ErrorDetail> detail = read_error_body(answer);
    const std::string said =
        detail && !trim_unicode(detail->message).empty() ? ": " + clean_peer_text(detail->message) : "";
    std::string text;
    if (status == 401)
        // The key is what the server turned down: say where it came from.
        text = host + " did not accept the API key given in OSTRAND_TOKEN (or --token)" + said +
               "; check that it is whole and has not expired or been revoked";
    else if (status == 503 || status == 429)
        text = host + " is busy (" + status_text(status) + ")" + said + "; try again in a few minutes";
    else if (status >= 500)
        text = call + " failed: " + host + " answered " + status_text(status) + said;
    else
        text = host + " refused " + call + " (" + status_text(status) + ")" + said;
    return Error::msg(std::move(text)).retry(refusal_retry(status));
}

Result<Listing> read_listing_answer(HttpResponse answer) { return read_answer_record<Listing>(std::move(answer)); }

Result<void> fetch_server_state(const HttpClient& client, std::string_view server, const NoticeSink& notice,
                                CallTries tries) {
    HttpRequest r;
    r.url = encode_url_text(trim_trailing_slashes(server) + "/api/v1/server/state");
    auto answer = OST_TRY(send_space_request(client, r, notice, tries));
    if (answer.status() >= 400 && answer.status() <= 599) return std::unexpected(status_error(answer));
    auto state = read_answer_record<PublicState>(std::move(answer));
    if (!state) return std::unexpected(std::move(state).error().context("the server status was not readable"));
    for (const auto& f : state->features)
        if (f == "spaces") return {};
    return std::unexpected(server_too_old_error());
}

Result<std::vector<Card>> list_spaces(const HttpClient& client, const ResolvedServer& server, const NoticeSink& notice,
                                      CallTries tries) {
    auto request = bearer_header("GET", trim_trailing_slashes(server.server) + "/api/v1/home", server.token);
    auto answer = OST_TRY(send_space_request(client, request, notice, std::move(tries)));
    if (answer.status() >= 400 && answer.status() <= 599) return std::unexpected(status_error(answer));
    auto home = OST_TRY(read_answer_record<Home>(std::move(answer)));
    return std::move(home.spaces);
}

Result<const Card*> find_space(const std::vector<Card>& cards, std::string_view name) {
    if (name == "~") {
        for (const auto& c : cards)
            if (c.kind == "personal") return &c;
        return fail("you have no My files space");
    }
    for (const auto& c : cards)
        if (equal_ascii_ignoring_case(c.name, name)) return &c;
    return failf("there is no space called {}", name);
}

Result<Listing> list_folder(const HttpClient& client, const ResolvedServer& server, const Card& space,
                            std::string_view path, const NoticeSink& notice, CallTries tries) {
    std::string url = trim_trailing_slashes(server.server) + "/api/v1/spaces/" + escape_path_segment(space.id) +
                      "/files?path=" + escape_path_segment(path);
    auto answer =
        OST_TRY(send_space_request(client, bearer_header("GET", std::move(url), server.token), notice, std::move(tries)));
    if (answer.status() >= 400 && answer.status() <= 599) return std::unexpected(status_error(answer));
    return read_listing_answer(std::move(answer));
}

Result<Issued> request_space_ticket(const HttpClient& client, const ResolvedServer& server, const Card& space,
                                    std::string_view path, bool upload, const NoticeSink& notice, CallTries tries) {
    HttpRequest r = bearer_header("POST", trim_trailing_slashes(server.server) + "/api/v1/transfers/ticket", server.token);
    r.headers.push_back({"content-type", "application/json"});
    r.body = space_ticket_body(upload, path, space.id);
    auto answer = OST_TRY(send_space_request(client, r, notice, std::move(tries)));
    if (answer.status() >= 400 && answer.status() <= 599) {
        const char* refused =
            upload ? "the server did not allow that upload" : "the server did not allow that download";
        return std::unexpected(Error::msg(refused).caused_by(status_error(answer)));
    }
    return read_answer_record<Issued>(std::move(answer));
}

}  // namespace ostrand
