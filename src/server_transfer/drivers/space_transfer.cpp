/*
 * Moves one file between a local path and a space on the server, in either direction. The job
 * entry point gets a ticket for the path, fixes the local path and the name used in messages, and
 * lets the if-exists check end the command early. It then hands the ticket text on to be parsed
 * again and turned into a direct endpoint and an HTTPS route, between which the route choice
 * decides. What differs by direction in wording sits in two constants, and a failing step returns
 * its error at once, so later steps can rely on earlier ones.
 */
#include "server_transfer/drivers/space_transfer.hpp"

#include <system_error>

#include <fmt/format.h>

#include "api/package_link.hpp"
#include "api/spaces.hpp"
#include "api/ticket.hpp"
#include "api/ticket_calls.hpp"
#include "engine/copy/receive_copy.hpp"
#include "engine/copy/send_copy.hpp"
#include "engine/copy/summary.hpp"
#include "engine/data/source_choice.hpp"
#include "engine/session/transfer_setup.hpp"
#include "server_transfer/clashes/clash_one.hpp"
#include "server_transfer/drivers/ticket_job.hpp"
#include "server_transfer/drivers/web_client.hpp"
#include "server_transfer/race/route_choice.hpp"
#include "server_transfer/race/ticket_endpoint.hpp"
#include "server_transfer/roads/https_tries.hpp"
#include "server_transfer/vocab/server_facts.hpp"
#include "server_transfer/vocab/ticket_listing.hpp"
#include "version/check.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

struct SpaceDirection {
    bool upload = false;
    // The whole error text for a path that names no file; ask_for_ticket returns it unchanged.
    const char* no_path;
    // The command word; with `name`, the direction word, it labels the run report.
    const char* mode;
    const char* name;
};

constexpr SpaceDirection kDownload{false, "name a file, such as Marketing:/2026/launch.mov", "get", "download"};
constexpr SpaceDirection kUpload{true, "name where the file should land, such as Marketing:/incoming/reel.mov", "send",
                                 "upload"};

struct SpaceTicket {
    std::string ticket;  // a secret
    std::string name;    // the last part of the space path, for messages and the local name
};

// The steps both directions share: the server and key, the server's state and version check, the
// space, and the ticket for the path.
Result<SpaceTicket> ask_for_ticket(const SpaceDirection& dir, const SpaceJob& job, bool quiet,
                                   const NoticeSink& notice) {
    ResolvedServer server = OST_TRY(resolve_server_args(job.server, job.token, job.insecure));
    WebClient web = OST_TRY(build_web_client(server));
    // The busy lines of the calls are notices like the rest: --quiet silences them.
    const NoticeSink calls = notice.quieted(job.quiet);
    const CallTries tries = call_tries(job.retry, system_wait_clock());
    // A failure here abandons the version check unheard.
    OST_TRY(fetch_server_state(*web.client, server.server, calls, tries));
    // `quiet` is wider than job.quiet here: run_space_job also sets it when a JSON report is
    // wanted, so that run gets no update notice while its busy lines still follow job.quiet alone.
    // The version check is moved out of `web`, whose client stays in use below.
    OST_TRY(show_update_notice(std::move(web.version_check), quiet, system_notice_settings(notice)));
    SpacePath path = OST_TRY(parse_space_path(job.place));
    if (path.path.empty()) return fail(dir.no_path);
    const auto slash = path.path.rfind('/');
    // "2026/launch.mov" gives "launch.mov", a path without a slash is taken whole, and "incoming/"
    // gives an empty name. Only an upload may go on with an empty one; run_space_job then names it
    // from the local file.
    std::string name = slash == std::string::npos ? path.path : path.path.substr(slash + 1);
    // "Marketing:/a/" names a folder, not a file: nothing could be named after it here.
    if (!dir.upload && name.empty()) return fail(dir.no_path);
    auto cards = OST_TRY(list_spaces(*web.client, server, calls, tries));
    // A pointer obtained from `cards`, so the list has to stay alive until the ticket has been
    // requested.
    const Card* space = OST_TRY(find_space(cards, path.space));

    Issued issued = OST_TRY(request_space_ticket(*web.client, server, *space, path.path, dir.upload, calls, tries));
    return SpaceTicket{std::move(issued.ticket), std::move(name)};
}

// What the if-exists check settled: go on, or the command's result already.
std::optional<Result<void>> settle_existing(const SpaceDirection& dir, const std::string& ticket_text, const fs::path& local,
                                            const SpaceJob& job, const TicketWorld& world, const std::string& name) {
    // Errors are wrapped by hand because an error is also a settled result: it must come back as a
    // filled optional, or the caller would take it for "go on" and start the transfer.
    auto t = parse_ticket(ticket_text);
    if (!t) return Result<void>(std::unexpected(std::move(t).error()));
    auto decision = resolve_existing_file(*t, local, job.quiet, job.if_exists, world);
    if (!decision) return Result<void>(std::unexpected(std::move(decision).error()));
    switch (decision->kind) {
    case ClashDecision::Kind::Proceed: return std::nullopt;
    case ClashDecision::Kind::Identical:
        return report_already_identical(job.quiet, job.json, dir.mode, dir.name, name, decision->size, world.notice);
    case ClashDecision::Kind::Kept: note_kept_as_is(job.quiet, name, world.notice); return Result<void>();
    }
    return std::nullopt;
}

}  // namespace

