#pragma once
// A download ticket's files over the server's HTTPS API: each fetched into the engine's own part
// file beside its destination, resuming from the engine's resume record, in byte ranges on up to
// 16 connections, after the runs a delta plan names are copied from the older copy at the
// destination; a file moves into place the moment its last range is on disk, once its BLAKE3
// matches the checksum the server gives for it (the file call for a one-file ticket, the clash
// call for the files of a folder), and the server is told once every file is there
// (`finish_ticket_transfer`). Part file and resume record are made, written, replaced and removed
// through their folder, walked from the destination without following a link each time.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "engine/copy/ticket.hpp"
#include "engine/data/part_file.hpp"
#include "engine/data/treehash.hpp"
#include "platform/error.hpp"
#include "ticket/ticket_entries.hpp"

namespace ostrand {

inline constexpr std::uint64_t kRangePieceMin = 1ull << 20;
inline constexpr std::uint64_t kRangePieceMax = 8ull << 20;

// One file while it downloads.
struct FileDownload {
    DownloadEntry entry;
    std::filesystem::path part;
    std::filesystem::path resume;
    std::mutex mu;
    ByteRanges held;  // on disk, sorted and merged; guarded by `mu`
    // The server's BLAKE3 of the file, set before any worker starts; `checksum_later`: the server
    // was still reading its copy, so it is asked again once the part file is whole.
    std::optional<Blake3Digest> checksum;
    bool checksum_later = false;
    bool verified = false;  // moved into place after its digest matched `checksum`
};

struct RangeJob {
    std::size_t file = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // one past the last byte
    bool operator==(const RangeJob&) const = default;
};

struct DownloadOutcome {
    std::uint64_t bytes = 0;  // fetched by this call
    bool finished = false;    // every file in place and the server told
    bool verified = false;    // finished, and every file's digest matched the server's checksum (a file it
                              // gave none for leaves this false)
};

// `connections` 0 counts as 1. `stop` ends the call early without an error: what arrived is
// recorded and the next call fetches only the rest.
Result<DownloadOutcome> ranged_download(const ApiClient& api, const Ticket& t, const std::vector<DownloadEntry>& entries,
                                        std::uint64_t connections, const std::atomic<bool>& stop,
                                        const HttpsProgress& progress);

// POST /api/v1/transfers/ticket/done (30 s).
Result<void> finish_ticket_transfer(const ApiClient& api, const Ticket& t);

// The piece size of `total` bytes on `connections`: total / (connections * 8) within 1 and 8 MiB.
std::uint64_t range_piece_size(std::uint64_t total, std::uint64_t connections);

// The jobs of one file: what `held` lacks, cut at every multiple of `piece`.
std::vector<RangeJob> range_jobs(std::size_t file, std::uint64_t size, const ByteRanges& held, std::uint64_t piece);

// `ranges` with [start, end) added, sorted and merged.
ByteRanges merge_held(ByteRanges ranges, std::uint64_t start, std::uint64_t end);

}  // namespace ostrand
