#pragma once
// The files of a package brought in, counted in the get's tally: several together over one ticket
// when the server allows it, else one by one over a ticket each, and over the link's ranged HTTPS
// endpoint when the data port does not work; and the decision about files already at the
// destination.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "api/package_link.hpp"
#include "cli/parse/args.hpp"
#include "engine/session/boot.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

// Fetches each file into its target; a file that fails is listed in the tally's failures and the
// next one is fetched. `fast_path`: tickets may carry files over the data port. Fails only when a
// file's folder cannot be made.
Result<void> download_ticket_files(const PackageLink& link, std::vector<PlannedFile> files,
                                   const std::filesystem::path& dest, const ::ostrand::XferOpts& options,
                                   bool fast_path, bool quiet, GetTally& tally);

// Which of the files already at the destination are fetched again, by the if-exists mode; `kept`
// counts the ones left alone. With `fast_path`, compare asks for the server's checksum.
std::vector<PlannedFile> resolve_existing_for_get(const PackageLink& link, std::vector<PlannedFile> existing,
                                                  IfExists mode, bool fast_path, bool quiet, std::uint64_t& kept);

}  // namespace ostrand::cli
