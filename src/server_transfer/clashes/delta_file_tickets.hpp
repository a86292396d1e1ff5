#pragma once
// The single-file tickets asked for so that the large replaced files of a folder upload travel as
// deltas of their own, each tied to the local file it carries.

#include <filesystem>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "api/ticket.hpp"
#include "server_transfer/vocab/server_facts.hpp"

namespace ostrand {

struct DeltaTicket {
    std::string remote_path;          // as the caller named it
    std::filesystem::path local_path; // from resolve_named_source
    std::string ticket;               // the single-file ticket's text: a secret
};

// Single-file tickets for the asked paths whose local files are regular files of 8 MiB or more,
// while the run's `facts` say the server offers "delta.folder"; never fails, a path without a ticket is left out, and
// so is one whose ticket is not a one-file upload ticket of the same server.
std::vector<DeltaTicket> request_delta_file_tickets(const ApiClient& api, const ServerFactsOnce& facts, const Ticket& t,
                                                    const std::vector<std::filesystem::path>& sources,
                                                    const std::vector<std::string>& paths);

}  // namespace ostrand
