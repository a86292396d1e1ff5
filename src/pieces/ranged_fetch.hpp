#pragma once
// The one ranged fetch over HTTPS, which the package links' file endpoint and the download tickets
// share: each file is cut into pieces at every multiple of a piece size, less what its part file
// already holds; a few workers take the pieces first in, first out; each piece's request waits out
// a busy server, its answer is judged by the road, its body is written at its offset into the part
// file, synced and then noted in the part file's record; the piece that makes a file whole has it
// read back against the server's checksum and renamed into place. A body far slower than its
// siblings' is cut where its bytes end and the rest asked again on another connection (into part
// files only: each byte is written once). A body that ends short is asked again from where it
// ended; one that brings nothing twice in a row is the server's lasting fault. What the roads do differently
// (requests, the reading of answers, words, piece sizes, names and records on disk) comes in
// through a RangeSource and the FetchParts they prepare. A fetch that keeps no part file (the tail
// beside the direct route, whose bytes go to the receiver) runs the same pieces into a RangeDest
// of its own through fetch_ranges.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pieces/fetch_part.hpp"
#include "pieces/rate_pacer.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "platform/wait_clock.hpp"
#include "server_wait/busy_wait.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

// One request's worth of work: bytes [start, end) of file `file`.
struct RangeJob {
    std::size_t file = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // one past the last byte
    bool operator==(const RangeJob&) const = default;
};

// The jobs of one file: what `held` lacks, cut at every multiple of `piece`, so that no job
// crosses a piece boundary; a file of no bytes is one job of none.
std::vector<RangeJob> range_jobs(std::size_t file, std::uint64_t size, const ByteRanges& held, std::uint64_t piece);

// What a fetch needs from outside: the clock its waits run on, where its busy lines go, the stop
// request that ends it early without an error (and cuts the requests under way off), and who hears
// the bytes held so far (of every file, counting those held before; told after every write, from
// several workers at once). Besides: what else ends it between pieces without an error; the road's
// watch while the workers run (on the caller's thread, every kWatchEvery); and who hears a piece's
// failure when the road rather goes on than fails (none: the first failure ends the fetch); and
// the run's pacer, which every body's bytes are drawn from as they are read (none: no pace).
struct FetchWorld {
    const WaitClock* clock = &system_wait_clock();
    NoticeSink notice = silent_notices();
    const std::atomic<bool>* stop = nullptr;
    std::function<void(std::uint64_t)> progress{};
    std::function<bool()> ended{};
    std::function<void()> watch{};
    std::function<void(Error)> failed{};
    // How long each piece's request is tried (the road's limits).
    CallTries tries = kDefaultCallTries;
    RatePacer* pacer = nullptr;
};

// A road's words for a body that goes wrong.
struct FetchWords {
    std::string broke_off;  // the body could not be read (its cause follows)
    std::string cut_short;  // it ended before the range did
    std::string too_long;   // it ran past the range
    // When set, says what cut_short says, from the offset the body reached.
    std::function<std::string(std::uint64_t reached)> cut_short_at;
    // When set, what is said once the server keeps ending file `file` at `reached`, short of what
    // it lists (the fetch then ends for good).
    std::function<std::string(std::size_t file, std::uint64_t reached)> kept_short;
};

// What an answer to a piece's request means, when it is no error.
enum class RangeAnswer : std::uint8_t {
    Take,           // the bytes asked for follow
    Whole,          // the whole file follows instead (a file fetched as one piece): it is written from its
                    // start, and what its part file held counts for nothing
    RangesIgnored,  // the server does not send part of a file: the fetch ends
    Changed,        // the file is no longer the version the part file holds: the fetch ends
};

// A road's server, as a fetch asks it for pieces. Called from several workers at once.
class RangeSource {
public:
    virtual ~RangeSource() = default;
    virtual HttpRequest request(const RangeJob& job) const = 0;
    // One send: the answer, or the failure worded for the user.
    virtual Result<HttpResponse> send(const HttpRequest& request) const = 0;
    virtual BusyRules busy() const = 0;
    // Whether `answer` carries `job`'s bytes (an answer that fails is worded here).
    virtual Result<RangeAnswer> judge(HttpResponse& answer, const RangeJob& job) const = 0;
    virtual const FetchWords& words() const = 0;
};

// How a fetch ended when it did not fail.
enum class FetchEnd : std::uint8_t {
    Whole,          // every file whole, checked and in place
    Stopped,        // the stop request ended it; what arrived is recorded
    RangesIgnored,  // see RangeAnswer
    Changed,
    Mismatch,       // file `mismatched` did not match the server's checksum; it was dropped
};

struct FetchOutcome {
    FetchEnd end = FetchEnd::Whole;
    std::uint64_t held_before = 0;  // bytes the part files held when the fetch came to them
    std::uint64_t fetched = 0;      // bytes this fetch wrote
    std::size_t mismatched = 0;
    std::size_t placed = 0;              // files placed by this fetch
    std::vector<std::size_t> unchecked;  // of those, the ones no checksum confirmed, in order
};

