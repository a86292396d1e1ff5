#pragma once
// Tickets for package links and space paths, minted on the ticket desk so that the data port
// serves and stores the real files.

#include <httplib.h>

#include "routes.hpp"
#include "tickets.hpp"

namespace testserver {

void add_transfer_endpoints(httplib::Server& server, Store& store, TicketDesk& desk);

}  // namespace testserver
