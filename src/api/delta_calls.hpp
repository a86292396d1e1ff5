#pragma once
// The delta calls of a ticket transfer of one large file: the manifest of the server's copy (its
// chunk list and time, or its reading progress), and the seed that tells the server the local
// file's chunk list and answers how much of it the server already holds; and the ticket of one file
// of a folder upload, which carries that file as a delta of its own. The chunk lists come made:
// the local files are hashed by the floor above.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "api/api_client.hpp"
#include "api/ticket.hpp"
#include "api/ticket_calls.hpp"
#include "engine/data/chunk.hpp"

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

// How long a delta waits in all for the server to read or compare its copy, however its progress
// moves: an hour reads some terabytes on any disk a server has, and is what one seed request may
// take by itself. After it the file is sent whole.
inline constexpr std::chrono::seconds kDeltaWaitMax{3600};

// One POST /api/v1/transfers/ticket/manifest (30 s). The body is read only as far as its own
// header says, and no further than a list for a file of `max_size` bytes needs: the server's word
// alone would allow 2^32 entries.
Result<ManifestOutcome> fetch_manifest(const ApiClient& api, const Ticket& t, std::uint64_t max_size);
// The same request with its outcome dropped: the server starts reading its copy. Its list is read
// no further than a file of `local_size` bytes (the local copy's) needs.
void warm_up_manifest(const ApiClient& api, const Ticket& t, std::uint64_t local_size);
// The largest server copy whose list the download compare reads: the older copy here supplies at
// most its own size, so of a copy more than twice as large most bytes travel whatever the plan.
std::uint64_t manifest_size_limit(std::uint64_t local_size);
// The manifest for a download compare against an older copy of `local_size` bytes: asked again
// every 1 s while the server is still reading (its progress given to `reading`), until it is
// ready or absent. Absent too once `done` stood still for 30 s or `max_wait` passed in all.
Result<ManifestOutcome> wait_for_manifest(const ApiClient& api, const Ticket& t, std::uint64_t local_size,
                                          const CheckingShown& reading,
                                          std::chrono::nanoseconds max_wait = kDeltaWaitMax);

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
// Where a seed shows each answer that is not yet the last: the server's step and its progress.
using SeedShown = std::function<void(const SeedPending&)>;

// Sends the chunk list once, then asks every 0.5 s with an empty body until the server has
// finished; each step given to `shown` (when set). The bytes the server already holds. Fails once
// its progress stood still for 30 s, or `max_wait` passed in all.
Result<std::uint64_t> seed_upload(const ApiClient& api, const Ticket& t, const ChunkList& chunks, std::int64_t mtime,
                                  const SeedShown& shown, std::chrono::nanoseconds max_wait = kDeltaWaitMax);

// POST /api/v1/transfers/ticket/single {"lane":first lane,"path":path} (30 s): a one-file ticket
// for `path` of a folder upload.
Result<Issued> request_single_ticket(const ApiClient& api, const Ticket& t, std::string_view path);

}  // namespace ostrand
