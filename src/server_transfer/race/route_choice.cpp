/*
 * Settles whether a ticket transfer may go over HTTPS, and runs it accordingly. The optional
 * client from `https_route_for_ticket` is the switch: empty sends the transfer over the direct
 * route alone, while a client makes `direct_or_race` list the files with it and start the race.
 * The direct route reaches both paths as the same `DirectRunner`, which answers with the bytes
 * moved, a report and perhaps an error. `run_ticket_on_routes` builds its callbacks around
 * references to its own arguments, so they are good only while it runs, and turns the outcome into
 * one summary.
 */
#include "server_transfer/race/route_choice.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "api/version_calls.hpp"
#include "engine/copy/summary.hpp"
#include "engine/data/sink_choice.hpp"
#include "platform/build_version.hpp"
#include "platform/fs.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

// An empty optional is a normal answer, meaning the direct route alone; errors are kept for a
// ticket address that fails its check, a client that cannot be built, and an explicit "https" that
// cannot be met.
Result<std::optional<ApiClient>> https_route_for_ticket(const Ticket& t, std::string_view transport, bool insecure,
                                                        const ServerFactsOnce& facts) {
    // Decided before the address check and before `facts` is asked, so a forced direct route makes
    // no version call here.
    if (transport == "udp" || transport == "tcp") return std::optional<ApiClient>();
    OST_TRY(check_ticket_host(t.host, "the server address in this ticket"));
    // The facts' own client, with the run's tries and notices, when it asks the same server the same way.
    const Result<ApiClient>& asker = facts.api();
    // `asker` may hold an error, so it is tested before it is read. The client is copied, which
    // keeps later changes to `api` off the one in `facts`.
    ApiClient api = asker && asker->base == ticket_base_url(t) && asker->client->settings().insecure == insecure
                        ? *asker
                        : OST_TRY(build_api_client(ticket_base_url(t), insecure, user_agent()));
    // Another client for the same run tries its calls as the run does.
    if (asker) api.tries = asker->tries;
    const Result<ServerFacts>& asked = facts.get();
    const std::string& host = api.host_label;
    // A version call that fails says nothing of what the server offers: the user who asked for
    // HTTPS hears why, the automatic choice takes the direct route.
    if (!asked && transport == "https")
        return std::unexpected(Error(asked.error()).context(
            fmt::format("could not ask {} whether it offers transfers over HTTPS", host)));
    // False for every feature when the version call failed, so the automatic choice falls through
    // to the empty optional.
    auto has = [&](std::string_view c) { return asked && asked->offers(c); };
    if (transport == "https") {
        if (has("ticket-https")) return std::optional<ApiClient>(std::move(api));
        return fail(fmt::format("{} does not offer transfers over HTTPS; leave out --transport https", host), Retry::Final);
    }
    // An upload to a server with "ticket-https" and "data-probe" but no "route-handoff" goes
    // direct; a download needs just the first two.
    if (has("ticket-https") && has("data-probe") && (t.download() || has("route-handoff")))
        return std::optional<ApiClient>(std::move(api));
    return std::optional<ApiClient>();
}

DirectRunner direct_session_runner(DirectSession session) {
    return [session = std::move(session)](const XferOpts& opts, const std::vector<std::string>&,
                                          std::shared_ptr<TailShare> tail) {
        XferOpts leg = opts;
        leg.tail_share = std::move(tail);
        auto [result, report] = session(leg);
        RetryOutcome out;
        // Counted before the report is moved away. A failed session hands its report on as well,
        // so the bytes of a broken leg still count.
        out.moved = moved_bytes(report);
        out.report = std::move(report);
        if (!result) out.error = std::move(result).error();
        return out;
    };
}

Ticket ticket_of_server(Ticket t, std::string_view origin) {
    constexpr std::string_view scheme = "https://";
    // Only the scheme's 8 characters are cut, so a port in the origin stays in the host. An origin
    // of another scheme leaves the ticket unchanged.
    if (t.host.empty() && origin.starts_with(scheme)) t.host = std::string(origin.substr(scheme.size()));
    return t;
}

Result<RouteChoice> direct_or_race(const std::optional<ApiClient>& https, RouteRace race, const RaceEntries& entries) {
    if (!https) {
        RetryOutcome out = race.direct(race.opts, {}, nullptr);
        // The transfer's error travels inside the choice beside its report, not as the `Result`'s
        // error, so the caller can still sum up what was moved.
        return RouteChoice{std::move(out.error), std::move(out.report)};
    }
    race.entries = OST_TRY(entries(*https));
    race.api = *https;
    return race_ticket_routes(std::move(race));
}

Result<void> run_ticket_on_routes(const TicketTransfer& transfer, const std::set<std::string>& skip,
                                  const std::optional<ApiClient>& https, const ServerFactsOnce& facts,
                                  const NoticeSink& notice) {
    DirectRunner direct = [&transfer, &skip](const XferOpts& opts, const std::vector<std::string>& names,
                                             std::shared_ptr<TailShare> tail) {
        TicketTransfer leg = transfer;
        leg.opts = opts;
        leg.opts.tail_share = std::move(tail);
        // Files that HTTPS legs completed join the caller's skip set in a fresh copy for each leg;
        // `skip` itself stays as it was.
        std::set<std::string> s = skip;
        s.insert(names.begin(), names.end());
        return upload_with_ticket(leg, s, system_retry_world(leg.opts.notices));
    };
    RaceEntries entries = [&](const ApiClient& api) {
        return list_ticket_files(api, transfer.ticket, transfer.items, skip, transfer.hold, notice);
    };
    // Only a failed file listing returns from here without a summary; a failed transfer arrives in
    // `c.error` and goes on to the lines below.
    RouteChoice c = OST_TRY(direct_or_race(https,
                                           {.ticket = transfer.ticket,
                                            .opts = transfer.opts,
                                            .direct = std::move(direct),
                                            .mode = std::string(transfer.mode),
                                            .direction = std::string(ticket_direction(transfer.road)),
                                            .retry = transfer.retry,
                                            .reused = transfer.reused,
                                            .facts = facts,
                                            .quiet = transfer.quiet,
                                            .notice = notice},
                                           entries));
    // A folder that HTTPS finished leaves the part folder of a direct leg before it unused.
    if (!c.error && transfer.road == TicketRoad::FolderDownload && !c.report.routes.empty() &&
        c.report.routes.back() == "https" && !transfer.items.empty())
        if (auto folder = local_copy_folder(transfer.items.front())) discard_folder_staging(*folder);
    // The direct route alone tells its summary where its sessions' lines go.
    const NoticeSink& summary = https ? notice : transfer.opts.notices;
    return print_copy_summary(c.report, transfer.json, summary.quieted(transfer.quiet), std::move(c.error));
}

}  // namespace ostrand
