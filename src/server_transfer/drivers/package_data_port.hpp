#pragma once
// The data port roads of a package download: one ticket for several files copied together, one
// file over a ticket of its own, and the server's word on whether a file already here is its copy.
// A ticket never picks where a file lands: each lands at its planned target.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api/package_link.hpp"
#include "engine/session/boot.hpp"
#include "engine/session/remote_spec.hpp"
#include "engine/session/run_report.hpp"
#include "platform/error.hpp"
#include "server_transfer/vocab/ticket_world.hpp"

namespace ostrand {

// Several files in one transfer into `dest`, said to `notice` unless quiet. Succeeds with the
// files the transfer did not leave at their targets (normally none); nothing when the server has
// no such ticket. `report` is the transfer's run report once it ran.
Result<std::optional<std::vector<PlannedFile>>> get_files_together(const PackageLink& link,
                                                                   const std::vector<PlannedFile>& files,
                                                                   const std::filesystem::path& dest,
                                                                   const XferOpts& options, bool quiet,
                                                                   const NoticeSink& notice, RunReport& report);

// One file over its own ticket, its route notices said to `notice` unless quiet. False when the
// server has no ticket for it. `report` is the run report of the routes it took once it arrived.
// A failure that came after the file had arrived whole, checked and in place (a later call of its
// ticket failed) sets `placed`: the file is not to be fetched again another way.
Result<bool> get_file_over_ticket(const PackageLink& link, const PlannedFile& file, const XferOpts& options,
                                  bool quiet, const NoticeSink& notice, RunReport& report, bool& placed);

enum class ServerCopy : std::uint8_t { Same, Different, Unknown };

// Whether a file already here (of the package's size) is the server's copy, by its checksum.
ServerCopy compare_with_package_copy(const PackageLink& link, const PlannedFile& file, bool quiet);

}  // namespace ostrand
