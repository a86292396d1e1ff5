// The ticket calls under /api/v1/transfers/ticket/ (each with x-ostrand-ticket): files, outcome,
// placed, done, clashes, replace, file (the server's copy), single (a one-file ticket below a
// folder upload's target), manifest and seed (delta). They answer from the ticket's target in its
// storage folder; faults script anything else (404, 405, renamed files, files on their way).

#include "endpoints_tickets.hpp"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "api/delta_calls.hpp"
#include "engine/data/chunk.hpp"
#include "engine/data/delta.hpp"
#include "platform/fs.hpp"
#include "server_transfer/clashes/local_digests.hpp"

namespace testserver {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "/api/v1/transfers/ticket/";

// The time is written in UTC to whole seconds, so 0 gives 1970-01-01T00:00:00Z. That text is 20
// characters and fits the buffer with its terminator.
std::string iso_time(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// A path whose metadata cannot be read counts as time 0, so callers cannot tell it from a file
// dated at the epoch.
std::int64_t mtime_of(const fs::path& p) {
    auto m = ostrand::path_meta(p);
    return m ? m->mtime_sec : 0;
}

// A file that cannot be hashed yields an empty checksum, and the call it belongs to still answers.
std::string checksum_of(const fs::path& p) { return ostrand::hash_file_blake3(p, {}).value_or(""); }

// The description of a file or folder at `p`; nothing when there is none.
std::optional<json> describe(const fs::path& p, bool checksum, DeskTicket& d) {
    std::error_code ec;
    // The entry itself is looked at, not what a link points to, so a link whose target is missing
    // still counts as something standing at the path.
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return std::nullopt;
    json j;
    if (fs::is_directory(st)) {
        j["folder"] = true;
        return j;
    }
    j["bytes"] = fs::file_size(p, ec);
    j["modifiedAt"] = iso_time(mtime_of(p));
    if (checksum) {
        // The countdown is shared by all requests on the ticket, hence the lock, which also stays
        // held while the file is hashed. It drops by one per file described, not per request: with
        // checking at 2, a clashes call for three existing files reports progress for the first
        // two and a checksum for the third.
        std::lock_guard lock(d.mu);
        if (d.checking > 0) {
            --d.checking;
            j["checking"] = {{"done", 1}, {"total", 2}};
        } else {
            j["checksum"] = checksum_of(p);
        }
    }
    return j;
}

// A malformed body comes back as JSON null, so the parse itself throws nothing into a handler.
json parse_body(const httplib::Request& req) {
    try {
        return json::parse(req.body);
    } catch (...) {
        return json();
    }
}

}  // namespace

void add_ticket_endpoints(httplib::Server& server, Store& store, TicketDesk& desk) {
    // Registers a handler that resolves the ticket header first, so the bodies below run only for
    // a ticket the desk knows. The body is captured by copy because it must outlive this call; the
    // desk is captured by reference and has to live as long as the server.
    auto on = [&](const char* method, const std::string& name, auto body) {
        route(server, store, method, kPrefix + name, [&desk, body](const httplib::Request& req, const Fault*) -> Answer {
            auto d = desk.find(req.get_header_value("x-ostrand-ticket"));
            if (!d) return error_answer(404, "ticket_unknown", "This ticket is not known here.");
            return body(req, *d);
        });
    };

    // Registered without the helper above because the listing needs the matched fault, which the
    // helper drops.
    route(server, store, "GET", std::string(kPrefix) + "files", [&desk](const httplib::Request& req, const Fault* fault) -> Answer {
        auto d = desk.find(req.get_header_value("x-ostrand-ticket"));
        if (!d) return error_answer(404, "ticket_unknown", "This ticket is not known here.");
        // Added to the listed sizes only: with listed_extra 1000, a file of 100 bytes is listed as
        // 1100 while the file on disk stays as it is.
        const std::uint64_t extra = fault ? fault->listed_extra : 0;
        json files = json::array();
        std::error_code ec;
        if (fs::is_regular_file(d->target, ec)) {
            files.push_back({{"path", d->ticket.version >= 2 ? d->target.filename().string() : ""},
                             {"bytes", fs::file_size(d->target) + extra}, {"modified", mtime_of(d->target)}});
        } else {
            std::vector<fs::path> all;
            // Errors end the walk instead of throwing, so a target that does not exist yet gives
            // an empty list.
            for (auto it = fs::recursive_directory_iterator(d->target, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->is_regular_file()) all.push_back(it->path());
            // Directory iteration has no fixed order; sorting gives the same listing for the same
            // tree.
            std::sort(all.begin(), all.end());
            for (const auto& p : all)
                files.push_back({{"path", fs::relative(p, d->target).generic_string()}, {"bytes", fs::file_size(p) + extra},
                                 {"modified", mtime_of(p)}});
        }
        Answer a = json_answer(200, {{"files", files}});
        if (!fault || fault->listed_names == 0) return a;
        // Written as text: a listing of a million names is quicker to make so than as a document.
        a.body.resize(a.body.size() - 2);  // the "]}" that closes the list
        // The longest entry is a comma, 14 characters, up to 20 digits and 12 more characters, 47
        // in all, so it fits with its terminator.
        char name[64];
        for (std::uint64_t i = 0; i < fault->listed_names; ++i) {
            // Only the first entry of an otherwise empty list goes without a comma, which is when
            // the text still ends in "[". Index 0 becomes many/0000000.
            std::snprintf(name, sizeof name, "%s{\"path\":\"many/%07llu\",\"bytes\":1}", a.body.ends_with("[") ? "" : ",",
                          static_cast<unsigned long long>(i));
            a.body += name;
        }
        a.body += "]}";
        return a;
    });
    for (const char* name : {"outcome", "done"})
        on("POST", name, [](const httplib::Request&, DeskTicket&) { return json_answer(200, json::object()); });
    on("POST", "placed", [](const httplib::Request&, DeskTicket&) {
        return json_answer(200, {{"placing", false}, {"renamed", json::array()}});
    });
    // Only paths that exist below the target are returned, each with the path as it was asked so
    // the caller can pair them up. Asked for a and b with only b there, the list holds one entry.
    on("POST", "clashes", [](const httplib::Request& req, DeskTicket& d) {
        json body = parse_body(req);
        const bool checksum = body.value("checksum", true);
        json clashes = json::array();
        for (const auto& f : body.value("files", json::array())) {
            std::string path = f.value("path", "");
            auto found = describe(d.target / path, checksum, d);
            if (!found) continue;
            (*found)["path"] = path;
            clashes.push_back(*found);
        }
        return json_answer(200, {{"clashes", clashes}});
    });
    // Nothing on disk changes here; the answer merely counts the paths, so two paths give
    // {"replacing": 2}.
    on("POST", "replace", [](const httplib::Request& req, DeskTicket&) {
        return json_answer(200, {{"replacing", parse_body(req).value("paths", json::array()).size()}});
    });
    on("POST", "file", [](const httplib::Request& req, DeskTicket& d) {
        auto found = describe(d.target, parse_body(req).value("checksum", true), d);
        // A missing target and a folder both answer 200 with a null file, not an error status.
        if (!found || found->contains("folder")) return json_answer(200, {{"file", nullptr}});
        return json_answer(200, {{"file", *found}});
    });
    on("POST", "single", [&desk](const httplib::Request& req, DeskTicket& d) {
        std::string text = desk.mint_single(d.ticket.token, parse_body(req).value("path", ""));
        return json_answer(200, {{"ticket", text}});
    });
    on("POST", "manifest", [](const httplib::Request&, DeskTicket& d) -> Answer {
        {
            // This scope ends before the file is read, so other calls on the ticket need not wait
            // for the hashing.
            std::lock_guard lock(d.mu);
            if (d.manifest_reading > 0) {
                --d.manifest_reading;
                return json_answer(202, {{"checking", {{"done", 1}, {"total", 4}}}});
            }
        }
        auto f = ostrand::open_read(d.target);
        // A failed open is turned into a failed metadata result, so the one check below covers
        // both cases as well as a target that is not a regular file.
        auto meta = f ? ostrand::file_meta(*f) : ostrand::Result<ostrand::FileMeta>(ostrand::fail(""));
        if (!meta || !meta->regular) {
            Answer none;
            none.status = 204;
            return none;
        }
        // The chunk size follows from the file's size. Size and modification time come from the
        // same open file that is hashed, so the header sent below belongs to these chunks.
        auto list = ostrand::hash_chunks_parallel(*f, ostrand::upload_chunk_size(meta->size), meta->size, {});
        if (!list) return error_answer(500, "manifest", list.error().chain_text());
        auto bytes = ostrand::encode_chunk_list(*list);
        Answer a;
        a.content_type = "application/octet-stream";
        a.body.assign(bytes.begin(), bytes.end());
        a.headers.emplace_back("x-ostrand-mtime", std::to_string(meta->mtime_sec));
        return a;
    });
    // A request with a body carries a chunk list and runs the whole delta before it answers; one
    // without a body only asks for the outcome. With seed_pending at 2, the request with the list
    // and the next one get a null "reused", and the third gets the number kept in seed_reused. The
    // lock is held throughout, so a question sent during the run waits for it.
    on("POST", "seed", [](const httplib::Request& req, DeskTicket& d) -> Answer {
        std::lock_guard lock(d.mu);
        if (!req.body.empty()) {
            auto list = ostrand::parse_chunk_list(body_bytes(req));
            if (!list) return error_answer(400, "bad_chunk_list", list.error().chain_text());
            std::int64_t mtime = std::stoll(query_param(req, "mtime").value_or("0"));
            // Cleared first so that a run that cannot find its place does not report the count of
            // an earlier one.
            d.seed_reused = 0;
            if (auto place = ostrand::place_of_path(d.target))
                d.seed_reused = ostrand::run_delta(d.target, *place, *list, mtime, {}).value_or(0);
        }
        if (d.seed_pending > 0) {
            --d.seed_pending;
            return json_answer(200, {{"reused", nullptr}, {"step", "copy"}, {"checking", {{"done", 3}, {"total", 9}}}});
        }
        return json_answer(200, {{"reused", d.seed_reused.value_or(0)}});
    });
}

// These calls go to the control server, apart from the ticket endpoints. The harness throws on any
// status but 200, so an unknown ticket id surfaces as a failed test.
void add_ticket_control(httplib::Server& control, TicketDesk& desk) {
    control.Post("/tickets", [&desk](const httplib::Request& req, httplib::Response& res) {
        try {
            res.set_content(desk.mint(json::parse(req.body)).dump(), "application/json");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(e.what(), "text/plain");
        }
    });
    control.Post(R"(/tickets/([^/]+)/mute)", [&desk](const httplib::Request& req, httplib::Response& res) {
        // Muting is the default: an empty or unreadable body mutes the ticket too, and only an
        // explicit false lets it through.
        bool muted = true;
        try {
            muted = json::parse(req.body).value("muted", true);
        } catch (...) {
        }
        if (!desk.mute(req.matches[1], muted)) res.status = 404;
        res.set_content("{}", "application/json");
    });
    control.Post(R"(/tickets/([^/]+)/gone)", [&desk](const httplib::Request& req, httplib::Response& res) {
        if (!desk.client_gone(req.matches[1])) res.status = 404;
        res.set_content("{}", "application/json");
    });
    control.Post(R"(/tickets/([^/]+)/advertise)", [&desk](const httplib::Request& req, httplib::Response& res) {
        // Stays empty both when the desk returns nothing and when the body has no usable port, so
        // either case ends as a 404.
        std::optional<std::string> text;
        try {
            text = desk.advertise(req.matches[1], json::parse(req.body).at("port").get<std::uint16_t>());
        } catch (...) {
        }
        if (!text) res.status = 404;
        res.set_content(json{{"ticket", text.value_or("")}}.dump(), "application/json");
    });
    control.Get(R"(/tickets/([^/]+))", [&desk](const httplib::Request& req, httplib::Response& res) {
        json c = desk.counters(req.matches[1]);
        if (c.is_null()) res.status = 404;
        res.set_content(c.dump(), "application/json");
    });
}

}  // namespace testserver
