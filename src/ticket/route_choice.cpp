/*
 * Picks the routes a ticket transfer may use, runs it over them and makes one report of the
 * outcome. https_route_for_ticket yields an API client when the server can take part over HTTPS;
 * without one, run_ticket_on_routes does the plain ticket transfer. With one, race_ticket_routes
 * wraps the files in a RouteJob, hands it to run_ticket_route, then uses the job's byte counters
 * to tell bytes moved in this run from bytes already held. The direct leg comes in as a
 * DirectRunner callback.
 */
#include "ticket/route_choice.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/copy/summary.hpp"
#include "engine/data/sink_choice.hpp"
#include "platform/build_version.hpp"
#include "platform/fs.hpp"
#include "proto/peer_text.hpp"
#include "platform/term.hpp"
#include "version/check.hpp"

namespace ostrand {

std::string_view route_label(RouteKind k) {
    switch (k) {
    case RouteKind::Https: return "HTTPS";
    case RouteKind::Udp: return "Ostrand (UDP)";
    case RouteKind::Tcp: return "Ostrand (TCP)";
    case RouteKind::None: break;
    }
    return "";
}

// These words end up in the report's route list, where race_ticket_routes and run_ticket_on_routes
// compare the last one with "https", so a changed spelling must be changed there too.
std::string_view route_report_name(RouteKind k) {
    switch (k) {
    case RouteKind::Https: return "https";
    case RouteKind::Udp: return "udp";
    case RouteKind::Tcp: return "tcp";
    case RouteKind::None: break;
    }
    return "";
}

RouteKind route_preference(std::string_view transport) {
    if (transport == "https") return RouteKind::Https;
    if (transport == "udp") return RouteKind::Udp;
    if (transport == "tcp") return RouteKind::Tcp;
    return RouteKind::None;
}

// An empty optional is a success that means HTTPS takes no part. A request for udp or tcp returns
// before the host check and the capability query.
Result<std::optional<ApiClient>> https_route_for_ticket(const Ticket& t, std::string_view transport, bool insecure) {
    if (transport == "udp" || transport == "tcp") return std::optional<ApiClient>();
    OST_TRY(check_ticket_host(t.h, "the server address in this ticket"));
    ApiClient api = OST_TRY(build_api_client(ticket_base_url(t), insecure, user_agent()));
    const std::vector<std::string> caps = fetch_server_version(api);
    auto has = [&](std::string_view c) { return std::find(caps.begin(), caps.end(), c) != caps.end(); };
    // An explicit https request needs just ticket-https, and without it the call fails instead of
    // falling back to another route.
    if (transport == "https") {
        if (has("ticket-https")) return std::optional<ApiClient>(std::move(api));
        return failf("{} does not offer transfers over HTTPS; leave out --transport https", split_host_port(t.h, 0).host);
    }
    // With no explicit choice more is asked of the server: one offering ticket-https and
    // data-probe but not route-handoff gets a client for a download and an empty optional for an
    // upload.
    if (has("ticket-https") && has("data-probe") && (t.download() || has("route-handoff")))
        return std::optional<ApiClient>(std::move(api));
    return std::optional<ApiClient>();
}

void print_route_notice(bool quiet, RouteNotice notice, RouteKind route, const NoticeSink& sink) {
    if (quiet) return;
    switch (notice) {
    case RouteNotice::OverHttps: sink.notice("Connected over HTTPS. Checking for a faster route"); break;
    case RouteNotice::Switched: sink.notice(fmt::format("Switched to {}", route_label(route))); break;
    case RouteNotice::Stopped:
        sink.notice(fmt::format("{} stopped working. Continuing over HTTPS", route_label(route)));
        break;
    }
}

}  // namespace ostrand

