#pragma once
// The files of a folder upload that the server already holds, or that another upload is bringing
// there, settled as the if-exists mode asks. Before anything is sent, `look_at_folder_clashes`
// asks the server which files clash and replaces them at once, holds them back until the others
// are sent, or settles them there and then. The settlement itself, `settle_upload_clashes`, waits
// for files on their way (asked again every 1 s, given up after 120 s without progress), asks the
// user or compares, waits for the server's compare, and asks the server for the replacements and
// for the delta tickets of large files; its plan says what the upload then sends. Questions, clock
// and notices are the `TicketWorld`'s, and so is whether its notices reach a terminal.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "api/file_entry.hpp"
#include "api/ticket.hpp"
#include "api/ticket_calls.hpp"
#include "api/ticket_clashes.hpp"
#include "server_transfer/clashes/delta_file_tickets.hpp"
#include "server_transfer/vocab/if_exists.hpp"
#include "server_transfer/vocab/server_facts.hpp"
#include "server_transfer/vocab/ticket_world.hpp"

namespace ostrand {

// A folder upload whose clashes are to be settled.
struct ClashUpload {
    const Ticket& ticket;
    const std::vector<std::filesystem::path>& sources;  // as named; a server path maps to a file below one
    IfExists mode = IfExists::replace;
    bool quiet = false;
    bool deltas = false;  // large replaced files travel as deltas of single-file tickets of their own
    ServerFactsOnce facts;  // the run's: delta tickets only when the server offers "delta.folder"
};

// What the upload does about the clashing files once they are settled.
struct ClashPlan {
    std::set<std::string> send;       // sent over the server's copies, with those freed while waiting
    std::vector<DeltaTicket> deltas;  // replaced, but as deltas of their own tickets: not sent with the rest
};

// The settlement of `clashes` (the server's answer about the upload's files): waits while another
// upload brings some of them, asks the user or compares as the mode says, waits while the server
// reads its copies, and asks the server to take the replacements (a refused one is named and kept
// as it is) and, with `deltas`, for the tickets of large files. Fails when the ticket's server
// cannot be reached at the start or stops answering while files are on their way.
Result<ClashPlan> settle_upload_clashes(const ClashUpload& upload, std::vector<Clash> clashes, const TicketWorld& world);

// What a folder upload does about its clashes before it sends anything.
struct FolderClashes {
    enum class Outcome : std::uint8_t {
        Proceed,    // send every file but those in `skip`
        Identical,  // nothing to send: every file is on the server as it is here
        Kept,       // nothing to send: the server's copies are kept
        Deferred,   // send the others first, then settle `deferred`
    };
    Outcome outcome = Outcome::Proceed;
    std::set<std::string> skip;
    std::vector<Clash> deferred;
    std::vector<DeltaTicket> deltas;
};

// Asks the server which of `files` (the upload's, by path under the target) it already holds.
// Replace mode replaces them at once; otherwise, when only some clash they are held back, and when
// all do they are settled here. A server folder where a file would go fails; a server that cannot
// be asked is said to be so, and then only ask mode holds everything back.
Result<FolderClashes> look_at_folder_clashes(const ClashUpload& upload, const std::vector<FileEntry>& files,
                                             const TicketWorld& world);

// The clashes of the paths that were asked about, each path once (its first entry); any other
// path the server names is dropped.
std::vector<Clash> asked_clashes(std::vector<Clash> clashes, const std::set<std::string>& asked);

// (path, local size) for each clash whose local file can be found and read, in clash order.
std::vector<FileEntry> clash_local_sizes(const std::vector<Clash>& clashes, const std::vector<std::filesystem::path>& sources);

// The upload's error with the files that were to be replaced named in front of it.
Error collect_unsent_replacements(Error e, const std::set<std::string>& replacing);

}  // namespace ostrand
