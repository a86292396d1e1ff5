#pragma once
// `get` and `send` with a space path (Marketing:/2026/launch.mov): one file out of or into a space
// of the server, over a ticket the server issues for the API key. The ticket text is a secret:
// handed on, never shown.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/copy/retry.hpp"
#include "engine/session/boot.hpp"
#include "engine/session/remote_spec.hpp"
#include "engine/session/run_report.hpp"
#include "platform/error.hpp"
#include "server_transfer/vocab/if_exists.hpp"
#include "server_transfer/vocab/ticket_world.hpp"

namespace ostrand {

// One `get SPACE:/PATH [DEST]` or `send SPACE:/PATH FILE` as the command line asked for it.
struct SpaceJob {
    bool upload = false;
    std::string place;  // SPACE:/PATH
    std::optional<std::string> server;
    std::optional<std::string> token;  // the API key; a secret
    bool insecure = false;
    std::optional<std::string> dest;   // a download's destination; the path's last part when none
    std::string local;                 // an upload's file
    std::optional<IfExists> if_exists;
    // The transfer options as checked; a fault in them is reported once the ticket was issued.
    Result<XferOpts> opts;
    RetryPolicy retry;  // each call's tries, and the transfer's
    std::optional<std::filesystem::path> json;  // the run report's file
    bool quiet = false;
};

// Asks the server for the ticket (after its state and version check and the space), settles a
// file already at the target, and moves the file over the routes the ticket offers.
Result<void> run_space_job(const SpaceJob& job, const TicketWorld& world);

// One ticket transfer of one file: the download lands at `local` itself.
Result<void> run_space_ticket(const std::string& ticket_text, const XferOpts& options, const std::filesystem::path& local,
                              bool upload, bool quiet, const std::optional<std::filesystem::path>& json,
                              const TicketWorld& world, const RetryPolicy& retry = {});

// The direct route of a space transfer.
std::pair<Result<void>, RunReport> direct_space_transfer(std::string_view mode, std::string_view direction, bool upload,
                                                         const std::filesystem::path& local,
                                                         const DirectEndpoint& endpoint, const std::string& name,
                                                         const XferOpts& options);

}  // namespace ostrand
