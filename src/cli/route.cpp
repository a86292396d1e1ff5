/*
 * Decides whether a ticket transfer may use HTTPS and words what the user reads about routes. The
 * decision rests on the transport asked for, the ticket's direction and the capabilities the
 * server lists. It has three outcomes: a client, an empty optional that leaves the direct route,
 * or an error.
 */
#include "cli/route.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/build_version.hpp"
#include "platform/term.hpp"
#include "version/check.hpp"

namespace ostrand::cli {

std::string_view route_label(RouteKind k) {
    switch (k) {
    case RouteKind::Https: return "HTTPS";
    case RouteKind::Udp: return "Ostrand (UDP)";
    case RouteKind::Tcp: return "Ostrand (TCP)";
    case RouteKind::None: break;
    }
    // RouteKind::None has no label, so it comes out as empty text.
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
    // Leaves before the host check and before the server is asked anything.
    if (transport == "udp" || transport == "tcp") return std::optional<ApiClient>();
    // The address comes from the ticket, so it is checked before a client is built for it and a
    // request goes out.
    OST_TRY(check_ticket_host(t.h, "the server address in this ticket"));
    ApiClient api = OST_TRY(build_api_client(ticket_base_url(t), insecure, user_agent()));
    const std::vector<std::string> caps = fetch_server_version(api);
    auto has = [&](std::string_view c) { return std::find(caps.begin(), caps.end(), c) != caps.end(); };
    if (transport == "https") {
        // HTTPS was demanded here, so a missing capability is an error; an empty result would let
        // the caller go on with the direct route.
        if (has("ticket-https")) return std::optional<ApiClient>(std::move(api));
        return failf("{} does not offer transfers over HTTPS; leave out --transport https", split_host_port(t.h, 0).host);
    }
    // With "ticket-https" and "data-probe" but no "route-handoff", a download gets the client and
    // an upload gets the empty optional.
    if (has("ticket-https") && has("data-probe") && (t.download() || has("route-handoff")))
        return std::optional<ApiClient>(std::move(api));
    return std::optional<ApiClient>();
}

void print_route_notice(bool quiet, RouteNotice notice, RouteKind route) {
    if (quiet) return;
    switch (notice) {
    case RouteNotice::OverHttps: write_stderr("ostrand: Connected over HTTPS. Checking for a faster route\n"); break;
    case RouteNotice::Switched: write_stderr(fmt::format("ostrand: Switched to {}\n", route_label(route))); break;
    case RouteNotice::Stopped:
        write_stderr(fmt::format("ostrand: {} stopped working. Continuing over HTTPS\n", route_label(route)));
        break;
    }
}

}  // namespace ostrand::cli
