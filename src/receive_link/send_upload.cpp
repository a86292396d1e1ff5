#include "receive_link/send_upload.hpp"

#include "api/ticket.hpp"
#include "server_transfer/race/ticket_endpoint.hpp"
#include "server_transfer/race/ticket_session.hpp"

namespace ostrand {

Result<void> upload_send_files(const SendUpload& job) {
    Ticket t = OST_TRY(parse_ticket(job.ticket));
    const std::string host = OST_TRY(ticket_host_choice(t, job.ticket_host, job.receive_link_host));
    TicketTransfer transfer;
    transfer.ticket = std::move(t);
    transfer.road = TicketRoad::FolderUpload;
    transfer.endpoint = OST_TRY(ticket_direct_endpoint(transfer.ticket, host));
    transfer.items = job.paths;
    transfer.opts = job.opts;
    transfer.retry = job.retry;
    transfer.json = job.json;
    transfer.quiet = job.quiet;
    transfer.mode = "send";
    transfer.issued_now = true;
    return run_ticket_transfer(transfer, {});
}

}  // namespace ostrand
