#pragma once
// The ticket calls about names already taken at an upload's target: which of the files to be sent
// clash with a file, a folder or another upload on its way (`check_ticket_clashes`), the request
// to replace files, the server's description of its copy of a ticket's one file (asked once or
// waited for while the server reads it), and where uploaded files were placed (asked and
// reported). Also the one way this floor waits on the server's work: asking again at a pace while
// its progress moves (`poll_while_moving`), and the wait while the server reads its copies to
// compare (`wait_while_reading`: asked again every 1 s, given up after 30 s without progress).
// Every wait runs on the client's WaitClock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "ticket/ticket.hpp"
#include "engine/session/progress.hpp"
#include "platform/wait_clock.hpp"
#include "proto/json.hpp"
#include "ticket/file_entry.hpp"
#include "ticket/ticket_calls.hpp"
#include "ticket/ticket_world.hpp"

namespace ostrand {

// Another upload bringing a file to the same path.
struct Arriving {
    std::optional<std::uint64_t> bytes;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
    std::string started_at;
    static auto json_members() {
        using namespace json;
        return record<Arriving>("Arriving", field("bytes", &Arriving::bytes, std::nullopt), field("done", &Arriving::done, std::uint64_t{0}),
                                field("total", &Arriving::total, std::nullopt), field("startedAt", &Arriving::started_at, std::string()));
    }
};

struct Clash {
    std::string path;
    bool folder = false;
    std::optional<std::uint64_t> bytes;
    std::optional<std::string> modified_at;
    std::optional<std::string> checksum;
    std::optional<Checking> checking;
    std::optional<std::string> checksum_unavailable;
    std::optional<Arriving> arriving;
    static auto json_members() {
        using namespace json;
        return record<Clash>("Clash", field("path", &Clash::path, std::string()), field("folder", &Clash::folder, false),
                             field("bytes", &Clash::bytes, std::nullopt),
                             field("modifiedAt", &Clash::modified_at, std::nullopt),
                             field("checksum", &Clash::checksum, std::nullopt),
                             field("checking", &Clash::checking, std::nullopt),
                             field("checksumUnavailable", &Clash::checksum_unavailable, std::nullopt),
                             field("arriving", &Clash::arriving, std::nullopt));
    }
};

struct Found {
    std::vector<Clash> clashes;
    static auto json_members() {
        using namespace json;
        return record<Found>("Found", field("clashes", &Found::clashes));
    }
};

// POST /api/v1/transfers/ticket/clashes (30 s); with `checksums` off the body says so.
Result<std::vector<Clash>> check_ticket_clashes(const ApiClient& api, const Ticket& t,
                                                const std::vector<FileEntry>& files, bool checksums);

// POST /api/v1/transfers/ticket/replace with the ticket's first lane and the paths.
Result<void> request_replace(const ApiClient& api, const Ticket& t, const std::vector<std::string>& paths);

struct RemoteFile {
    std::optional<std::uint64_t> bytes;
    std::optional<std::string> modified_at;
    std::optional<std::string> checksum;
    std::optional<Checking> checking;
    std::optional<std::string> checksum_unavailable;
    static auto json_members() {
        using namespace json;
        return record<RemoteFile>("RemoteFile", field("bytes", &RemoteFile::bytes, std::nullopt),
                                  field("modifiedAt", &RemoteFile::modified_at, std::nullopt),
                                  field("checksum", &RemoteFile::checksum, std::nullopt),
                                  field("checking", &RemoteFile::checking, std::nullopt),
                                  field("checksumUnavailable", &RemoteFile::checksum_unavailable, std::nullopt));
    }
};

// POST /api/v1/transfers/ticket/file (30 s): the server's copy of the ticket's one file, or
// nothing when it holds none.
Result<std::optional<RemoteFile>> fetch_remote_file(const ApiClient& api, const Ticket& t, std::uint64_t size,
                                                    bool checksums);

// Asks with checksums on, and again while the server is still reading its copy (wait_while_reading,
// its progress on `ticker`).
Result<std::optional<RemoteFile>> wait_remote_file(const ApiClient& api, const Ticket& t, std::uint64_t size,
                                                   ProgressTicker& ticker);

// The server's description of one file of a folder ticket by its path: the clash call with
// checksums on for that file alone, asked again as wait_remote_file asks. Nothing when the server
// does not describe it.
Result<std::optional<Clash>> wait_listed_file(const ApiClient& api, const Ticket& t, const FileEntry& file,
                                              ProgressTicker& ticker);

struct Renamed {
    std::string path;
    std::string saved_as;
    static auto json_members() {
        using namespace json;
        return record<Renamed>("Renamed", field("path", &Renamed::path, std::string()),
                               field("savedAs", &Renamed::saved_as, std::string()));
    }
};

struct Placed {
    bool placing = false;
    std::vector<Renamed> renamed;
    static auto json_members() {
        using namespace json;
        return record<Placed>("Placed", field("placing", &Placed::placing, false),
                              field("renamed", &Placed::renamed, std::vector<Renamed>{}));
    }
};

// POST /api/v1/transfers/ticket/placed with {} (5 s).
Result<Placed> fetch_placed(const ApiClient& api, const Ticket& t);

// After a folder upload: asks (up to 10 times, 1 s apart on the client's clock) where its files
// were placed and names those saved under another name. Never fails.
void report_ticket_placed(const ApiClient& api, const Ticket& t, const NoticeSink& notice);
// The same through the ticket's own client, waiting on `clock`.
void report_ticket_placed(const Ticket& t, const WaitClock& clock, const NoticeSink& notice);

// POST /api/v1/transfers/ticket/outcome (30 s): how a lane ended; best effort, never fails.
void report_lane_outcome(const ApiClient& api, const Ticket& t, std::string_view outcome, std::uint64_t bytes);

// How a wait on the server's work asks again: the pause between asks, and how long the work's
// progress may stand still before the answer in hand is taken as the last.
struct PollPace {
    std::chrono::seconds interval;
    std::chrono::seconds still_limit;
};

// One ask of such a wait: the progress of the server's work while it goes on, nothing once it is
// done. The asker keeps the answer itself.
using PollAsk = std::function<Result<std::optional<std::uint64_t>>()>;

// Asks `ask` again, `pace.interval` apart on `clock`, until it returns nothing or its progress has
// stood still for `pace.still_limit`; `progress` is that of the answer in hand, whose time starts
// the count. The first failure ends the wait and is returned.
Result<void> poll_while_moving(const WaitClock& clock, const PollPace& pace, std::uint64_t progress, const PollAsk& ask);

// One ask while the server reads its copies to compare: its reading while it still reads, nothing
// once it has answered. The asker keeps the answer itself.
using ReadingAsk = std::function<Result<std::optional<Checking>>()>;

// Asks `ask` until the server no longer reads or its reading has stood still for 30 s, 1 s apart
// on `clock`, showing each answer's reading under `text` on `ticker`. The first failure ends the
// wait and is returned.
Result<void> wait_while_reading(const WaitClock& clock, ProgressTicker& ticker, std::string_view text,
                                const ReadingAsk& ask);

}  // namespace ostrand
