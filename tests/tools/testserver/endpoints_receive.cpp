// Receive links and their desktop uploads:
//   GET  /api/v1/send/{token}                     the link's page
//   POST /api/v1/send/{token}/email-code          {"sent": ...}
//   POST /api/v1/send/{token}/email-code/confirm  {"ok": true}, or 400 "wrong_code"
//   POST /api/v1/send/{token}/submissions         {"submissionId", "uploadToken"}
//   GET  /api/v1/receive/desktop/send             the link's upload information
//   POST /api/v1/receive/desktop/ticket           {"ticketId", "ticket", "expiresAt"}
//   POST /api/v1/receive/desktop/finish           the receipt, or 409 "still_arriving"
//   GET  /api/v1/receive/desktop/status           {"receipt", "state", "via"}
// The desktop calls find their link by the x-ostrand-upload header (none or an unknown one: 401
// without a message).
//
// State: "receiveLinks": {TOKEN: {
//   "page": {...}             served as it stands over {"state": "active"}; "needsPasscode" is
//                             set when "passcode" is and the request lacks it
//   "passcode": "...",        also checked by the submission (401 "wrong_passcode")
//   "emailSent": true,        the answer of the code request
//   "emailCode": "123456",    the code the check accepts
//   "uploadToken": "...",     default "upload-" + TOKEN
//   "sendInfo": {...},        the upload information, default {}
//   "ticket": "...",          the ticket text handed out; without it a link with a "dir" gets a
//                             real upload ticket of the ticket desk into that folder, whose data
//                             port stores the files ("mint": {...} adds to its mint request, such
//                             as "host": "" or "silent": true; its "ticketId" is the desk's id,
//                             for the data port's counters), and any other "ticket-" + TOKEN
//   "stillArriving": 0,       finish calls refused with "still_arriving" before one is accepted
//   "scan": ["clean"],        scan state of the finish answer, then one per status call (the
//                             last one repeats)
//   "blocked": [PATH...],     receipt files whose scanResult is "blocked"
//   "emailedTo": "...",       carried by the receipt when set
//   "dir": "/path"}}          where the files arrive: receipt checksums are their BLAKE3
// The receipt lists the files of the last ticket request.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <blake3.h>

#include "routes.hpp"
#include "tickets.hpp"

