#pragma once
// The ticket calls about names already taken at an upload's target: which of the files to be sent
// clash with a file, a folder or another upload on its way (`check_ticket_clashes`), the request
// to replace files, and the server's description of its copy of a file (asked once, or waited
// for while the server reads it).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "api/file_entry.hpp"
#include "api/ticket.hpp"
#include "api/ticket_calls.hpp"
#include "proto/json.hpp"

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
// its progress given to `shown`).
Result<std::optional<RemoteFile>> wait_remote_file(const ApiClient& api, const Ticket& t, std::uint64_t size,
                                                   const CheckingShown& shown);

// The server's description of one file of a folder ticket by its path: the clash call with
// checksums on for that file alone, asked again as wait_remote_file asks. Nothing when the server
// does not describe it.
Result<std::optional<Clash>> wait_listed_file(const ApiClient& api, const Ticket& t, const FileEntry& file,
                                              const CheckingShown& shown);

}  // namespace ostrand
