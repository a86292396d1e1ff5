#include "server_transfer/drivers/package_data_port.hpp"

#include <system_error>

#include <fmt/format.h>

#include "api/api_client.hpp"
#include "api/package_ticket_requests.hpp"
#include "api/ticket.hpp"
#include "api/ticket_calls.hpp"
#include "api/ticket_clashes.hpp"
#include "engine/copy/receive_copy.hpp"
#include "engine/data/place.hpp"
#include "engine/session/progress.hpp"
#include "platform/build_version.hpp"
#include "server_transfer/clashes/clash_one.hpp"
#include "server_transfer/clashes/clash_reuse.hpp"
#include "server_transfer/race/route_choice.hpp"
#include "server_transfer/race/ticket_endpoint.hpp"
#include "server_transfer/vocab/server_facts.hpp"
#include "server_transfer/vocab/ticket_listing.hpp"
#include "version/check.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

// The ticket's data host: its own `h`, or the link's host when the server has no hostname set.
Result<std::string> data_host(const Ticket& t, const PackageLink& link) {
    if (t.host.empty()) return link.host_label;
    OST_TRY(check_ticket_host(t.host, "the server address in this ticket"));
    return t.host;
}

// The files of a package file's ticket over HTTPS: the one listed file, at its planned target.
Result<TicketEntries> package_file_entries(const ApiClient& api, const Ticket& t, const PlannedFile& file,
                                           const NoticeSink& notices) {
    TicketEntries entries = OST_TRY(list_ticket_files(api, t, {file.target}, {}, std::nullopt, notices));
    auto& down = std::get<std::vector<DownloadEntry>>(entries);
    // A folder ticket for one file: what it lists must be that file alone, landing at its target.
    if (down.size() != 1) return fail("the server sent a ticket for something else");
    down.front().dest = file.target;
    down.front().root = file.root;
    return entries;
}

// One file over the direct route: the remote path `name` received at `target`.
std::pair<Result<void>, RunReport> direct_ticket_download(const DirectEndpoint& endpoint, const std::string& name,
                                                          const ClientTarget& target, const XferOpts& options) {
    RunReport report = new_run_report("get", "download");
    Result<void> r = run_copy_from_remote(RemoteSpec(endpoint), {name}, target, options, report);
    return {std::move(r), std::move(report)};
}

// Where a package file is received, and its place for the delta's plan. Below the destination the
// server named the folders: the target's folder is opened from the destination without following
// a link and held, so a link planted on the way later cannot lead the file anywhere else.
struct FileLanding {
    ClientTarget target;
    Place place;
};

Result<FileLanding> landing_of(const PlannedFile& file, const std::string& remote_name) {
    if (file.root.empty()) {
        Place place = OST_TRY(place_of_path(file.target));
        return FileLanding{NamedTarget{file.target, OST_TRY(fetch_display_name({remote_name}))}, std::move(place)};
    }
    const fs::path folder = file.target.parent_path();
    auto held = std::make_shared<const File>(
        OST_TRY_CTX(open_folder_below(file.root, file.target, true), "could not make " + folder.string()));
    const std::string leaf = file.target.filename().string();
    return FileLanding{ConfinedTarget{held, folder, leaf}, Place{held, leaf, file.target, true}};
}

bool lies_at_target(const PlannedFile& f) {
    std::error_code ec;
    return fs::is_regular_file(f.target, ec) && fs::file_size(f.target, ec) == f.size && !ec;
}

}  // namespace

