#pragma once
// The one ranged send over HTTPS, which an upload ticket's parts and the HTTPS tail beside the
// direct route share: pieces of one local file sent by a few workers of the pool, each request's
// body read from the file as the connection sends it, straight into the client's send buffer, so
// that no piece is ever held in memory whole; each send waits out a busy server. A piece's file
// that ends before the piece does fails the piece before its last byte leaves, so the server never
// takes a piece cut short. What the roads do differently (requests, the reading of answers, their
// checks of the file, words) comes in through a RangeTarget.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/data/treehash.hpp"
#include "pieces/rate_pacer.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/notices.hpp"
#include "platform/wait_clock.hpp"
#include "server_wait/busy_wait.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

// One request's worth of a send: piece `n` of the road's numbering, bytes [start, end) of the file.
struct SendRange {
    std::uint64_t n = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // one past the last byte
    bool operator==(const SendRange&) const = default;
};

// A road's words for a file it cannot send from.
struct RangeSendWords {
    std::string cannot_read;  // the file cannot be opened or read (its cause follows)
};

// A road's server, as a send hands it pieces. Called from several workers at once.
class RangeTarget {
public:
    virtual ~RangeTarget() = default;
    // Whether `job` is still to go; a piece no longer wanted is skipped.
    virtual bool wanted(const SendRange& job) const {
        (void)job;
        return true;
    }
    // The request of `job`, without its body; `file` is open for a checksum of the piece.
    virtual Result<HttpRequest> request(const SendRange& job, const File& file) const = 0;
    // One send: the answer, or the failure worded for the user.
    virtual Result<HttpResponse> send(const HttpRequest& request) const = 0;
    virtual BusyRules busy() const = 0;
    // Once the request has ended, however it went: whether the file it read is still the one meant.
    virtual Result<void> check_file(const File& file) const {
        (void)file;
        return {};
    }
    // Whether `answer` took `job` (an answer that did not is worded here); what the road counts of
    // a piece that went is counted here.
    virtual Result<void> judge(HttpResponse answer, const SendRange& job) const = 0;
    virtual const RangeSendWords& words() const = 0;
};

// What a send needs from outside: the clock its waits run on and where its busy lines go; the
// flag that cuts the requests under way off; what ends it between pieces without an error; the
// road's watch while the workers run (on the caller's thread, every kWatchEvery); and who hears a
// piece's failure when the road rather goes on than fails (none: the first failure ends the send);
// and the run's pacer, which every body's bytes are drawn from as they are sent (none: no pace).
struct RangeSendWorld {
    const WaitClock* clock = &system_wait_clock();
    NoticeSink notice = silent_notices();
    const std::atomic<bool>* cancel = nullptr;
    std::function<bool()> ended = [] { return false; };
    std::function<void()> watch;
    std::function<void(Error)> failed;
    // How long each piece's request is tried (the road's limits).
    CallTries tries = kDefaultCallTries;
    RatePacer* pacer = nullptr;
};

// Sends the jobs of `queue` from `path`, in queue order, on up to `workers` connections. The jobs
// no worker took stay in `queue`; the first failure (when `world.failed` is none) ends the send
// once every worker has finished its job under way.
Result<void> ranged_send(const RangeTarget& target, const std::filesystem::path& path, std::deque<SendRange>& queue,
                         std::size_t workers, const RangeSendWorld& world);

// Bytes [start, end) of `file` as a request body, read as it is sent. A read that finds the file
// ending early fails the body, and the first failure is kept in `failure` for the sender to report.
std::shared_ptr<BodyStream> file_range_body(std::shared_ptr<const File> file, std::uint64_t start, std::uint64_t end,
                                            std::shared_ptr<std::optional<Error>> failure);

// The BLAKE3 of bytes [start, end) of `file`, read through one bounded buffer.
Result<Blake3Digest> range_digest(const File& file, std::uint64_t start, std::uint64_t end);

}  // namespace ostrand
