#pragma once
// The delta calls of a ticket transfer of one large file: the manifest of the server's copy (its
// chunk list and time, or its reading progress), and the seed that tells the server the local
// file's chunk list and answers how much of it the server already holds. Also the chunk list of
// an upload, built in one pass with the whole file's BLAKE3 digest while the server is asked to
// start reading its copy.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "api/api_client.hpp"
#include "engine/copy/ticket.hpp"
#include "engine/data/chunk.hpp"
#include "engine/session/progress.hpp"
#include "platform/fs.hpp"
#include "receive/ticket_calls.hpp"

namespace ostrand {

struct ManifestReady {
    ChunkList chunks;
    std::int64_t mtime = 0;  // the server file's, whole seconds since 1970
};
struct ManifestReading {
    Checking checking;
};
struct ManifestAbsent {};
using ManifestOutcome = std::variant<ManifestReady, ManifestReading, ManifestAbsent>;

// One POST /api/v1/transfers/ticket/manifest (30 s). The body is read only as far as its own
// header says, and no further than `max_size` bytes of file would need.
Result<ManifestOutcome> fetch_manifest(const ApiClient& api, const Ticket& t,
                                       std::uint64_t max_size = UINT64_MAX);
// The same request with its outcome dropped: the server starts reading its copy.
void warm_up_manifest(const ApiClient& api, const Ticket& t);

struct SeedFinished {
    std::uint64_t reused = 0;
};
struct SeedPending {
    std::string step;
    Checking checking;
};
using SeedOutcome = std::variant<SeedFinished, SeedPending>;

// The seed URL for the ticket's first lane and the local file's time.
std::string seed_url(const ApiClient& api, const Ticket& t, std::int64_t mtime);
// One request of the seed call (3600 s).
Result<SeedOutcome> post_seed(const ApiClient& api, const Ticket& t, const std::string& url, std::string body);
// Sends the chunk list once, then asks every 0.5 s with an empty body until the server has
// finished (or its progress stood still for 30 s); its steps shown on `ticker`. The bytes the
// server already holds.
Result<std::uint64_t> seed_upload(const ApiClient& api, const Ticket& t, const ChunkList& chunks, std::int64_t mtime,
                                  ProgressTicker& ticker);

// The chunk size of an upload delta: the power of two at or above size / 100000, within 64 KiB
// and 4 MiB.
std::uint32_t upload_chunk_size(std::uint64_t size);

struct UploadChunks {
    ChunkList chunks;
    Blake3Bytes digest{};
};

// The chunk list of `file` (read from its start; closed at the end) and its whole BLAKE3 digest,
// while one manifest request runs beside it.
Result<UploadChunks> build_upload_chunk_list(const ApiClient& api, const Ticket& t, File file, std::uint32_t chunk_size,
                                             std::uint64_t total, const ChunkProgress& progress);

// The whole file's BLAKE3 digest as 64 lower-case hex digits; nothing when it cannot be read or
// `progress` (bytes hashed, length when opened) answers false.
std::optional<std::string> hash_file_blake3(const std::filesystem::path& path,
                                            const std::function<bool(std::uint64_t, std::uint64_t)>& progress);

}  // namespace ostrand
