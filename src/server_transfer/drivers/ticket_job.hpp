#pragma once
// The one way into a ticket transfer (`cp --ticket`): a transfer a server authorised by a ticket,
// from the ticket text to the summary line. It checks the named paths, runs the server version
// check, resolves the direct endpoint, settles files already at the target, moves the bytes over
// the routes the server offers, tells the server where an upload's files were placed, and sends
// large replaced files by delta tickets. What it needs from outside (the user's answers, the
// clock, where its notices go) comes through its `TicketWorld`.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/ticket.hpp"
#include "engine/copy/retry.hpp"
#include "engine/session/boot.hpp"
#include "server_transfer/vocab/if_exists.hpp"
#include "server_transfer/vocab/ticket_world.hpp"

namespace ostrand {

// The name of the one path (the whole path when it has no name), else "{n} items".
std::string describe_local_paths(const std::vector<std::filesystem::path>& paths);

// The ticket's text: `value` itself, or with "@FILE" the file's contents ("@" cannot start a
// ticket).
Result<std::string> ticket_argument(const std::string& value);

// One `cp --ticket` as the command line asked for it.
struct TicketJob {
    std::string ticket;                       // the ticket's text, or "@FILE"; a secret, shown nowhere
    std::vector<std::string> paths;           // the local paths as named
    std::optional<std::string> ticket_host;   // --ticket-host: the data port's host instead of the ticket's
    std::optional<IfExists> if_exists;        // --if-exists, when given
    XferOpts opts;
    RetryPolicy retry;
    std::optional<std::filesystem::path> json;  // the run report's file
    bool quiet = false;
};

Result<void> run_ticket_job(const TicketJob& job, const TicketWorld& world);

}  // namespace ostrand
