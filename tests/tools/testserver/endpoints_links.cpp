// Package links: GET /api/v1/r/{token} (the package) and GET /api/v1/r/{token}/file?path= (one
// file, whole or one byte range). A package's passcode unlocks it and hands out its download key,
// which the file requests must then carry. With "checksums": true the package lists each file's
// BLAKE3 as it is when asked. A file answer names the file's version in an ETag (size and
// modification time of a source file, the bytes of a data file) unless the package says
// "validators": false; a range asked with an If-Range of another version gets the whole file.

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>

#include <sys/stat.h>

#include "routes.hpp"

namespace testserver {

namespace {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// "bytes=a-b" or "bytes=a-" within a file of `size` bytes.
std::optional<ByteRange> parse_range(const std::string& text, std::uint64_t size) {
    if (text.rfind("bytes=", 0) != 0) return std::nullopt;
    std::string spec = text.substr(6);
    auto dash = spec.find('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    try {
        ByteRange r;
        r.first = std::stoull(spec.substr(0, dash));
        r.last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : size - 1;
        if (r.last >= size) r.last = size - 1;
        if (size == 0 || r.first > r.last) return std::nullopt;
        return r;
    } catch (...) {
        return std::nullopt;
    }
}

std::string content_of(const ServedFile& f) {
    if (f.source.empty()) return f.data;
    std::ifstream in(f.source, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string etag_of(const ServedFile& f) {
    struct stat st {};
    if (f.source.empty() || ::stat(f.source.c_str(), &st) != 0) return "\"" + blake3_hex(f.data).substr(0, 16) + "\"";
    return "\"" + std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + "\"";
}

// Whether the request may see the package's files.
bool credentials_ok(const json& package, const httplib::Request& req) {
    if (package.contains("downloadKey")) return json(req.get_header_value("x-ostrand-key")) == package["downloadKey"];
    if (package.contains("passcode")) return json(req.get_header_value("x-ostrand-passcode")) == package["passcode"];
    return true;
}

Answer package_answer(Store& store, const std::string& token, const json& p, const httplib::Request& req) {
    bool has_passcode = p.contains("passcode");
    json given = req.get_header_value("x-ostrand-passcode");
    if (has_passcode && req.has_header("x-ostrand-passcode") && given != p["passcode"])
        return error_answer(401, "wrong_passcode", "that passcode is not right");
    bool unlocked = !has_passcode || given == p["passcode"];
    json files = json::array();
    std::uint64_t total = 0;
    for (const auto& f : p["files"]) {
        json listed = {{"path", f["path"]}, {"size", f["size"]}};
        if (p.value("checksums", false))
            if (auto served = store.package_file(token, f["path"].get<std::string>())) listed["checksum"] = blake3_hex(content_of(*served));
        files.push_back(listed);
        total += f["size"].get<std::uint64_t>();
    }
    json out = {{"subject", p.value("subject", "")},
                {"sender", p.value("sender", "sender@example.org")},
                {"needsPasscode", has_passcode},
                {"unlocked", unlocked},
                {"totalBytes", unlocked ? total : 0},
                {"fileCount", unlocked ? files.size() : 0},
                {"files", unlocked ? files : json::array()},
                {"folders", unlocked ? p.value("folders", json::array()) : json::array()},
                {"fastPath", p.value("fastPath", false)}};
    if (p.contains("expiresAt")) out["expiresAt"] = p["expiresAt"];
    if (unlocked && p.contains("downloadKey")) out["downloadKey"] = p["downloadKey"];
    return json_answer(200, out);
}

Answer file_answer(Store& store, const std::string& token, const httplib::Request& req, const Fault* fault) {
    auto p = store.package(token);
    if (!p) return error_answer(404, "not_found", "no such link");
    if (!credentials_ok(*p, req)) return error_answer(401, "locked", "this package is locked");
    auto path = query_param(req, "path");
    auto file = path ? store.package_file(token, *path) : std::nullopt;
    if (!file) return error_answer(404, "not_found", "no such file in the package");

    Answer a;
    a.content_type = "application/octet-stream";
    std::uint64_t first = 0, last = file->size == 0 ? 0 : file->size - 1;
    const std::string etag = etag_of(*file);
    bool ranged = req.has_header("range") && !(fault && fault->ignore_range) &&
                  (!req.has_header("if-range") || req.get_header_value("if-range") == etag ||
                   (fault && fault->ignore_if_range));
    if (ranged) {
        auto r = parse_range(req.get_header_value("range"), file->size);
        if (!r) {
            Answer bad = error_answer(416, "range", "that range is not in the file");
            bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(file->size));
            return bad;
        }
        first = r->first;
        last = r->last;
        if (fault) {
            first = static_cast<std::uint64_t>(static_cast<std::int64_t>(first) + fault->shift_start);
            last = static_cast<std::uint64_t>(static_cast<std::int64_t>(last) + fault->shift_end);
            last = std::min(last, file->size - 1);
        }
        a.status = 206;
        a.headers.emplace_back("Content-Range", fault && fault->content_range
                                                    ? *fault->content_range
                                                    : "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                          "/" + std::to_string(file->size));
    }
    // A server that names no version of its files leaves a client only the file's checksum to go by.
    if (p->value("validators", true)) a.headers.emplace_back("ETag", etag);
    std::uint64_t length = file->size == 0 ? 0 : last - first + 1;
    if (!file->source.empty()) {
        a.from_file = true;
        a.file_path = file->source;
        a.file_offset = first;
        a.file_length = length;
    } else {
        a.body = file->data.substr(first, length);
    }
    return a;
}

}  // namespace

void add_link_endpoints(httplib::Server& server, Store& store) {
    route(server, store, "GET", R"(/api/v1/r/([^/]+))", [&store](const httplib::Request& req, const Fault*) {
        auto p = store.package(req.matches[1]);
        if (!p) return error_answer(404, "not_found", "no such link");
        return package_answer(store, req.matches[1], *p, req);
    });
    route(server, store, "GET", R"(/api/v1/r/([^/]+)/file)", [&store](const httplib::Request& req, const Fault* f) {
        return file_answer(store, req.matches[1], req, f);
    });
}

}  // namespace testserver
