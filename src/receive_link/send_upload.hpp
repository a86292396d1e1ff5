#pragma once
// The upload of `send`: the receive link's ticket carries the chosen files as one tree to the
// server's data port, over the same engine session and retry loop as `cp --ticket`.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/copy/retry.hpp"
#include "engine/session/boot.hpp"
#include "platform/error.hpp"

namespace ostrand {

// What `send` hands to the ticket upload once a receive link has issued its ticket.
struct SendUpload {
    std::string ticket;  // the transfer ticket's text; a secret, shown nowhere
    std::vector<std::filesystem::path> paths;  // the named paths, sent as one tree
    std::optional<std::string> ticket_host;    // --ticket-host: the data port's host instead of the ticket's
    std::string receive_link_host;             // the receive link's host, when neither names one
    XferOpts opts;
    RetryPolicy retry;
    std::optional<std::filesystem::path> json;  // the run report's file
    bool quiet = false;
};

// Uploads the files over the ticket's data port (retrying whole sessions) and ends with the copy's
// summary line and run report.
Result<void> upload_send_files(const SendUpload& job);

}  // namespace ostrand
