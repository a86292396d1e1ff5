#pragma once
// A package link (https://HOST/r/TOKEN) and what every request about it shares: the link's
// context with its credentials, the server's records of the link API, the request for a file of
// the package (whole or a range of it), the sending of its calls (through a server busy with other
// transfers) and the wording of their failed answers (worded for a person who received a link), the
// join of a server-named path under a local folder and the size text of the get lines.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/notices.hpp"
#include "platform/wait_clock.hpp"
#include "proto/json.hpp"
#include "server_wait/busy_wait.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

struct PackageFile {
    std::string path;  // '/'-separated, as the server names it
    std::uint64_t size = 0;
    std::optional<std::string> checksum;  // the BLAKE3 of the file as hex, when the server gives it
    static auto json_members() {
        using namespace json;
        return record<PackageFile>("PackageFile", field("path", &PackageFile::path), field("size", &PackageFile::size),
                                   field("checksum", &PackageFile::checksum, std::nullopt));
    }
};

// The answer of GET {origin}/api/v1/r/{token}.
struct Package {
    std::string subject;
    std::string sender;
    bool needs_passcode = false;
    std::uint64_t total_bytes = 0;
    std::uint64_t file_count = 0;
    bool unlocked = false;
    std::vector<PackageFile> files;
    std::optional<std::string> expires_at;
    std::optional<std::string> download_key;
    std::vector<std::string> folders;
    bool fast_path = false;

    static auto json_members() {
        using namespace json;
        return record<Package>(
            "Package", field("subject", &Package::subject), field("sender", &Package::sender),
            field("needsPasscode", &Package::needs_passcode), field("totalBytes", &Package::total_bytes),
            field("fileCount", &Package::file_count), field("unlocked", &Package::unlocked),
            field("files", &Package::files), field("expiresAt", &Package::expires_at),
            field("downloadKey", &Package::download_key),
            field("folders", &Package::folders, std::vector<std::string>{}),
            field("fastPath", &Package::fast_path, false));
    }
};

// A package's files and bytes as its listing has them, whatever its claimed totals say.
struct PackageTotals {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;  // held at the largest value rather than wrapped
};
PackageTotals listed_totals(const Package& package);

// The answer of a ticket request.
struct Issued {
    std::string ticket;
    static auto json_members() {
        using namespace json;
        return record<Issued>("Issued", field("ticket", &Issued::ticket));
    }
};

// One package file a get fetches, and where it lands.
struct PlannedFile {
    std::string server_path;
    std::uint64_t size = 0;
    std::filesystem::path target;
    std::optional<std::string> checksum;  // the package record's, checked before the file takes its name
    // The destination `target` was joined under: the folders between the two are the server's to
    // name and are walked without following a link. Empty: `target`'s own folder is the user's.
    std::filesystem::path root;
};

// The counters of one get.
struct GetTally {
    std::vector<std::pair<std::string, std::string>> failures;  // server path, message
    // Of the failures, the files whole and checked in place whose ticket's end the server never heard.
    std::uint64_t untold = 0;
    std::uint64_t files = 0;
    std::uint64_t kept = 0;
    std::uint64_t bytes = 0;
    std::uint64_t moved = 0;  // of those, what moved in this run (not what earlier runs left)
    // What the run report says of the files that arrived: the routes they took, in order, a run of
    // one route named once ("https", "udp", "tcp"); the transport of the last one's direct route;
    // and how many a BLAKE3 checksum confirmed.
    std::vector<std::string> routes;
    std::string transport;
    std::uint64_t checked = 0;
};

// The context of one package link, lent to every request about it.
struct PackageLink {
    std::string origin;      // "https://" and the link's authority as written
    std::string host_label;  // host_label_of the authority
    std::string token;
    std::optional<std::string> passcode;
    std::optional<std::string> download_key;  // set once the package has been read
    std::shared_ptr<HttpClient> client;
    bool insecure = false;
    const WaitClock* clock = &system_wait_clock();
    // Where the notices of its downloads go: the caller's sink, quieted for --quiet.
    NoticeSink notice = silent_notices();
    // How long each of its calls is tried.
    CallTries tries = kDefaultCallTries;

