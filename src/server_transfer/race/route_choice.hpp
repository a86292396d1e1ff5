#pragma once
// The choice of a ticket transfer's route: whether the HTTPS route may be used at all (and its
// client), and a ticket transfer run over the direct route alone or over the race of its routes
// (`race_ticket_routes`).

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "api/api_client.hpp"
#include "api/ticket.hpp"
#include "server_transfer/race/route_names.hpp"
#include "server_transfer/race/ticket_endpoint.hpp"
#include "server_transfer/race/ticket_route.hpp"
#include "server_transfer/race/ticket_session.hpp"
#include "server_transfer/vocab/server_facts.hpp"
#include "server_transfer/vocab/ticket_listing.hpp"
#include "server_transfer/vocab/ticket_world.hpp"

namespace ostrand {

// The HTTPS client for the ticket's server when the HTTPS route may carry this transfer: never
// for "udp" or "tcp"; for "https" when the server offers "ticket-https" (else "{host} does not
// offer transfers over HTTPS; leave out --transport https"); otherwise only when it also offers
// "data-probe" and, for an upload, "route-handoff"; as the run's `facts` of the server say.
Result<std::optional<ApiClient>> https_route_for_ticket(const Ticket& t, std::string_view transport, bool insecure,
                                                        const ServerFactsOnce& facts);

// The direct route of a one-session road (a space path, a package file): `session` runs the whole
// engine session with the options the runner chose and hands back its report.
using DirectSession = std::function<std::pair<Result<void>, RunReport>(const XferOpts& opts)>;
DirectRunner direct_session_runner(DirectSession session);

// The ticket's own server for HTTPS calls; a ticket issued without a hostname belongs to the
// server at `origin` ("https://HOST[:PORT]") that handed it out.
Ticket ticket_of_server(Ticket t, std::string_view origin);

// The files a race's HTTPS legs move, listed with the ticket's HTTPS client.
using RaceEntries = std::function<Result<TicketEntries>(const ApiClient& https)>;

// Runs `race`'s transfer over its direct route alone without an HTTPS client, else over the race
// of its routes with that client and the files `entries` lists; the report either way.
Result<RouteChoice> direct_or_race(const std::optional<ApiClient>& https, RouteRace race, const RaceEntries& entries);

// One run of a ticket transfer (`direct_or_race`), then the summary line (or the JSON report).
// `facts`: the run's, which the HTTPS tail reads.
Result<void> run_ticket_on_routes(const TicketTransfer& transfer, const std::set<std::string>& skip,
                                  const std::optional<ApiClient>& https, const ServerFactsOnce& facts,
                                  const NoticeSink& notice);

}  // namespace ostrand