// Runs the copy over the direct endpoint and returns the report beside the result, so the caller
// has a report even when the source cannot be opened or the copy fails part way.
std::pair<Result<void>, RunReport> direct_space_transfer(std::string_view mode, std::string_view direction, bool upload,
                                                         const fs::path& local, const DirectEndpoint& endpoint,
                                                         const std::string& name, const XferOpts& options) {
    RunReport report = new_run_report(mode, direction);
    const RemoteSpec remote(endpoint);
    if (upload) {
        auto source = open_send_source({local}, options.verify, options.notices);
        if (!source) return {std::unexpected(std::move(source).error()), std::move(report)};
        // The first star unwraps the Result, which was checked above, and the second follows the
        // pointer it holds.
        Result<void> r = copy_to_remote(remote, **source, name, options, std::nullopt, report);
        return {std::move(r), std::move(report)};
    }
    Result<void> r = copy_from_remote(remote, {name}, local.string(), options, report);
    return {std::move(r), std::move(report)};
}

Result<void> run_space_ticket(const std::string& ticket_text, const XferOpts& options, const fs::path& local,
                              bool upload, bool quiet, const std::optional<fs::path>& json, const TicketWorld& world,
                              const RetryPolicy& retry) {
    Ticket t = OST_TRY(parse_ticket(ticket_text));
    // Tested before the general host check so that an empty host gets a message naming the setting
    // to change.
    if (t.host.empty())
        return fail(
            "this ticket does not say where to connect, because the server has no hostname set. Set the hostname in "
            "the server's settings.");
    OST_TRY(check_ticket_host(t.host, "the server address in this ticket"));
    if (!upload) {
        if (!t.download()) return fail("the ticket was not for a download");
        std::error_code ec;
        // "clips/launch.mov" makes "clips"; a bare "launch.mov" has no parent, so nothing is made.
        if (local.has_parent_path()) fs::create_directories(local.parent_path(), ec);  // the copy reports a real problem
        // The server sends, so no rate-control line is written here, yet the file asked for is
        // made whichever route the file takes, as a package download makes it.
        if (options.log) OST_TRY(open_log_file(options, std::nullopt));
    }
    DirectEndpoint endpoint = OST_TRY(ticket_direct_endpoint(t, t.host));
    // The ticket's calls wait on the world's clock, as the transfer does.
    Result<ApiClient> api = ticket_api_client(t);
    // A failure to build the client is not returned here; it travels inside `facts`. Clock and
    // tries can be set only when there is a client.
    if (api) {
        api->clock = world.clock;
        api->tries = call_tries(retry, *world.clock);
    }
    const ServerFactsOnce facts(std::move(api));
    auto https = OST_TRY(https_route_for_ticket(t, transport_name(options.transport), false, facts));
    const SpaceDirection& dir = upload ? kUpload : kDownload;
    // `local` is captured by reference, so the session must not outlive this call, while the
    // endpoint and the path are copies. The options come as an argument, leaving the runner to
    // choose them for each run.
    DirectSession direct = [&dir, upload, &local, endpoint, name = t.path](const XferOpts& opts) {
        return direct_space_transfer(dir.mode, dir.name, upload, local, endpoint, name, opts);
    };
    RouteChoice c = OST_TRY(direct_or_race(https,
                                           {.ticket = t,
                                            .opts = options,
                                            .direct = direct_session_runner(std::move(direct)),
                                            .mode = std::string(dir.mode),
                                            .direction = std::string(dir.name),
                                            .retry = retry,
                                            .facts = facts,
                                            .quiet = quiet,
                                            .notice = world.notice},
                                           [&](const ApiClient& api) {
                                               return list_ticket_files(api, t, {local}, {}, std::nullopt, world.notice);
                                           }));
    // A transfer that failed arrives in c.error and still passes through the summary with its
    // report; the early return above covers only a choice that produced no report at all.
    return print_copy_summary(c.report, json, world.notice.quieted(quiet), std::move(c.error));
}

Result<void> run_space_job(const SpaceJob& job, const TicketWorld& world) {
    const SpaceDirection& dir = job.upload ? kUpload : kDownload;
    const bool quiet = job.quiet;
    SpaceTicket issued = OST_TRY(ask_for_ticket(dir, job, quiet || job.json.has_value(), world.notice));
    fs::path local;
    std::string name;
    if (job.upload) {
        // The parsed ticket is dropped: this only stops an upload on a malformed ticket before the
        // local path is looked at.
        OST_TRY(parse_ticket(issued.ticket));
        local = fs::path(job.local);
        name = issued.name.empty() ? describe_local_paths({local}) : issued.name;
    } else {
        const fs::path destination = job.dest ? fs::path(*job.dest) : fs::path(issued.name);
        // Worked out before the ticket is parsed, so a bad destination is the error reported
        // first.
        local = OST_TRY(dest_file_path(destination, issued.name));
        OST_TRY(parse_ticket(issued.ticket));
        name = issued.name;
    }
    // A filled optional ends the command, whether with an error or with success for a file that is
    // identical or kept.
    if (auto done = settle_existing(dir, issued.ticket, local, job, world, name)) return std::move(*done);
    // Unwrapped only now, so a fault in the options goes unreported when the check above has
    // already ended the command.
    const XferOpts options = OST_TRY(job.opts);
    // A download lands where the if-exists check looked, whatever the ticket names.
    return run_space_ticket(issued.ticket, options, local, job.upload, quiet, job.json, world, job.retry);
}

}  // namespace ostrand
