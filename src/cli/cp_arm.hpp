#pragma once
// The cp arm: the checks that choose one copy road, in their fixed order, on one reading of the
// paths into the engine's own types, and the road they chose with all it needs to run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/parse/args.hpp"
#include "engine/copy/retry.hpp"
#include "engine/session/boot.hpp"
#include "engine/session/remote_spec.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

struct RetrySettings {
    bool enabled = true;
    std::uint32_t max_tries = 1;
    std::uint64_t give_up_after = 0;  // whole seconds

    // When retrying stops, counted from `start`; a window too long for the clock never ends.
    std::chrono::steady_clock::time_point deadline_from(std::chrono::steady_clock::time_point start) const;
    // The same settings as the retry loop of the copy drivers reads them.
    RetryPolicy policy() const;

    bool operator==(const RetrySettings&) const = default;
};

Result<RetrySettings> retry_settings(const CpArgs& args);

// A copy named by a ticket: the path count, the transport and --connect are its own business.
struct TicketCopyRoad {};

// A copy to or from a lab listener: the texts as typed, and the address each one names, if any.
struct ListenerRoad {
    std::vector<std::string> sources;
    std::string dest;
    std::optional<DirectUrl> dest_url;
    std::vector<std::optional<DirectUrl>> source_urls;
};

// Remote sources, all on one host, fetched over SSH into a local destination.
struct DownloadRoad {
    std::vector<SshTarget> sources;
    std::string dest;
    SshSettings ssh;  // with the checked password source
};

// Local sources (wildcards still to be expanded) sent over SSH to a remote destination.
struct UploadRoad {
    std::vector<std::string> sources;
    SshTarget dest;
    SshSettings ssh;  // with the checked password source
};

using CpRoad = std::variant<TicketCopyRoad, ListenerRoad, DownloadRoad, UploadRoad>;

struct CpPlan {
    XferOpts opts;
    RetrySettings retry;
    CpRoad road;
};

// Every check of the arm, in order, ending in the chosen road; the first failure ends it. Nothing
// is copied or printed; a password file is read (once, into locked memory).
Result<CpPlan> plan_cp(const CpArgs& args);

// The checks, then the chosen road.
Result<void> cp_arm(const CpArgs& args);

// The road the cp arm's checks chose, run with the copy drivers (a ticket's road with the ticket
// floor, the console answering its questions).
Result<void> run_cp_road(const CpArgs& args, CpPlan plan);

}  // namespace ostrand::cli
