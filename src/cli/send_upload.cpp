// The upload of `send`: the receive link's ticket carries the chosen files as one tree, over the
// same routes as `cp --ticket`: the server's data port (engine session and retry loop), its HTTPS
// API, or the race between them.

#include <fmt/format.h>

#include "cli/handoff.hpp"
#include "cli/route.hpp"
#include "engine/copy/ticket.hpp"
#include "engine/copy/ticket_endpoint.hpp"
#include "engine/copy/ticket_session.hpp"
#include "proto/peer_text.hpp"

namespace ostrand::cli {

Result<void> upload_send_files(const SendUpload& job) {
    Ticket t = OST_TRY(parse_ticket(job.ticket));
    // --ticket-host, else where the ticket points, else the link's own server.
    std::string host;
    if (job.ticket_host) {
        host = *job.ticket_host;
        OST_TRY(check_ticket_host(host, fmt::format("--ticket-host {}", clean_peer_text(host))));
    } else if (!t.h.empty()) {
        host = t.h;
        OST_TRY(check_ticket_host(host, "the server address in this ticket"));
    } else {
        host = job.link_host;
    }
    TicketTransfer transfer;
    transfer.ticket = std::move(t);
    transfer.road = TicketRoad::FolderUpload;
    transfer.endpoint = OST_TRY(ticket_direct_endpoint(transfer.ticket, host));
    transfer.items = job.paths;
    transfer.opts = job.opts;
    transfer.retry = RetryPolicy{.limit = std::chrono::hours(1), .max_tries = 10, .enabled = true};
    transfer.json = job.json;
    transfer.quiet = job.quiet;
    transfer.mode = "send";
    // A data host of the user's own choosing is reached directly unless HTTPS is asked for.
    std::optional<ApiClient> https;
    if (!job.ticket_host || job.opts.transport == TransportChoice::Https) {
        const Ticket served = ticket_of_server(transfer.ticket, job.link_origin);
        https = OST_TRY(https_route_for_ticket(served, transport_name(job.opts.transport), job.insecure));
        transfer.ticket = served;
    }
    return run_ticket_on_routes(transfer, {}, https);
}

}  // namespace ostrand::cli
