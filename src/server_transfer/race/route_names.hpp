#pragma once
// The words of a ticket transfer's routes: their labels on the user's lines, their names in the
// run report and on --transport, and the notices that tell the user which route carries the
// transfer. Both the race and the choice of a route speak them.

#include <cstdint>
#include <string_view>

#include "platform/notices.hpp"
#include "server_transfer/race/ticket_endpoint.hpp"

namespace ostrand {

enum class RouteNotice : std::uint8_t { OverHttps, Switched, Stopped };

// "HTTPS", "Ostrand (UDP)", "Ostrand (TCP)".
std::string_view route_label(RouteKind k);
// "https", "udp", "tcp": the names of the run report's routes.
std::string_view route_report_name(RouteKind k);

// "https", "udp", "tcp" exactly; anything else (the default "auto", "ssh") is automatic (None).
RouteKind route_preference(std::string_view transport);

// One line on standard error unless quiet.
void print_route_notice(bool quiet, RouteNotice notice, RouteKind route, const NoticeSink& sink);

}  // namespace ostrand
