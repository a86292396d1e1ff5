#pragma once
// The files of a package brought in one by one over the link's ranged HTTPS endpoint, counted in
// the get's tally, and the decision about files already at the destination.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "api/package_link.hpp"
#include "cli/args.hpp"
#include "engine/session/boot.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

// Fetches each file into its target; a file that fails is listed in the tally's failures and the
// next one is fetched. Fails only when a file's folder cannot be made.
Result<void> download_package_files(const PackageLink& link, std::vector<PlannedFile> files,
                                    const ::ostrand::XferOpts& options, bool quiet, GetTally& tally);

// Which of the files already at the destination are fetched again, by the if-exists mode; `kept`
// counts the ones left alone.
std::vector<PlannedFile> resolve_existing_for_get(std::vector<PlannedFile> existing, IfExists mode, bool quiet,
                                                  std::uint64_t& kept);

}  // namespace ostrand::cli
