#pragma once
// `get` of a package link: the package asked for, its folders made under the destination, the
// files brought in and counted in the get's tally (several together over one ticket when the
// server allows it, else one by one over a ticket each, and over the link's ranged HTTPS endpoint
// when the data port does not work), the files already at the destination settled by
// --if-exists, the "Done:" line, and the run report of --json.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/package_link.hpp"
#include "engine/copy/retry.hpp"
#include "engine/session/boot.hpp"
#include "platform/error.hpp"
#include "server_transfer/vocab/if_exists.hpp"
#include "server_transfer/vocab/ticket_world.hpp"

namespace ostrand {

// One `get` of a package link as the command line asked for it.
struct PackageJob {
    ParsedPackageLink link;
    std::optional<std::string> dest;      // the current folder when none
    std::optional<std::string> passcode;  // --passcode; blank counts as none
    std::optional<IfExists> if_exists;
    XferOpts opts;
    RetryPolicy retry;  // each call's tries, and each file's
    bool insecure = false;
    bool https_only = false;  // never the data port
    bool quiet = false;
    // --json: the run report is written there, and the update notice is left out.
    std::optional<std::filesystem::path> json;
};

// Reads the package, lets the version check speak, makes the package's folders under the
// destination, brings in the files that are not there yet (and, by --if-exists, those that are)
// and ends with the "Done:" line. Fails when any file did not arrive. The --log file is made at
// the start (a download here sends no rate-control lines: the server is the sender) and the run
// report written at the end, whether the get failed or not.
Result<void> run_package_job(const PackageJob& job, const TicketWorld& world);

// Fetches each file into its target; a file that fails is listed in the tally's failures and the
// next one is fetched. `fast_path`: tickets may carry files over the data port. A file whose target
// is in `replacing` replaces one that was there, and "  replaced  NAME" is said once it arrived.
// Fails only when a file's folder cannot be made.
Result<void> download_ticket_files(const PackageLink& link, std::vector<PlannedFile> files,
                                   const std::filesystem::path& dest, const XferOpts& options, bool fast_path,
                                   bool quiet, GetTally& tally, const TicketWorld& world,
                                   const std::set<std::filesystem::path>& replacing = {});

// Which of the files already at the destination are fetched again, by the if-exists mode; `kept`
// counts the ones left alone. With `fast_path`, compare asks for the server's checksum.
std::vector<PlannedFile> resolve_existing_for_get(const PackageLink& link, std::vector<PlannedFile> existing,
                                                  IfExists mode, bool fast_path, bool quiet, std::uint64_t& kept,
                                                  const TicketWorld& world);

}  // namespace ostrand
