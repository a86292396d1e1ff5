#pragma once
// The ticket desk's HTTPS endpoints and its control calls (mint a ticket, read its data port's
// counters).

#include <httplib.h>

#include "routes.hpp"
#include "tickets.hpp"

namespace testserver {

void add_ticket_endpoints(httplib::Server& server, Store& store, TicketDesk& desk);
void add_ticket_control(httplib::Server& control, TicketDesk& desk);

}  // namespace testserver
