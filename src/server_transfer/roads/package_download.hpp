#pragma once
// One file of a package link over the link's own HTTPS file endpoint: the package road of the
// ranged fetch (pieces/ranged_fetch.hpp), which keeps its own names, marker and words.
// A file of more than one part (kPartBytes) is fetched in parallel byte ranges into
// TARGET.ostrand-part, and each finished part is noted in TARGET.ostrand-part.done (after its bytes
// are on disk), so a rerun fetches only the missing parts. A file of one part, a run with one lane,
// or a server that ignores ranges is fetched as one piece on one worker: one stream into the same
// part file, whose length is then its record. The marker (pieces/part_records.hpp) names the file
// its bytes belong to and the version the server gave them under (sent back as If-Range); a rerun
// builds on an earlier run only when its marker names this file and either names a version or the
// package gives the file's BLAKE3, so it never builds on bytes of another file or version. The part
// file takes the target's name only when it is whole and, where the package gives the file's
// BLAKE3, matches it. The folders below the destination are walked without following a link for
// every file made, opened, renamed or removed there. How far a file has come is told to the
// caller's watcher, never drawn here.

#include <cstdint>
#include <filesystem>
#include <string>

#include "api/package_link.hpp"
#include "engine/transport/transfer_observer.hpp"
#include "pieces/rate_pacer.hpp"
#include "platform/error.hpp"

namespace ostrand {

// How one file's download ended.
struct FileFetched {
    bool verified = false;  // the whole was read back against the package's checksum
};

// `lanes` is --lanes (workers as https_workers counts them). A size no file could have
// (check_listed_size) fails before anything is made for it. Verified when the whole was read back
// against the package's checksum; not when the package gives none. `watch` (none: nobody) hears each run
// over the part file start, the bytes held as they grow, and its end, whether it succeeded or not;
// times are the link clock's steady time in nanoseconds. `pacer` (none: no pace) is the get's
// --max-rate, shared by every file and worker of the run. `moved` (none: nobody) is added what
// each run over the part file fetched, whether it ended well or not: never what an earlier run left.
Result<FileFetched> download_file_parts(const PackageLink& link, const PlannedFile& file, std::uint64_t lanes,
                                        TransferObserver* watch, RatePacer* pacer = nullptr,
                                        std::uint64_t* moved = nullptr);

// One stream.
Result<FileFetched> download_file_range(const PackageLink& link, const PlannedFile& file, TransferObserver* watch,
                                        RatePacer* pacer = nullptr, std::uint64_t* moved = nullptr);

// Whether download_file_parts fetches `file` as one stream, on one connection, for `lanes`.
bool fetched_as_one_stream(const PlannedFile& file, std::uint64_t lanes);

// The first names of a package file's part file and of its marker beside `target`: where a copy
// keeps them unless another user holds them, and then a name of its own (part_place_of).
std::filesystem::path part_file_of(const std::filesystem::path& target);
std::filesystem::path done_marker_of(const std::filesystem::path& target);

// Which file of which link a part file holds, without the link's token in it: the BLAKE3 of the
// token, the server path and the size, as hex.
std::string part_file_identity(const PackageLink& link, const PlannedFile& file);

}  // namespace ostrand