Result<std::optional<std::vector<PlannedFile>>> get_files_together(const PackageLink& link,
                                                                   const std::vector<PlannedFile>& files,
                                                                   const fs::path& dest, const XferOpts& options,
                                                                   bool quiet, const NoticeSink& notice,
                                                                   RunReport& report) {
    std::vector<std::string> paths;
    std::uint64_t total = 0;
    for (const auto& f : files) {
        paths.push_back(f.server_path);
        total += f.size;
    }
    auto text = OST_TRY(request_package_ticket(link, package_paths_body(paths), true));
    if (!text) return std::optional<std::vector<PlannedFile>>();
    Ticket t = OST_TRY(parse_ticket(*text));
    if (t.version < 2 || !t.download()) return fail("the server sent a ticket for something else");
    const std::string host = OST_TRY(data_host(t, link));
    if (!quiet) notice(fmt::format("  getting  {} files together ({})\n", files.size(), format_server_size(total)));
    DirectEndpoint endpoint = OST_TRY(ticket_direct_endpoint(t, host));
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return std::unexpected(Error::os("could not make " + dest.string(), ec.value()));
    report = new_run_report("get", "download");
    OST_TRY(copy_local_path(RemoteSpec(endpoint), t.path, dest, std::nullopt, options, report));
    // The server's tree names what it sent; a planned file it did not leave in place is fetched alone.
    std::vector<PlannedFile> missing;
    for (const auto& f : files)
        if (!lies_at_target(f)) missing.push_back(f);
    return std::optional<std::vector<PlannedFile>>(std::move(missing));
}

Result<bool> get_file_over_ticket(const PackageLink& link, const PlannedFile& file, const XferOpts& options,
                                  bool quiet, const NoticeSink& notice, RunReport& report, bool& placed) {
    auto text = OST_TRY(request_path_ticket(link, file.server_path));
    if (!text) return false;
    Ticket t = OST_TRY(parse_ticket(*text));
    if (!t.download()) return fail("the server sent a ticket for the wrong direction");
    const std::string host = OST_TRY(data_host(t, link));
    DirectEndpoint endpoint = OST_TRY(ticket_direct_endpoint(t, host));
    FileLanding landing = OST_TRY(landing_of(file, t.path));
    // A ticket issued without a hostname belongs to the link's own server.
    const Ticket served = ticket_of_server(t, link.origin);
    // The ticket's calls wait on the link's clock and keep to its tries, as the link's own calls do.
    Result<ApiClient> api = ticket_api_client(served, link.insecure);
    if (api) {
        api->clock = link.clock;
        api->tries = link.tries;
    }
    const ServerFactsOnce facts(std::move(api));
    // The delta basis: the older copy at the target is prepared for reuse.
    std::uint64_t reused = 0;
    if (options.resume)
        reused = compare_with_server_copy(t, landing.place, quiet, link.insecure, facts, *link.clock, notice).reused;
    auto https = OST_TRY(https_route_for_ticket(served, transport_name(options.transport), link.insecure, facts));
    // The file is received at its target itself: the ticket's `n` names it on the server only.
    DirectSession direct = [endpoint, name = t.path, target = std::move(landing.target)](const XferOpts& opts) {
        return direct_ticket_download(endpoint, name, target, opts);
    };
    RouteChoice c = OST_TRY(direct_or_race(https,
                                           {.ticket = served,
                                            .opts = options,
                                            .direct = direct_session_runner(std::move(direct)),
                                            .mode = "get",
                                            .direction = "download",
                                            .retry = {link.tries.limit, link.tries.max_tries, link.tries.max_tries > 1},
                                            .reused = reused,
                                            .facts = facts,
                                            .quiet = quiet,
                                            .notice = notice},
                                           [&](const ApiClient& api) { return package_file_entries(api, served, file, notice); }));
    placed = c.error && c.placed;
    if (c.error) return std::unexpected(std::move(*c.error));
    report = std::move(c.report);
    return true;
}

ServerCopy compare_with_package_copy(const PackageLink& link, const PlannedFile& file, bool quiet) {
    auto text = request_path_ticket(link, file.server_path);
    if (!text || !*text) return ServerCopy::Unknown;
    auto t = parse_ticket(**text);
    if (!t) return ServerCopy::Unknown;
    auto api = build_api_client(link.origin, link.insecure, user_agent());
    if (!api) return ServerCopy::Unknown;
    api->tries = link.tries;
    const NoticeSink& notices = link.notice;
    ProgressTicker ticker = spawn_ticker(quiet, notices);
    show_status(ticker, kReadingCopyText, 0, 0);
    auto server = wait_remote_file(*api, *t, file.size, reading_shown(shown_on(ticker), kReadingCopyText));
    join_ticker(ticker);
    if (!server || !*server || !(**server).checksum) return ServerCopy::Unknown;
    return same_as_server_copy(file.target, **server, quiet, notices) ? ServerCopy::Same : ServerCopy::Different;
}

}  // namespace ostrand