namespace ostrand {

namespace {

// The files no checksum of the server's confirmed: the first of them by name, and how many more.
std::string unchecked_files_text(const std::vector<std::filesystem::path>& unchecked) {
    // The list must not be empty, since front() needs an element.
    const std::string first = clean_peer_text(unchecked.front().string());
    if (unchecked.size() == 1)
        return fmt::format("{} was not verified: the server gave no BLAKE3 checksum for it", first);
    return fmt::format("{} files were not verified, the server gave no BLAKE3 checksum for them: {} and {} more",
                       unchecked.size(), first, unchecked.size() - 1);
}

std::uint64_t entries_total(const TicketEntries& entries) {
    std::uint64_t total = 0;
    if (const auto* down = std::get_if<std::vector<DownloadEntry>>(&entries)) {
        for (const auto& e : *down) total += e.bytes;
    } else {
        for (const auto& u : std::get<std::vector<UploadEntry>>(entries)) {
            auto m = path_meta(u.local);
            // A source whose metadata can't be read adds 0, so it lowers the total instead of
            // failing the transfer.
            total += m ? m->size : 0;
        }
    }
    return total;
}

std::string display_name(const Ticket& t) {
    auto slash = t.n.find_last_of('/');
    std::string last = slash == std::string::npos ? t.n : t.n.substr(slash + 1);
    // "photos/a.jpg" shows as "a.jpg", while "photos/" leaves nothing after the slash and shows as
    // "transfer".
    return last.empty() ? std::string("transfer") : clean_peer_text(last);
}

// Stops at 0, because these counters are unsigned and 3 - 5 would wrap to a huge figure.
std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// Fills a report even when the run fails, with the error beside it. A nonzero caller_value becomes
// the job's tail_off and so turns the HTTPS tail off; a null world selects the standard one built
// below.
RouteChoice race_ticket_routes(const ApiClient& api, const Ticket& t, const XferOpts& opts, bool quiet,
                                const TicketEntries& entries, std::string_view mode, std::string_view direction,
                                DirectRunner direct, std::uint64_t caller_value, const RouteWorld* world,
                                const NoticeSink& notice) {
    RouteJobSetup setup{api,   t,     {},    {}, display_name(t), opts, std::move(direct), entries_total(entries),
                        caller_value, quiet, notice};
    if (const auto* down = std::get_if<std::vector<DownloadEntry>>(&entries)) setup.downloads = *down;
    else setup.uploads = std::get<std::vector<UploadEntry>>(entries);
    RouteJob job(std::move(setup));
    RouteWorld standard{[&t] { return probe_routes(t); },
                        [quiet, &notice](RouteNotice n, RouteKind k) { print_route_notice(quiet, n, k, notice); },
                        [&api, &t] { send_stop_call(api, t); }, api.clock};
    const RouteWorld& w = world ? *world : standard;

    const auto began = std::chrono::steady_clock::now();
    auto routes = run_ticket_route(t, route_preference(transport_name(opts.transport)), job, w);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Taking empties the job's slot, so this waits until the run is over and gets the report of
    // the last direct leg.
    std::optional<RunReport> engine = job.take_direct_report();
    const std::uint64_t https = job.https_bytes(), side = job.side_bytes(), direct_all = job.direct_bytes();

    RouteChoice out;
    // The engine's report serves a run that ended on a direct route. One that ended on HTTPS or
    // failed gets a fresh report from the job's counters, even if a direct leg left its own.
    if (routes && !routes->empty() && routes->back() != RouteKind::Https && engine) {
        out.report = std::move(*engine);
        // What the last leg found already there was moved by the earlier legs of this run, not resumed.
        const std::uint64_t own = moved_bytes(out.report);
        // Say HTTPS moved 30 of 100 bytes, then the one direct leg found 40 held and moved 60.
        // direct_all and own are both 60, so 40 - (30 + 0 + 0) leaves 10 resumed. own has to be
        // read first, as this line changes the report it comes from.
        out.report.resumed_bytes = less(out.report.resumed_bytes, https + side + less(direct_all, own));
    } else {
        out.report = new_run_report(mode, direction);
        out.report.bytes = routes ? job.setup().total : job.transfer_progress().first;
        // With a total of 100, 50 moved over HTTPS and 20 by direct legs, 30 count as resumed.
        out.report.resumed_bytes = less(out.report.bytes, https + side + direct_all);
        out.report.transport = "https";
        out.report.transport_label = "HTTPS";
        // Said only when every file was read back against the server's checksum; a file it gave
        // none for is named, and the run counts as not verified.
        if (routes && job.https_verified()) out.report.verified = true;
        if (routes && !job.https_verified()) {
            if (auto unchecked = job.https_unchecked(); !unchecked.empty()) {
                out.report.verified = false;
                notice.warning(unchecked_files_text(unchecked));
            }
        }
    }
    out.report.seconds = seconds;
    out.report.goodput_mbps = goodput_mbps(out.report.bytes, out.report.resumed_bytes, seconds);
    out.report.mode = std::string(mode);
    out.report.routes.clear();
    if (routes) {
        for (RouteKind k : *routes) out.report.routes.emplace_back(route_report_name(k));
        // A tail that moved bytes beside a direct route is listed after it, so udp with a tail
        // reads udp, https.
        if (side != 0 && !out.report.routes.empty() && out.report.routes.back() != "https")
            out.report.routes.emplace_back("https");
    } else {
        out.error = std::move(routes).error();
    }
    return out;
}

// Adapts a session that returns a result and a report. The list of finished names is not used, and
// a failed session still hands back its report and moved bytes.
DirectRunner direct_session_runner(DirectSession session) {
    return [session = std::move(session)](const XferOpts& opts, const std::vector<std::string>&,
                                          std::shared_ptr<TailShare> tail) {
        XferOpts leg = opts;
        leg.tail_share = std::move(tail);
        auto [result, report] = session(leg);
        RetryOutcome out;
        out.moved = moved_bytes(report);
        out.report = std::move(report);
        if (!result) out.error = std::move(result).error();
        return out;
    };
}

Ticket ticket_of_server(Ticket t, std::string_view origin) {
    constexpr std::string_view scheme = "https://";
    if (t.h.empty() && origin.starts_with(scheme)) t.h = std::string(origin.substr(scheme.size()));
    return t;
}

Result<void> run_ticket_on_routes(const TicketTransfer& transfer, const std::set<std::string>& skip,
                                  const std::optional<ApiClient>& https, const NoticeSink& notice) {
    if (!https) return run_ticket_transfer(transfer, skip);
    TicketEntries entries = OST_TRY(list_ticket_files(*https, transfer.ticket, transfer.items, skip, transfer.hold));
    // Holds transfer and skip by reference, so it must not outlive this call. Each leg works on
    // its own copy and adds the names HTTPS finished to skip, so they are not transferred twice.
    DirectRunner direct = [&transfer, &skip](const XferOpts& opts, const std::vector<std::string>& names,
                                             std::shared_ptr<TailShare> tail) {
        TicketTransfer leg = transfer;
        leg.opts = opts;
        leg.opts.tail_share = std::move(tail);
        std::set<std::string> s = skip;
        s.insert(names.begin(), names.end());
        return upload_with_ticket(leg, s);
    };
    RouteChoice c = race_ticket_routes(*https, transfer.ticket, transfer.opts, transfer.quiet, entries, transfer.mode,
                                        ticket_direction(transfer.road), std::move(direct), transfer.reused, nullptr,
                                        notice);
    // A folder that HTTPS finished leaves the part folder of a direct leg before it unused.
    if (!c.error && transfer.road == TicketRoad::FolderDownload && !c.report.routes.empty() &&
        c.report.routes.back() == "https" && !transfer.items.empty())
        if (auto folder = local_copy_folder(transfer.items.front())) discard_folder_staging(*folder);
    // This moves the error out, so the folder cleanup that tests it has to come before.
    return print_copy_summary(c.report, transfer.json, notice.quieted(transfer.quiet), std::move(c.error));
}

}  // namespace ostrand
