/*
 * Moves one file between the local disk and a space on the server. ask_for_ticket gets a ticket
 * for the path, settle_existing then decides whether a file that already exists ends the command
 * early, and run_space_ticket carries out the transfer. That last step goes straight to the data
 * port when there is no HTTPS client, and otherwise lets choose_ticket_route pick between the two.
 * Both directions share these steps, with a Direction supplying the texts that differ.
 */
#include "cli/space_transfer.hpp"

#include <system_error>

#include <fmt/format.h>

#include "api/package_link.hpp"
#include "api/spaces.hpp"
#include "cli/ask_line.hpp"
#include "ticket/file_clash.hpp"
#include "ticket/route_choice.hpp"
#include "ticket/ticket_job.hpp"
#include "ticket/ticket_listing.hpp"
#include "cli/web_client.hpp"
#include "cli/xfer_opts.hpp"
#include "engine/copy/receive_copy.hpp"
#include "engine/copy/send_copy.hpp"
#include "engine/copy/summary.hpp"
#include "engine/copy/ticket.hpp"
#include "engine/copy/ticket_endpoint.hpp"
#include "engine/data/source_choice.hpp"
#include "proto/json.hpp"
#include "version/check.hpp"

namespace ostrand::cli {

namespace fs = std::filesystem;

namespace {

// The words and flag that set a download apart from an upload. `mode` and `name` go into the run
// report; `no_path` and `refused` are error messages.
struct Direction {
    bool upload = false;
    const char* no_path;
    const char* refused;
    const char* mode;
    const char* name;
};

constexpr Direction kDownload{false, "name a file, such as Marketing:/2026/launch.mov",
                              "the server did not allow that download", "get", "download"};
constexpr Direction kUpload{true, "name where the file should land, such as Marketing:/incoming/reel.mov",
                            "the server did not allow that upload", "send", "upload"};

struct SpaceTicket {
    std::string ticket;  // a secret
    std::string name;    // the last part of the space path, for messages and the local name
};

// The steps both directions share: the server and key, the server's state and version check, the
// space, and the ticket for the path.
Result<SpaceTicket> ask_for_ticket(const Direction& dir, const std::string& place, const ServerArgs& args, bool quiet) {
    ResolvedServer server = OST_TRY(resolve_server_args(args.server, args.token, args.insecure));
    WebClient web = OST_TRY(build_web_client(server));
    // A failure here abandons the version check unheard.
    OST_TRY(fetch_server_state(*web.client, server.server));
    OST_TRY(show_update_notice(std::move(web.version_check), quiet));
    SpacePath path = OST_TRY(parse_space_path(place));
    if (path.path.empty()) return fail(dir.no_path);
    // The part after the last slash: "2026/launch.mov" gives "launch.mov", and a path without a
    // slash is its own name. A path ending in a slash gives an empty name, which an upload may
    // have; space_upload then takes a name from the local file.
    const auto slash = path.path.rfind('/');
    std::string name = slash == std::string::npos ? path.path : path.path.substr(slash + 1);
    // "Marketing:/a/" names a folder, not a file: nothing could be named after it here.
    if (!dir.upload && name.empty()) return fail(dir.no_path);
    // Kept in a local variable because find_space returns a pointer to a Card, and its id is still
    // read for the request body.
    auto cards = OST_TRY(list_spaces(*web.client, server));
    const Card* space = OST_TRY(find_space(cards, path.space));

    // Trailing slashes are cut so that the joined address has no double slash before "api".
    HttpRequest r = bearer_header("POST", trim_trailing_slashes(server.server) + "/api/v1/transfers/ticket", server.token);
    r.headers.push_back({"content-type", "application/json"});
    r.body = space_ticket_body(dir.upload, path.path, space->id);
    auto answer = OST_TRY(check_server_reply(web.client->send(r)));
    // The HTTP status becomes the cause beneath a message that fits the direction, so the user
    // sees both what was refused and why. Other statuses go on to be read as an issued ticket.
    if (answer.status() >= 400 && answer.status() <= 599)
        return std::unexpected(Error::msg(dir.refused).caused_by(status_error(answer)));
    auto issued = OST_TRY(read_answer_record<Issued>(std::move(answer)));
    return SpaceTicket{std::move(issued.ticket), std::move(name)};
}

std::optional<fs::path> json_file(const XferArgs& x) {
    if (x.json) return fs::path(*x.json);
    return std::nullopt;
}

// What the if-exists check settled: go on, or the command's result already.
std::optional<Result<void>> settle_existing(const Direction& dir, const std::string& ticket_text, const fs::path& local,
                                            const XferArgs& x, const std::string& name) {
    auto t = parse_ticket(ticket_text);
    if (!t) return Result<void>(std::unexpected(std::move(t).error()));
    auto decision = resolve_existing_file(*t, local, x.quiet, x.if_exists, ask_replace);
    if (!decision) return Result<void>(std::unexpected(std::move(decision).error()));
    switch (decision->kind) {
    case ClashDecision::Kind::Proceed: return std::nullopt;
    case ClashDecision::Kind::Identical:
        return report_already_identical(x.quiet, json_file(x), dir.mode, dir.name, name, decision->size);
    case ClashDecision::Kind::Kept: note_kept_as_is(x.quiet, name); return Result<void>();
    }
    return std::nullopt;
}

}  // namespace

std::string space_ticket_body(bool upload, std::string_view path, std::string_view space_id) {
    json::Writer w;
    w.begin_object();
    w.key("direction");
    w.string(upload ? "upload" : "download");
    w.key("path");
    w.string(path);
    // The ticket is requested before settle_existing runs, so an upload asks for leave to replace
    // up front. An upload body has the keys direction, path, replace and space; a download body
    // lacks replace.
    if (upload) {
        w.key("replace");
        w.boolean(true);
    }
    w.key("space");
    w.string(space_id);
    w.end_object();
    return std::move(w).text();
}

// The report comes back beside the result rather than inside it, so that a failed run can still be
// summarised. If the source cannot be opened, it is the fresh report with nothing copied.
std::pair<Result<void>, RunReport> direct_space_transfer(std::string_view mode, std::string_view direction, bool upload,
                                                         const fs::path& local, const DirectEndpoint& endpoint,
                                                         const std::string& name, const XferOpts& options) {
    RunReport report = new_run_report(mode, direction);
    const RemoteSpec remote(endpoint);
    if (upload) {
        auto source = open_send_source({local}, options.verify);
        if (!source) return {std::unexpected(std::move(source).error()), std::move(report)};
        Result<void> r = copy_to_remote(remote, **source, name, options, std::nullopt, report);
        return {std::move(r), std::move(report)};
    }
    Result<void> r = copy_from_remote(remote, {name}, local.string(), options, report);
    return {std::move(r), std::move(report)};
}

Result<void> run_space_ticket(const std::string& ticket_text, const XferOpts& options, const fs::path& local,
                              bool upload, bool quiet, const std::optional<fs::path>& json) {
    Ticket t = OST_TRY(parse_ticket(ticket_text));
    if (t.h.empty())
        return fail(
            "this ticket does not say where to connect, because the server has no hostname set. Set the hostname in "
            "the server's settings.");
    OST_TRY(check_ticket_host(t.h, "the server address in this ticket"));
    if (!upload) {
        if (!t.download()) return fail("the ticket was not for a download");
        std::error_code ec;
        // A bare file name such as "launch.mov" has no parent path, so nothing is created for it.
        if (local.has_parent_path()) fs::create_directories(local.parent_path(), ec);  // the copy reports a real problem
    }
    DirectEndpoint endpoint = OST_TRY(ticket_direct_endpoint(t, t.h));
    auto https = OST_TRY(https_route_for_ticket(t, transport_name(options.transport), false));
    const Direction& dir = upload ? kUpload : kDownload;
    // `local` and `dir` are captured by reference, so the session must run before this function
    // returns. The endpoint and the ticket's name are copied, and `t` stays usable for the HTTPS
    // branch below.
    DirectSession direct = [&dir, upload, &local, endpoint, name = t.n](const XferOpts& opts) {
        return direct_space_transfer(dir.mode, dir.name, upload, local, endpoint, name, opts);
    };
    RouteChoice c;
    // No HTTPS client means the direct route is the only one. Its result is put into a RouteChoice
    // by hand, so both branches end in the same summary; `error` stays unset on success.
    if (!https) {
        auto [result, report] = direct(options);
        c.report = std::move(report);
        if (!result) c.error = std::move(result).error();
    } else {
        TicketEntries entries = OST_TRY(list_ticket_files(*https, t, {local}, {}, std::nullopt));
        c = choose_ticket_route(*https, t, options, quiet, entries, dir.mode, dir.name,
                                direct_session_runner(std::move(direct)), 0);
    }
    return print_copy_summary(c.report, json, quiet, std::move(c.error));
}

Result<void> space_download(const std::string& space_path, std::optional<std::string> dest, const ServerArgs& server,
                            const GetArgs& args) {
    // A copy, because --https-only may change the transport below.
    XferArgs x = args.xfer_args;
    // --https-only means never the data port: HTTPS alone carries the file.
    if (args.https_only) {
        if (x.transport != "auto" && x.transport != "https")
            return failf("--https-only and --transport {} do not go together", x.transport);
        // "https" rather than "auto" matters later: https_route_for_ticket then fails when the
        // server lacks "ticket-https", where "auto" would give no client and lead to the data
        // port. An explicit "udp" or "tcp" has already been refused above.
        x.transport = "https";
    }
    const bool quiet = x.quiet;
    // A JSON report silences the update notice as well, but the rest of the run still follows
    // `quiet` alone.
    SpaceTicket issued = OST_TRY(ask_for_ticket(kDownload, space_path, server, quiet || x.json.has_value()));
    const fs::path destination = dest ? fs::path(*dest) : fs::path(issued.name);
    const fs::path local = OST_TRY(dest_file_path(destination, issued.name));
    OST_TRY(parse_ticket(issued.ticket));
    // A filled optional ends the command here, before the transfer options are validated and
    // before anything is copied.
    if (auto done = settle_existing(kDownload, issued.ticket, local, x, issued.name)) return std::move(*done);
    XferOpts options = OST_TRY(validate_xfer_args(x, true, false, true));
    // The file lands where the if-exists check looked, whatever the ticket names.
    return run_space_ticket(issued.ticket, options, local, false, quiet, json_file(x));
}

Result<void> space_upload(const std::string& space_path, const std::string& local_path, const ServerArgs& server,
                          const SendArgs& args) {
    // One space path takes one file: a second path would silently stay behind.
    if (args.paths.size() > 1)
        return fail("a space path takes one file; name only that file, or send each one on its own");
    const XferArgs& x = args.xfer_args;
    const bool quiet = x.quiet;
    SpaceTicket issued = OST_TRY(ask_for_ticket(kUpload, space_path, server, quiet || x.json.has_value()));
    OST_TRY(parse_ticket(issued.ticket));
    const fs::path local(local_path);
    // The issued name is empty when the space path ends in a slash, as in "Marketing:/incoming/";
    // the messages then describe the local file instead.
    const std::string name = issued.name.empty() ? describe_local_paths({local}) : issued.name;
    if (auto done = settle_existing(kUpload, issued.ticket, local, x, name)) return std::move(*done);
    XferOpts options = OST_TRY(validate_xfer_args(x, true, false, true));
    return run_space_ticket(issued.ticket, options, local, true, quiet, json_file(x));
}

}  // namespace ostrand::cli
