#pragma once
// One file of a package link over the link's own HTTPS file endpoint. A file of more than one
// 32 MiB part is fetched in parallel byte ranges into TARGET.ostrand-part, and each finished part
// is noted in TARGET.ostrand-part.done (after its bytes are on disk), so a rerun fetches only the
// missing parts. A file of one part, a run with one lane, or a server that ignores ranges reads
// one stream into the same part file, resuming from its length when no done marker exists. The
// part file takes the target's name only when it is whole.

#include <cstdint>
#include <filesystem>

#include "api/package_link.hpp"
#include "platform/error.hpp"

namespace ostrand {

inline constexpr std::uint64_t kPartBytes = 32ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxPartWorkers = 16;

// `lanes` is --lanes (0 when not given: 8 workers).
Result<void> download_file_parts(const PackageLink& link, const PlannedFile& file, std::uint64_t lanes, bool quiet);

// One stream.
Result<void> download_file_range(const PackageLink& link, const PlannedFile& file, bool quiet);

std::filesystem::path part_file_of(const std::filesystem::path& target);
std::filesystem::path done_marker_of(const std::filesystem::path& target);

// The part numbers a done marker lists: lines of an optional '+' and digits below `parts`;
// other lines are skipped.
std::vector<bool> parts_done_from_marker(std::string_view marker, std::uint64_t parts);

}  // namespace ostrand
