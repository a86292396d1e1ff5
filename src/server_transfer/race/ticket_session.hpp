#pragma once
// The engine session of a ticket transfer over its direct route: one road chosen from the
// ticket's version and direction, each try a whole session (UDP lanes keyed from the ticket, or
// TCP streams when UDP is blocked) inside the retry loop, and the summary line at the end.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/ticket.hpp"
#include "engine/copy/retry.hpp"
#include "engine/session/boot.hpp"
#include "engine/session/remote_spec.hpp"
#include "server_transfer/clashes/clash_reuse.hpp"

namespace ostrand {

enum class TicketRoad : std::uint8_t { FolderDownload, FolderUpload, FileDownload, FileUpload };

// Version 2 and later: folders; a download ticket downloads, anything else uploads.
TicketRoad ticket_road(const Ticket& t);
// "download" or "upload".
std::string_view ticket_direction(TicketRoad road);
bool is_download(TicketRoad road);

// What one run of a ticket transfer needs; read only.
struct TicketTransfer {
    Ticket ticket;
    TicketRoad road = TicketRoad::FileUpload;
    DirectEndpoint endpoint;
    // Upload: the local items. Download: the one destination.
    std::vector<std::filesystem::path> items;
    std::optional<std::filesystem::path> hold;  // folder download: where clashing files arrive
    std::optional<UploadCompare> compare;       // single-file upload after a comparison
    XferOpts opts;
    RetryPolicy retry;  // the command line's defaults unless the caller says otherwise
    std::optional<std::filesystem::path> json;
    bool quiet = false;
    std::string_view mode = "cp";  // the command, as the run report names it
    std::uint64_t reused = 0;      // bytes a comparison found already at the destination
    // The ticket was issued for this run (a receive link's): a try that moved nothing says nothing
    // of its age, so no such try is told of an expired or used ticket.
    bool issued_now = false;
};

// One try: a whole session of the road, its figures in `report`. `skip`: server-side relative
// paths a folder upload leaves out.
Result<void> ticket_session(const TicketTransfer& t, const std::set<std::string>& skip, RunReport& report);

// The tries of the retry loop; a failed try that reached the route and moved nothing is told of
// an expired or used ticket unless the far side spoke or the ticket was issued now.
RetryOutcome upload_with_ticket(const TicketTransfer& t, const std::set<std::string>& skip,
                                const RetryWorld& world);

// The transfer over the direct route, then its summary line (or JSON report).
Result<void> run_ticket_transfer(const TicketTransfer& t, const std::set<std::string>& skip);

}  // namespace ostrand
