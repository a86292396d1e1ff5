#pragma once
// The choice of a ticket transfer's route: whether the HTTPS route may be used at all (and its
// client), the route preference that --transport asks for, and the notices that tell the user
// which route carries the transfer.

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/api_client.hpp"
#include "engine/copy/ticket.hpp"
#include "engine/copy/ticket_endpoint.hpp"

namespace ostrand::cli {

// "HTTPS", "Ostrand (UDP)", "Ostrand (TCP)".
std::string_view route_label(RouteKind k);
// "https", "udp", "tcp": the names of the run report's routes.
std::string_view route_report_name(RouteKind k);

// "https", "udp", "tcp" exactly; anything else (the default "auto", "ssh") is automatic (None).
RouteKind route_preference(std::string_view transport);

// The HTTPS client for the ticket's server when the HTTPS route may carry this transfer: never
// for "udp" or "tcp"; for "https" when the server offers "ticket-https" (else "{host} does not
// offer transfers over HTTPS; leave out --transport https"); otherwise only when it also offers
// "data-probe" and, for an upload, "route-handoff".
Result<std::optional<ApiClient>> https_route_for_ticket(const Ticket& t, std::string_view transport, bool insecure);

enum class RouteNotice : std::uint8_t { OverHttps, Switched, Stopped };
// One line on standard error unless quiet.
void print_route_notice(bool quiet, RouteNotice notice, RouteKind route);

}  // namespace ostrand::cli
