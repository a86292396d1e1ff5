/*
 * Builds the HTTP requests of a ticket transfer and checks what comes back. Requests start in
 * ticket_request, then gain headers and a body from the small setters, which append and do not
 * replace, so each is meant to run once per request. content_range_request and check_content_range
 * form a pair that must be given the same start and end. request_delta_file_tickets uses
 * resolve_named_source to find local files worth a delta and asks the server for a ticket for
 * each.
 */
#include "ticket/ticket_calls.hpp"

#include <fmt/format.h>

#include "api/url_text.hpp"
#include "engine/data/delta.hpp"
#include "engine/data/tree_list.hpp"
#include "platform/build_version.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "version/check.hpp"

namespace ostrand {

namespace {

constexpr auto kContentRangeTimeout = std::chrono::seconds(1800);

struct SingleAsk {
    std::uint32_t lane = 0;
    std::string path;
    static auto json_members() {
        using namespace json;
        return record<SingleAsk>("SingleAsk", field("lane", &SingleAsk::lane), field("path", &SingleAsk::path));
    }
};

}  // namespace

Result<ApiClient> ticket_api_client(const Ticket& t, bool insecure) {
    // The host is checked before a client for it exists, so a bad address in a ticket fails here
    // with no request made.
    OST_TRY(check_ticket_host(t.h, "the server address in this ticket"));
    return build_api_client(ticket_base_url(t), insecure, user_agent());
}

// The path is appended to the base as it stands, so it needs its leading slash and any query value
// must already be encoded.
HttpRequest ticket_request(const ApiClient& api, std::string method, std::string_view path) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = api.base + std::string(path);
    return r;
}

void set_ticket_header(HttpRequest& r, std::string_view token) { r.headers.push_back({"x-ostrand-ticket", std::string(token)}); }

void set_lane_header(HttpRequest& r, std::string lane) { r.headers.push_back({"x-ostrand-lane", std::move(lane)}); }

// end is exclusive here but inclusive in the header: start 0 and end 100 ask for bytes=0-99. The
// range must not be empty, since end 0 would wrap in end - 1. An empty name leaves out the path
// query.
HttpRequest content_range_request(const ApiClient& api, const Ticket& t, std::string_view name, std::uint64_t start,
                                  std::uint64_t end) {
    std::string path = "/api/v1/transfers/ticket/content";
    if (!name.empty()) path += "?path=" + percent_encode_query_value(name);
    HttpRequest r = ticket_request(api, "GET", path);
    set_ticket_header(r, t.s);
    r.headers.push_back({"range", fmt::format("bytes={}-{}", start, end - 1)});
    r.timeout = kContentRangeTimeout;
    return r;
}

Result<void> check_content_range(const ApiClient& api, const HttpResponse& answer, std::uint64_t start,
                                 std::uint64_t end, std::uint64_t size) {
    auto cr = answer.header("content-range");
    // The match is on the exact text: for start 0, end 100 and size 250 it must read "bytes
    // 0-99/250". A file whose size has changed on the server is therefore refused as well, before
    // its bytes mix with those of the old one.
    if (!cr || *cr != fmt::format("bytes {}-{}/{}", start, end - 1, size))
        return failf("{} sent another part of the file than was asked for ({})", api.host_label,
                     cr ? *cr : std::string("no Content-Range"));
    return {};
}

void set_json_body(HttpRequest& r, std::string json) {
    r.headers.push_back({"content-type", "application/json"});
    r.body = std::move(json);
}

// The first part of the path picks a source by its last component, and the rest is joined below
// it: with source /data/docs, "docs/a/b.txt" gives /data/docs/a/b.txt. A path without a slash
// gives the source itself. The first source that matches wins.
std::optional<std::filesystem::path> resolve_named_source(const std::vector<std::filesystem::path>& sources,
                                                          std::string_view path) {
    auto slash = path.find('/');
    std::string_view head = path.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    std::vector<std::string_view> parts;
    if (slash != std::string_view::npos) {
        std::size_t start = 0;
        for (;;) {
            auto next = rest.find('/', start);
            parts.push_back(rest.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
            if (next == std::string_view::npos) break;
            start = next + 1;
        }
    }
    // Refusing ".." and empty parts keeps the joined path from climbing out of the source by name.
    // "docs/" is refused too, since it leaves one empty part.
    for (auto p : parts)
        if (p.empty() || p == "." || p == ".." || p.find('\0') != std::string_view::npos) return std::nullopt;
    for (const auto& s : sources) {
        auto name = final_component(s);
        if (!name || lossy_utf8(*name) != head) continue;
        std::filesystem::path out = s;
        for (auto p : parts) out /= std::string(p);
        return out;
    }
    return std::nullopt;
}

// Best effort: a file that gets no ticket is left out of the result and no error is reported, so
// the list can be shorter than paths.
std::vector<DeltaTicket> request_delta_file_tickets(const ApiClient& api, const Ticket& t,
                                                    const std::vector<std::filesystem::path>& sources,
                                                    const std::vector<std::string>& paths) {
    std::vector<DeltaTicket> out;
    for (const auto& path : paths) {
        auto local = resolve_named_source(sources, path);
        if (!local) continue;
        auto meta = path_meta_nofollow(*local);
        // Symbolic links are not followed, and small files are passed over before the server is
        // asked anything about them.
        if (!meta || !meta->regular || meta->size < kDeltaMinSize) continue;
        if (!has_capability(api, "delta.folder")) return out;
        if (t.i.empty()) continue;
        HttpRequest r = ticket_request(api, "POST", "/api/v1/transfers/ticket/single");
        set_ticket_header(r, t.s);
        set_json_body(r, json::to_json(SingleAsk{t.i.front(), path}));
        r.timeout = std::chrono::seconds(30);
        auto issued = send_api_call<Issued>(api, r);
        if (!issued) {
            const Refusal* refused = find_refusal(issued.error());
            // 404 or 405 means the server lacks this call, so asking for the remaining files is
            // pointless. Another failure costs just the one file.
            if (refused && (refused->status == 404 || refused->status == 405)) return out;
            continue;
        }
        // Only a ticket for one file upload to this same server is used: it carries the file's bytes.
        auto single = parse_ticket(issued->ticket);
        if (!single || single->v >= 2 || !single->upload() || ticket_base_url(*single) != ticket_base_url(t)) continue;
        out.push_back(DeltaTicket{path, *local, std::move(issued->ticket)});
    }
    return out;
}

}  // namespace ostrand
