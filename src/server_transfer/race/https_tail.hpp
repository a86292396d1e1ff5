#pragma once
// The HTTPS tail of one large file beside the direct route: while UDP moves the file from its
// start, a few HTTPS connections move pieces from its end backwards (range downloads written
// through the receiver's gate, or range uploads), until the two meet or the tail stops adding
// enough speed. A stopped tail drops its requests under way rather than waiting for them. Its
// workers are the pieces floor's pool, taking the file's pieces from the top down until the other
// route's front, and its monitor is that pool's watch; an uploaded piece goes through the ranged
// send, a downloaded piece through the ranged fetch into the gate.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "api/api_client.hpp"
#include "api/ticket.hpp"
#include "engine/transport/other_route.hpp"
#include "pieces/work_pool.hpp"
#include "server_transfer/vocab/server_facts.hpp"
#include "server_transfer/vocab/ticket_entries.hpp"
#include "server_transfer/vocab/ticket_world.hpp"

namespace ostrand {

// What the direct route shares with the HTTPS tail beside it.
using TailShare = OtherRouteRanges;

inline constexpr std::uint64_t kTailCheckMs = 5000;
inline constexpr std::uint64_t kTailNotReadyLimitS = 30;

// Tail connections for --lanes: 4 when not given, within 2 and 4; a tail is help beside the direct
// route, not a transfer of its own.
inline constexpr WorkerRange kTailWorkers{4, 2, 4};
std::uint64_t tail_connections(std::uint64_t lanes);

struct TailPieces {
    std::uint64_t size = 0;   // bytes of each piece but perhaps the last
    std::uint64_t count = 0;  // pieces that cover the file
};
TailPieces tail_pieces(std::uint64_t file_size, std::uint64_t connections);
// [start, end) of piece n.
std::pair<std::uint64_t, std::uint64_t> tail_piece_range(const TailPieces& p, std::uint64_t file_size, std::uint64_t n);

enum class TailVerdict : std::uint8_t { Undecided, GoOn, Stop };
// One check of the monitor: `tail` and `other` are the bytes each route moved since the last
// check. The first decision asks the tail to beat the other route; later ones that it keeps at
// least a tenth of the pair's bytes.
TailVerdict tail_verdict(std::uint64_t tail, std::uint64_t other, bool first_decision);

// The pieces finished so far, and the lowest start from which every piece to the end of the file
// is finished: one finished piece below an unfinished one must not lower it.
class TailCompleted {
public:
    explicit TailCompleted(std::uint64_t count) : done_(count, false), top_(count) {}
    // Marks piece n finished; the new lowest piece index of the finished run at the top, or
    // nothing when the run did not grow.
    std::optional<std::uint64_t> finish(std::uint64_t n);

private:
    std::mutex mu_;
    std::vector<bool> done_;
    std::uint64_t top_;
};

struct TailJob {
    const ApiClient* api = nullptr;
    ServerFactsOnce facts;  // the run's: the tail runs only when the server offers "multi-route"
    const Ticket* ticket = nullptr;
    std::optional<UploadEntry> upload;      // the file to send, or
    std::optional<DownloadEntry> download;  // the file to fetch
    std::shared_ptr<TailShare> share;       // download: the direct route's receiver takes the bytes
    std::uint64_t lanes = 0;
    bool quiet = false;
    NoticeSink notice;  // the caller's
};

// Runs the tail until its pieces are done, the routes meet, it stops helping, or `stop` is set;
// returns the bytes it moved. Never fails: its first error is shown as a line.
std::uint64_t run_https_tail(const TailJob& job, const std::atomic<bool>& stop);

}  // namespace ostrand
