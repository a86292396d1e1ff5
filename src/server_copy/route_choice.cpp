#include "server_copy/route_choice.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/copy/summary.hpp"
#include "engine/data/sink_choice.hpp"
#include "platform/build_version.hpp"
#include "platform/fs.hpp"
#include "platform/term.hpp"
#include "proto/peer_text.hpp"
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

Result<std::optional<ApiClient>> https_route_for_ticket(const Ticket& t, std::string_view transport, bool insecure) {
    if (transport == "udp" || transport == "tcp") return std::optional<ApiClient>();
    OST_TRY(check_ticket_host(t.h, "the server address in this ticket"));
    ApiClient api = OST_TRY(build_api_client(ticket_base_url(t), insecure, user_agent()));
    const std::vector<std::string> caps = fetch_server_version(api);
    auto has = [&](std::string_view c) { return std::find(caps.begin(), caps.end(), c) != caps.end(); };
    if (transport == "https") {
        if (has("ticket-https")) return std::optional<ApiClient>(std::move(api));
        return failf("{} does not offer transfers over HTTPS; leave out --transport https", split_host_port(t.h, 0).host);
    }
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
    TicketEntries entries = OST_TRY(list_ticket_files(*https, transfer.ticket, transfer.items, skip, transfer.hold, notice));
    DirectRunner direct = [&transfer, &skip](const XferOpts& opts, const std::vector<std::string>& names,
                                             std::shared_ptr<TailShare> tail) {
        TicketTransfer leg = transfer;
        leg.opts = opts;
        leg.opts.tail_share = std::move(tail);
        std::set<std::string> s = skip;
        s.insert(names.begin(), names.end());
        return upload_with_ticket(leg, s);
    };
    RouteChoice c = race_ticket_routes({.api = *https,
                                        .ticket = transfer.ticket,
                                        .opts = transfer.opts,
                                        .entries = std::move(entries),
                                        .direct = std::move(direct),
                                        .mode = std::string(transfer.mode),
                                        .direction = std::string(ticket_direction(transfer.road)),
                                        .reused = transfer.reused,
                                        .quiet = transfer.quiet,
                                        .notice = notice});
    // A folder that HTTPS finished leaves the part folder of a direct leg before it unused.
    if (!c.error && transfer.road == TicketRoad::FolderDownload && !c.report.routes.empty() &&
        c.report.routes.back() == "https" && !transfer.items.empty())
        if (auto folder = local_copy_folder(transfer.items.front())) discard_folder_staging(*folder);
    return print_copy_summary(c.report, transfer.json, notice.quieted(transfer.quiet), std::move(c.error));
}

}  // namespace ostrand
