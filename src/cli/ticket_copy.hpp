#pragma once
// `cp --ticket`: one transfer a server authorised by a ticket, from the ticket text to the summary
// line. It checks the named paths, runs the server version check, resolves the direct endpoint,
// settles files already at the target, moves the bytes over the direct route, tells the server
// where an upload's files were placed, and sends large replaced files by delta tickets.

#include <filesystem>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "api/api_client.hpp"
#include "cli/cp_arm.hpp"
#include "engine/copy/ticket.hpp"

namespace ostrand::cli {

// The name of the one path (the whole path when it has no name), else "{n} items".
std::string describe_local_paths(const std::vector<std::filesystem::path>& paths);

// The ticket's text: `value` itself, or with "@FILE" the file's contents ("@" cannot start a
// ticket).
Result<std::string> ticket_argument(const std::string& value);

Result<void> copy_with_ticket(const CpArgs& args, const XferOpts& opts, const RetrySettings& retry);

// After a folder upload: asks (up to 10 times, a second apart) where its files were placed and
// names those saved under another name. Never fails.
void report_ticket_placed(const Ticket& t);
// The same through `api` (its clock spaces the asks).
void report_ticket_placed(const ApiClient& api, const Ticket& t);

}  // namespace ostrand::cli
