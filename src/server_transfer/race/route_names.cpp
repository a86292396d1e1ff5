/*
 * Translates routes to the words users and reports see, and the --transport word back to a route;
 * `RouteKind::None` stands for no route in the first case and for the automatic choice in the
 * second.
 */
#include "server_transfer/race/route_names.hpp"

#include <fmt/format.h>

namespace ostrand {

std::string_view route_label(RouteKind k) {
    switch (k) {
    case RouteKind::Https: return "HTTPS";
    case RouteKind::Udp: return "Ostrand (UDP)";
    case RouteKind::Tcp: return "Ostrand (TCP)";
    // None leaves the switch for the empty string; with no default case, a compiler can point out
    // a route added later without a label.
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

// `route` is not read for `OverHttps`, whose line is fixed.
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