namespace testserver {

namespace {

std::string upload_token_of(const std::string& token, const json& link) {
    return link.value("uploadToken", "upload-" + token);
}

// The token of the link whose upload token the request carries.
std::optional<std::string> link_of_upload(Store& store, const httplib::Request& req) {
    if (!req.has_header("x-ostrand-upload")) return std::nullopt;
    std::string given = req.get_header_value("x-ostrand-upload");
    json links = store.get("receiveLinks");
    for (auto& [token, link] : links.items())
        if (upload_token_of(token, link) == given) return token;
    return std::nullopt;
}

bool passcode_ok(const json& link, const httplib::Request& req) {
    if (!link.contains("passcode")) return true;
    return req.has_header("x-ostrand-passcode") && json(req.get_header_value("x-ostrand-passcode")) == link["passcode"];
}

std::optional<json> link_named(Store& store, const std::string& token) {
    json links = store.get("receiveLinks");
    if (!links.contains(token)) return std::nullopt;
    return links[token];
}

Answer unknown_link() { return error_answer(404, "not_found", ""); }
Answer unknown_upload() { return error_answer(401, "unknown_upload", ""); }

std::string blake3_of_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    blake3_hasher h;
    blake3_hasher_init(&h);
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) blake3_hasher_update(&h, buf, n);
    std::fclose(f);
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
    std::string hex;
    for (std::uint8_t b : out) {
        static const char* digits = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The receipt of a link at scan state `scan`.
json receipt_of(const std::string& token, const json& link, const std::string& scan) {
    json blocked = link.value("blocked", json::array());
    json files = json::array();
    std::uint64_t total = 0;
    for (const auto& f : link.value("ticketFiles", json::array())) {
        std::string path = f.value("path", "");
        std::uint64_t bytes = f.value("bytes", std::uint64_t{0});
        std::string checksum = link.contains("dir") ? blake3_of_file(link["dir"].get<std::string>() + "/" + path) : "";
        bool is_blocked = std::find(blocked.begin(), blocked.end(), json(path)) != blocked.end();
        files.push_back({{"path", path},
                         {"bytes", bytes},
                         {"checksum", checksum},
                         {"scanResult", is_blocked ? json("blocked") : json(nullptr)}});
        total += bytes;
    }
    json r = {{"submissionId", "sub-" + token}, {"files", files}, {"bytes", total}, {"scanState", scan}};
    if (link.contains("emailedTo")) r["emailedTo"] = link["emailedTo"];
    return r;
}

// The scan state at the link's next step (the last one repeats), moving it on.
std::string next_scan(Store& store, const std::string& token) {
    return store
        .update("receiveLinks",
                [&](json& links) {
                    json& link = links[token];
                    json scan = link.value("scan", json::array({"clean"}));
                    std::size_t at = link.value("scanAt", std::size_t{0});
                    link["scanAt"] = at + 1;
                    if (scan.empty()) return json("");
                    return scan[std::min(at, scan.size() - 1)];
                })
        .get<std::string>();
}

Answer page(Store& store, const httplib::Request& req) {
    auto link = link_named(store, req.matches[1]);
    if (!link) return unknown_link();
    json out = {{"state", "active"}};
    json given = link->value("page", json::object());
    for (auto& [k, v] : given.items()) out[k] = v;
    if (link->contains("passcode")) out["needsPasscode"] = !passcode_ok(*link, req);
    return json_answer(200, out);
}

Answer email_code(Store& store, const httplib::Request& req) {
    auto link = link_named(store, req.matches[1]);
    if (!link) return unknown_link();
    return json_answer(200, {{"sent", link->value("emailSent", true)}});
}

Answer email_confirm(Store& store, const httplib::Request& req) {
    auto link = link_named(store, req.matches[1]);
    if (!link) return unknown_link();
    json body = json::parse(req.body, nullptr, false);
    if (body.is_object() && body.value("code", "") == link->value("emailCode", "123456"))
        return json_answer(200, {{"ok", true}});
    return error_answer(400, "wrong_code", "That code is not right.");
}

Answer submission(Store& store, const httplib::Request& req) {
    std::string token = req.matches[1];
    auto link = link_named(store, token);
    if (!link) return unknown_link();
    if (!passcode_ok(*link, req)) return error_answer(401, "wrong_passcode", "That passcode is not right.");
    return json_answer(200, {{"submissionId", "sub-" + token}, {"uploadToken", upload_token_of(token, *link)}});
}

Answer send_info(Store& store, const httplib::Request& req) {
    auto token = link_of_upload(store, req);
    if (!token) return unknown_upload();
    return json_answer(200, link_named(store, *token)->value("sendInfo", json::object()));
}

Answer ticket(Store& store, TicketDesk& desk, const httplib::Request& req) {
    auto token = link_of_upload(store, req);
    if (!token) return unknown_upload();
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("files") || !body["files"].is_array())
        return error_answer(400, "bad_request", "the files are missing");
    json link = store.update("receiveLinks", [&](json& links) {
        links[*token]["ticketFiles"] = body["files"];
        return links[*token];
    });
    std::string text = "ticket-" + *token;
    std::string id = "ticket-1";
    if (link.contains("ticket")) {
        text = link["ticket"].get<std::string>();
    } else if (link.contains("dir")) {
        json request = {{"root", link["dir"]}, {"v", 2}, {"d", "upload"}, {"n", ""}};
        const json extra = link.value("mint", json::object());
        for (auto& [k, v] : extra.items()) request[k] = v;
        std::error_code ec;
        std::filesystem::create_directories(link["dir"].get<std::string>(), ec);
        json minted = desk.mint(request);
        text = minted["ticket"].get<std::string>();
        id = minted["id"].get<std::string>();
    }
    return json_answer(200, {{"ticketId", id}, {"ticket", text}, {"expiresAt", "2099-01-01T00:00:00Z"}});
}

Answer finish(Store& store, const httplib::Request& req) {
    auto token = link_of_upload(store, req);
    if (!token) return unknown_upload();
    bool arriving = store
                        .update("receiveLinks",
                                [&](json& links) {
                                    json& link = links[*token];
                                    std::int64_t left = link.value("stillArriving", std::int64_t{0});
                                    if (left <= 0) return json(false);
                                    link["stillArriving"] = left - 1;
                                    return json(true);
                                })
                        .get<bool>();
    if (arriving) return error_answer(409, "still_arriving", "Files are still arriving.");
    std::string scan = next_scan(store, *token);
    return json_answer(200, receipt_of(*token, *link_named(store, *token), scan));
}

Answer status(Store& store, const httplib::Request& req) {
    auto token = link_of_upload(store, req);
    if (!token) return unknown_upload();
    std::string scan = next_scan(store, *token);
    return json_answer(200, {{"receipt", receipt_of(*token, *link_named(store, *token), scan)},
                             {"state", "finished"},
                             {"via", "ticket"}});
}

}  // namespace

void add_receive_endpoints(httplib::Server& server, Store& store, TicketDesk& desk) {
    auto with = [&store](Answer (*f)(Store&, const httplib::Request&)) {
        return [&store, f](const httplib::Request& req, const Fault*) { return f(store, req); };
    };
    route(server, store, "GET", R"(/api/v1/send/([^/]+))", with(page));
    route(server, store, "POST", R"(/api/v1/send/([^/]+)/email-code)", with(email_code));
    route(server, store, "POST", R"(/api/v1/send/([^/]+)/email-code/confirm)", with(email_confirm));
    route(server, store, "POST", R"(/api/v1/send/([^/]+)/submissions)", with(submission));
    route(server, store, "GET", "/api/v1/receive/desktop/send", with(send_info));
    route(server, store, "POST", "/api/v1/receive/desktop/ticket",
          [&store, &desk](const httplib::Request& req, const Fault*) { return ticket(store, desk, req); });
    route(server, store, "POST", "/api/v1/receive/desktop/finish", with(finish));
    route(server, store, "GET", "/api/v1/receive/desktop/status", with(status));
}

}  // namespace testserver
