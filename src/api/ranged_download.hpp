#pragma once
// One file of a package link over the link's own HTTPS file endpoint: the package road of the
// ranged fetch (pieces/ranged_fetch.hpp), which keeps its own part size, names, marker and words.
// A file of more than one 32 MiB part is fetched in parallel byte ranges into TARGET.ostrand-part,
// and each finished part is noted in TARGET.ostrand-part.done (after its bytes are on disk), so a
// rerun fetches only the missing parts. A file of one part, a run with one lane, or a server that
// ignores ranges is fetched as one piece on one worker: one stream into the same part file, whose
// length is then its record. The marker names the file its bytes belong to and the
// version the server gave them under (sent back as If-Range); a rerun builds on an earlier run only
// when its marker names this file and either names a version or the package gives the file's
// BLAKE3, so it never builds on bytes of another file or version. The part file takes the
// target's name only when it is whole and, where the package gives the file's BLAKE3, matches it.
// The folders below the destination are walked without following a link for every file made,
// opened, renamed or removed there.
//
// Marker lines, in any order: "file " and the part file's identity, "validator " and the
// server's ETag or Last-Modified, "stream" when a single stream wrote it, and the number of each
// finished part. A marker of an older version holds part numbers only, and counts as none.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/package_link.hpp"
#include "platform/error.hpp"

namespace ostrand {

// Parts are large: one marker line stands for many bytes, and a part that broke off costs a rerun
// at most this much per worker.
inline constexpr std::uint64_t kPartBytes = 32ull * 1024 * 1024;

// `lanes` is --lanes (workers as https_workers counts them). A size no file could have
// (check_listed_size) fails before anything is made for it. True when the whole was read back against the
// package's checksum; false when the package gives none.
Result<bool> download_file_parts(const PackageLink& link, const PlannedFile& file, std::uint64_t lanes, bool quiet);

// One stream.
Result<bool> download_file_range(const PackageLink& link, const PlannedFile& file, bool quiet);

std::filesystem::path part_file_of(const std::filesystem::path& target);
std::filesystem::path done_marker_of(const std::filesystem::path& target);

// The part numbers a done marker lists, in order, each once: lines of an optional '+' and digits
// below `parts`; other lines are skipped. As many as the marker holds, whatever `parts` says.
std::vector<std::uint64_t> parts_done_from_marker(std::string_view marker, std::uint64_t parts);

struct DoneMarker {
    std::optional<std::string> file;       // none in a marker of an older version
    std::optional<std::string> validator;  // none when the server gave none
    bool stream = false;
    std::vector<std::uint64_t> done;  // part numbers, as parts_done_from_marker gives them
};
DoneMarker read_done_marker(std::string_view marker, std::uint64_t parts);

// Which file of which link a part file holds, without the link's token in it: the BLAKE3 of the
// token, the server path and the size, as hex.
std::string part_file_identity(const PackageLink& link, const PlannedFile& file);

}  // namespace ostrand
