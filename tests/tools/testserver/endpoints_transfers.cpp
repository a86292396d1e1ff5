// POST /api/v1/r/{token}/ticket ({"path"} or {"paths"}; the link's credentials) and POST
// /api/v1/transfers/ticket (an API key; {"direction", "path", "replace", "space"}), both minting
// tickets on the ticket desk.
//
// A package with "fastPath" gets tickets: one file's ticket serves that file; a ticket for several
// files serves a staging folder of hard links under "stage" (default: beside the package's "dir").
// Scripted per package: "groupTicket" and "fileTicket", each {"status": N} (that answer instead of
// a ticket) or mint changes ({"v", "d", "host", "n", "silent"}).
// Spaces: "spaceRoots" {space id: storage folder}; "spaceTicket" scripts as above.

#include "endpoints_transfers.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>

namespace testserver {

namespace fs = std::filesystem;

namespace {

// One counter serves all packages and is atomic because handlers may run at the same time. Each
// ticket request that gets as far as staging takes a new number, so no two share a folder within a
// run.
std::atomic<int> g_stage{0};

// A body that does not parse becomes JSON null, which the callers' object check then turns into a
// 400.
json parse_body(const httplib::Request& req) {
    try {
        return json::parse(req.body);
    } catch (...) {
        return json();
    }
}

// The download key takes precedence: a package that has both is checked against the key alone. The
// header is compared as a JSON string, so a number in the package would not match its digits. A
// package with neither is open.
bool credentials_ok(const json& package, const httplib::Request& req) {
    if (package.contains("downloadKey")) return json(req.get_header_value("x-ostrand-key")) == package["downloadKey"];
    if (package.contains("passcode")) return json(req.get_header_value("x-ostrand-passcode")) == package["passcode"];
    return true;
}

// Hard links work only within one file system, which is why the default lies next to the package's
// folder: "/srv/pkg" stages under "/srv/.ticket-stage". The system's temporary folder is the last
// resort.
fs::path stage_root(const json& package) {
    if (package.contains("stage")) return package["stage"].get<std::string>();
    if (package.contains("dir")) return fs::path(package["dir"].get<std::string>()).parent_path() / ".ticket-stage";
    return fs::temp_directory_path() / "ostrand-ts-stage";
}

// Puts the package file's bytes at `at` (a hard link to its source when possible).
bool stage_file(const json& f, const fs::path& at) {
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    if (f.contains("source")) {
        // Linking fails across file systems or when the name is already taken; the copy then
        // replaces whatever stands there. A link shares its bytes with the source, so a change to
        // one shows in the other.
        fs::create_hard_link(f["source"].get<std::string>(), at, ec);
        if (!ec) return true;
        return fs::copy_file(f["source"].get<std::string>(), at, fs::copy_options::overwrite_existing, ec);
    }
    std::ofstream(at, std::ios::binary) << f.value("data", "");
    return true;
}

// The result points into the caller's package and is valid only as long as that object lives.
const json* find_file(const json& package, const std::string& path) {
    for (const auto& f : package["files"])
        if (f.value("path", "") == path) return &f;
    return nullptr;
}

// The scripted answer of `script`, or nothing when it mints.
std::optional<Answer> scripted_refusal(const json& script) {
    // A script without a status is no refusal; its keys are then applied to the mint request by
    // with_changes.
    if (!script.is_object() || !script.contains("status")) return std::nullopt;
    int status = script["status"];
    return error_answer(status, "scripted", script.value("message", "scripted refusal"));
}

// Only the listed keys can be overridden. The callers set the target after this step, so a script
// may alter what the ticket says but not which files it serves.
json with_changes(json mint, const json& script) {
    if (!script.is_object()) return mint;
    for (const char* k : {"v", "d", "host", "n", "silent", "tcp"})
        if (script.contains(k)) mint[k] = script[k];
    return mint;
}

// The checks run from link to credentials to fast path to body, so a locked package answers 401
// before anything about its tickets or files is told. Files are staged only after all of these
// pass.
Answer package_ticket(Store& store, TicketDesk& desk, const httplib::Request& req) {
    auto p = store.package(req.matches[1]);
    if (!p) return error_answer(404, "not_found", "no such link");
    if (!credentials_ok(*p, req)) return error_answer(401, "locked", "this package is locked");
    if (!p->value("fastPath", false)) return error_answer(409, "no_fast_path", "this package has no fast path");
    json body = parse_body(req);
    if (!body.is_object()) return error_answer(400, "bad_body", "not a JSON object");
    const std::string token = req.matches[1];
    const int n = ++g_stage;
    const fs::path stage = stage_root(*p) / (token + "-" + std::to_string(n));
    json mint;
    if (body.contains("paths")) {
        // Asked before any file is staged, so a scripted refusal leaves nothing on disk.
        if (auto refusal = scripted_refusal(p->value("groupTicket", json()))) return *refusal;
        std::uint64_t count = 0;
        for (const auto& path : body["paths"]) {
            const json* f = find_file(*p, path.get<std::string>());
            if (!f) return error_answer(404, "not_found", "no such file in the package");
            // Files keep their relative paths below the stage, so "a/x" and "b/x" do not collide.
            if (!stage_file(*f, stage / path.get<std::string>())) return error_answer(500, "stage", "cannot stage");
            ++count;
        }
        mint = {{"root", stage.string()}, {"v", 2}, {"d", "download"}, {"n", ""}, {"c", count}};
        mint = with_changes(mint, p->value("groupTicket", json()));
        mint["target"] = stage.string();
    } else {
        if (auto refusal = scripted_refusal(p->value("fileTicket", json()))) return *refusal;
        const std::string path = body.value("path", "");
        const json* f = find_file(*p, path);
        if (!f) return error_answer(404, "not_found", "no such file in the package");
        // A single file is staged under its bare name: "docs/a.txt" lands directly in the stage
        // folder as "a.txt", while the mint request carries the whole path.
        const fs::path at = stage / fs::path(path).filename();
        if (!stage_file(*f, at)) return error_answer(500, "stage", "cannot stage");
        mint = {{"root", stage.string()}, {"v", 1}, {"d", "download"}, {"n", path}};
        mint = with_changes(mint, p->value("fileTicket", json()));
        mint["target"] = at.string();
    }
    return json_answer(200, {{"ticket", desk.mint(mint)["ticket"]}});
}

// Nothing is staged here: the ticket points into the space's real storage folder, so uploads land
// there. The path is not checked for existence, since an upload may name a file that is yet to
// come.
Answer space_ticket(Store& store, TicketDesk& desk, const httplib::Request& req) {
    if (!store.key_accepted(req.get_header_value("authorization")))
        return error_answer(401, "unauthorized", "that API key is not known here");
    json script = store.get("spaceTicket");
    // Comes after the key check but before the body is read, so a scripted refusal also answers a
    // malformed request.
    if (auto refusal = scripted_refusal(script)) return *refusal;
    json body = parse_body(req);
    if (!body.is_object()) return error_answer(400, "bad_body", "not a JSON object");
    json roots = store.get("spaceRoots");
    const std::string space = body.value("space", "");
    if (!roots.is_object() || !roots.contains(space)) return error_answer(404, "not_found", "no such space");
    const std::string direction = body.value("direction", "");
    if (direction != "download" && direction != "upload")
        return error_answer(400, "bad_direction", "direction is download or upload");
    const fs::path root = roots[space].get<std::string>();
    const std::string path = body.value("path", "");
    json mint = {{"root", root.string()}, {"v", 1}, {"d", direction}, {"n", path}};
    mint = with_changes(mint, script);
    mint["target"] = (root / path).string();
    return json_answer(200, {{"ticket", desk.mint(mint)["ticket"]}});
}

}  // namespace

void add_transfer_endpoints(httplib::Server& server, Store& store, TicketDesk& desk) {
    // The captured path segment is the link's token, which package_ticket reads as matches[1].
    route(server, store, "POST", R"(/api/v1/r/([^/]+)/ticket)", [&store, &desk](const httplib::Request& req, const Fault*) {
        return package_ticket(store, desk, req);
    });
    route(server, store, "POST", "/api/v1/transfers/ticket", [&store, &desk](const httplib::Request& req, const Fault*) {
        return space_ticket(store, desk, req);
    });
}

}  // namespace testserver