    // A request to origin + "/api/v1/r/" + token + `rest` (then "?" and `query` when not empty),
    // carrying the link's credentials: x-ostrand-key once a download key is known, else
    // x-ostrand-passcode when a passcode was given. Errors and traces show the address without
    // the token.
    HttpRequest request(std::string method, std::string_view rest, std::string_view query = {}) const;
};

// The bytes a file request asks for: from `first` to `last`, or to the end without `last`; under
// the version `if_range` names (an ETag or Last-Modified), when given.
struct FileRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
    std::optional<std::string> if_range;
};

// GET the link's /file?path=PATH with its credentials: the file `server_path` of the package, or
// the bytes `range` names. No limit on the whole call, since a file's body may take hours: the
// client's idle limit ends an answer that stops sending.
HttpRequest package_file_request(const PackageLink& link, std::string_view server_path,
                                 const std::optional<FileRange>& range = std::nullopt);

struct ParsedPackageLink {
    std::string origin;
    std::string host_label;
    std::string token;
    bool operator==(const ParsedPackageLink&) const = default;
};

// Checks and splits a link as written in the email; each fault has its own message.
Result<ParsedPackageLink> parse_package_link(std::string_view text);

// The package behind the link. Fails with explain_tls_failure, error_body_message, "the
// server's answer was not a package" over the reading error, or check_package_files.
Result<Package> fetch_package(const PackageLink& link);

// A package whose files cannot be fetched as listed is the server's fault, refused before anything
// is made: a size no file could have (check_listed_size), or two files that land on one name
// ("the server listed NAME twice; nothing was written"), which would be written in whatever order
// they came.
Result<void> check_package_files(const Package& package);

// A 2xx answer passes; any other becomes the get command's own message (a 426 the version
// mismatch). `passcode_given`: the request carried a passcode, so that a 401 or 403 is about it
// and a 429 about wrong guesses (final); without one, a 401 or 403 says what the server said.
Result<HttpResponse> error_body_message(HttpResponse answer, bool passcode_given = false);

// A refused request for part of a package file (`what`: "bytes 0-99 of a/b.txt"): the status and
// the server's own message, never the passcode words of the link's own call, which the key the
// request carries makes beside the point; a 426 the version mismatch. Marked by refusal_retry.
Error file_range_refusal(HttpResponse answer, std::string_view what);

// A request about the link that got no answer (a refused proxy's failure as it stands).
Error explain_tls_failure(const PackageLink& link, const HttpFailure& failure);

// What a link call that finds the server busy with other transfers says when it gives up.
inline constexpr std::string_view kStayedBusy =
    "the server stayed busy with other transfers; run the same command again later to carry on";

// How a link's calls treat a busy server beside every call's one judgement: with
// `retry_after_only`, a 503 without a Retry-After comes back at once (the caller has another way).
BusyRules package_busy_rules(bool retry_after_only = false);

// One send of a request about the link: its answer, or explain_tls_failure's wording.
Result<HttpResponse> send_package_once(const PackageLink& link, const HttpRequest& request);

// send_package_once through a busy server by package_busy_rules, on the link's clock; a 503 that comes
// back is the caller's to word.
Result<HttpResponse> send_package_request(const PackageLink& link, const HttpRequest& request,
                                       bool retry_after_only = false);

// `folder` joined with a server-named '/'-separated path; a path that could leave the folder
// (absolute, "." or "..", '\', ':' or NUL in a name), names nothing, or uses a name this program
// keeps for its own files is refused.
Result<std::filesystem::path> safe_join_server_path(const std::filesystem::path& folder, std::string_view name);

// A size as the server's pages show it: "999 bytes", "1.5 MB", "1000.0 PB".
std::string format_server_size(std::uint64_t bytes);

}  // namespace ostrand
