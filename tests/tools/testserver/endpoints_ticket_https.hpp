#pragma once
// The ticket calls that carry a transfer's bytes over HTTPS: content ranges of a download, the
// part upload (create, parts checked by their BLAKE3, finish) and the stop call. They share the
// engine's part file and resume record with the ticket's data port, so a transfer that changes
// route carries on from what is there.
//
// Settings, in the state's "ticket_https" (every key optional):
//   {"rate": 0,                    // bytes per second of each content answer (0: no limit)
//    "partBytes": 8388608, "maxInFlight": 8,   // more parts at once than maxInFlight (at least 1): 429
//    "partDelayMs": 0}                          // each part answered this late

#include <httplib.h>

#include "routes.hpp"
#include "tickets.hpp"

namespace testserver {

void add_ticket_https_endpoints(httplib::Server& server, Store& store, TicketDesk& desk);

}  // namespace testserver
