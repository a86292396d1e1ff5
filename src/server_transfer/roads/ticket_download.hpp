#pragma once
// A download ticket's files over the server's HTTPS API, as the ranged fetch's ticket road: each
// file's part file is the engine's own beside its destination, with the engine's resume record as
// its record, and the runs a delta plan names are copied from the older copy at the destination
// before any range is asked for; the server's content calls (409 waited out, every other passing
// answer as every call's) give the pieces, and the file call for a one-file ticket or the clash
// call for the files of a folder gives each file's checksum. Telling the server that every file is
// there (`finish_ticket_transfer`) is the caller's, once: files in place are never fetched again
// because that call failed. Pieces, workers, the busy wait, the record and the check before a
// file takes its name are the ranged fetch's (pieces/ranged_fetch.hpp).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "api/api_client.hpp"
#include "api/ticket.hpp"
#include "pieces/ranged_fetch.hpp"
#include "pieces/rate_pacer.hpp"
#include "platform/error.hpp"
#include "server_transfer/vocab/ticket_entries.hpp"

namespace ostrand {

struct DownloadOutcome {
    std::uint64_t bytes = 0;  // fetched by this call
    bool finished = false;    // every file in place
    bool verified = false;    // finished, and every file's digest matched the server's checksum (a file it
                              // gave none for leaves this false)
    // Once finished: the files of some bytes that no checksum of the server's confirmed, as they
    // are named here.
    std::vector<std::filesystem::path> unchecked;
    // Files found whole and checked at their destination before any range (counted as verified).
    std::size_t already_whole = 0;
};

// `connections` 0 counts as 1. `stop` ends the call early without an error: what arrived is
// recorded and the next call fetches only the rest. `pacer` (none: no pace) is the run's --max-rate.
// A name the destination cannot take (check_dest_name) fails before anything is made. A
// destination that already holds its file whole (the listed size, and the server's checksum
// matches) is left as it is and fetched not at all.
Result<DownloadOutcome> ranged_download(const ApiClient& api, const Ticket& t, const std::vector<DownloadEntry>& entries,
                                        std::uint64_t connections, const std::atomic<bool>& stop,
                                        const HttpsProgress& progress, RatePacer* pacer = nullptr);

}  // namespace ostrand