// The files of a fetch whose part files are made only as the fetch comes to them: `sizes[i]` is
// file i's size, and `make(i)` prepares its part file (holding what an earlier run left).
struct FetchFiles {
    std::vector<std::uint64_t> sizes;
    std::function<Result<std::unique_ptr<FetchPart>>(std::size_t file)> make;
};

// The most files whose part files a fetch of FetchFiles keeps made at once: enough to keep every
// connection busy with small files, few enough that a listing of a million names costs a
// million part files never, and descriptors only for these.
inline constexpr std::size_t kFilesAtOnce = 64;

// How copying a body ended when it did not fail.
enum class BodyEnd : std::uint8_t {
    Ended,    // the body ended
    Stopped,  // its sink wanted no more
    TooLong,  // the next read would have passed the end given; it was not written
};

struct BodyCopied {
    std::uint64_t reached = 0;  // one past the last byte read
    BodyEnd how = BodyEnd::Ended;
};

// Where a body's bytes go as they are read.
struct BodySink {
    // Puts `bytes` at offset `at`: the bytes it counts as arrived, or nothing when it takes no more
    // (the body then ends as Stopped).
    std::function<Result<std::optional<std::uint64_t>>(std::uint64_t at, std::span<const std::uint8_t> bytes)> write;
    // Asked before every read with the offset reached: false ends the body as Stopped.
    std::function<bool(std::uint64_t at)> wanted;
    // The most one read takes (0: a whole buffer), so that a paced body waits in short steps.
    std::size_t most = 0;
};

// Where one job's body goes, as its RangeDest opened it.
struct PieceLanding {
    BodySink sink;
    // The body ran past the job's end: what it wrote counts for nothing (the fetch then fails with
    // the road's too_long words).
    std::function<void()> overran = [] {};
    // The body is in the sink up to `reached`: the job's end, or short of it where the sink or the
    // stop wanted no more.
    std::function<Result<void>(std::uint64_t reached)> landed{};
};

// Where a fetch's bodies go. Called from several workers at once.
class RangeDest {
public:
    virtual ~RangeDest() = default;
    // Whether `job` is still to be fetched; one no longer wanted is skipped.
    virtual bool wanted(const RangeJob& job) const {
        (void)job;
        return true;
    }
    // Where `job`'s answer goes from `start` on: the job's start, or 0 with `whole` when the answer
    // is the whole file instead.
    virtual Result<PieceLanding> land(const RangeJob& job, std::uint64_t start, bool whole) = 0;
};

// Fetches the jobs of `queue` from `source` into `dest`, in queue order, on up to `workers`
// connections; the jobs no worker took stay in `queue`. Ends as Whole once every job went, Stopped
// when a stop or `world.ended` cut it short, or as the source's answer says; the first failure
// (when `world.failed` is none) ends it once every worker has finished its job under way.
Result<FetchEnd> fetch_ranges(const RangeSource& source, RangeDest& dest, std::deque<RangeJob>& queue,
                              std::size_t workers, const FetchWorld& world);

// Fetches `parts` (their part files prepared at full size, or made by their record's begin) from `source`
// in jobs of at most `piece` bytes on up to `workers` connections; the jobs are cut a batch at a
// time, so its memory follows the jobs under way, not the sizes it is given. A file its part file already
// holds whole is checked and placed before any request. The first error ends the fetch once every
// worker has finished its job under way; the part files and records stay.
Result<FetchOutcome> ranged_fetch(const RangeSource& source, std::vector<std::unique_ptr<FetchPart>>& parts,
                                  std::uint64_t piece, std::size_t workers, const FetchWorld& world);

// Fetches `files` as the other form does, making each file's part file only when the fetch comes
// to it, at most kFilesAtOnce at a time, and letting each go once it is placed. Whatever way the
// fetch ends, a part file it made that holds nothing is removed: only the parts of files begun
// stay beside their destinations.
Result<FetchOutcome> ranged_fetch(const RangeSource& source, const FetchFiles& files, std::uint64_t piece,
                                  std::size_t workers, const FetchWorld& world);

// Reads `answer`'s body into `sink` from offset `at` on, through one buffer, until it ends, would
// pass `end`, or the sink wants no more. A body that cannot be read fails with `broke_off` over the
// cause, unless its sink no longer wants it.
Result<BodyCopied> copy_body(HttpResponse& answer, std::uint64_t at, std::uint64_t end, std::string_view broke_off,
                             const BodySink& sink);

// `part`'s file `out` as a body's sink: written at the offset (a write that fails is the part's
// local failure), every byte told to `arrived`, wanted until `stop` is set.
BodySink part_file_sink(const FetchPart& part, const File& out, const std::atomic<bool>* stop,
                        std::function<void(std::uint64_t)> arrived);

}  // namespace ostrand
