#include "link/send_upload.hpp"

#include <fmt/format.h>

#include "engine/copy/ticket.hpp"
#include "engine/copy/ticket_endpoint.hpp"
#include "engine/copy/ticket_session.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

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
    transfer.json = job.json;
    transfer.quiet = job.quiet;
    transfer.mode = "send";
    return run_ticket_transfer(transfer, {});
}

}  // namespace ostrand
