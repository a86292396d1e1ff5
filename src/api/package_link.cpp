/*
 * Takes a pasted link apart, builds and sends requests from its parts, and turns refusals into
 * messages for the person who holds the link. parse_package_link yields the origin and token that
 * PackageLink::request puts into the address, with at most one credential beside them.
 * fetch_package drives the listing call: send_while_busy runs send_package_once,
 * error_body_message words a refusal, and the parsed listing must pass check_package_files before
 * it is returned. Calls of other kinds can go through send_package_request, which leaves the
 * wording of refused answers to its caller. Names from the server become local paths through
 * server_path_below.
 */
#include "api/package_link.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "api/answers.hpp"
#include "api/host_label.hpp"
#include "api/range_codec.hpp"
#include "api/url_text.hpp"
#include "engine/data/tree_index.hpp"
#include "engine/transport/units.hpp"
#include "pieces/fetch_part.hpp"
#include "platform/decimal.hpp"
#include "platform/text.hpp"
#include "proto/json_words.hpp"
#include "proto/own_names.hpp"
#include "proto/peer_name.hpp"
#include "proto/peer_text.hpp"
#include "server_wait/call_name.hpp"
#include "server_wait/retry_after.hpp"
#include "tls/extra_certificates.hpp"
#include "tls/status_text.hpp"

namespace ostrand {

namespace {

// The error body as the link calls read it: only its message.
struct LinkErrorDetail {
    // Searched by about_passcodes but not shown: the messages are built from `message`.
    std::string code;
    std::string message;
    static auto json_members() {
        using namespace json;
        // Both keys default to empty, so a body that carries just one of them still parses.
        return record<LinkErrorDetail>("ErrorDetail", field("code", &LinkErrorDetail::code, std::string()),
                                       field("message", &LinkErrorDetail::message, std::string()));
    }
};
struct LinkErrorBody {
    LinkErrorDetail error;
    static auto json_members() {
        using namespace json;
        // No default here: a body without "error" fails to parse, and link_error_detail then gives
        // an empty detail.
        return record<LinkErrorBody>("ErrorBody", field("error", &LinkErrorBody::error));
    }
};

const char* const kNotAPackageLink = "this is not a package link; it should look like https://HOST/r/TOKEN";

}  // namespace

// Sends one credential at most: a download key wins and the passcode is then left out.
// fetch_package relies on this order when it decides whether its call is a passcode guess. With
// rest "/file" and query "path=a" the address ends in "/file?path=a".
HttpRequest PackageLink::request(std::string method, std::string_view rest, std::string_view query) const {
    HttpRequest r;
    r.method = std::move(method);
    std::string tail(rest);
    if (!query.empty()) tail += "?" + std::string(query);
    r.url = encode_url_text(origin + "/api/v1/r/" + token + tail);
    r.shown_url = encode_url_text(origin + "/api/v1/r/[token]" + tail);
    if (download_key) r.headers.push_back({"x-ostrand-key", *download_key});
    else if (passcode) r.headers.push_back({"x-ostrand-passcode", *passcode});
    return r;
}

HttpRequest package_file_request(const PackageLink& link, std::string_view server_path,
                                 const std::optional<FileRange>& range) {
    // The path is one value within the query, so it is encoded before it is joined; a '&' in a
    // file name would otherwise begin another parameter.
    HttpRequest r = link.request("GET", "/file", "path=" + percent_encode_query_value(server_path));
    r.timeout = std::nullopt;  // none: the client's limits on connecting and on silence alone
    if (!range) return r;
    ask_range(r, range->first, range->last, range->if_range);
    return r;
}

Result<ParsedPackageLink> parse_package_link(std::string_view text) {
    std::string_view t = trim_unicode(text);
    // Has its own test because the next one would refuse plain http too, but without saying why.
    if (t.starts_with("http://")) return fail("a package link starts https://; plain http would send the link in the clear");
    if (!t.starts_with("https://")) return fail("give the package link as it appears in the email, starting https://");
    std::string_view rest = t.substr(8);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return fail("this link has no package in it");
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = rest.substr(slash + 1);
    // With neither mark present the search gives npos, and the whole path stays.
    path = path.substr(0, path.find_first_of("?#"));
    if (!path.starts_with("r/")) return fail(kNotAPackageLink);
    std::string_view token = path.substr(2);
    while (!token.empty() && token.back() == '/') token.remove_suffix(1);
    // "." and ".." would name another address once the link's URL is read.
    if (token.empty() || token.find('/') != std::string_view::npos || token == "." || token == "..")
        return fail(kNotAPackageLink);
    // In an authority, what stands before '@' is user information and the host comes after it;
    // such a link is refused, not split further.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return fail("this link has no server in it");

    ParsedPackageLink out;
    out.host_label = host_label_of(authority);
    out.origin = "https://" + std::string(authority);
    out.token = std::string(token);
    return out;
}

Result<Package> fetch_package(const PackageLink& link) {
    // A 429 to a call that carried a passcode may be about wrong guesses: asking again would be one more.
    static constexpr std::uint16_t kGuesses[] = {429};
    // Mirrors the choice in PackageLink::request: the passcode is sent just when no download key
    // is known. The flag steers both the handling of a 429 here and the wording of a 401, 403 or
    // 429 in error_body_message.
    const bool guessing = link.passcode && !link.download_key;
    HttpResponse sent = OST_TRY(send_while_busy({.settled = guessing ? std::span<const std::uint16_t>(kGuesses)
                                                                      : std::span<const std::uint16_t>()},
                                                BusyWorld{*link.clock, link.notice, link.tries},
                                                [&] { return send_package_once(link, link.request("GET", "")); }));
    auto answer = OST_TRY(error_body_message(std::move(sent), guessing));
    auto body = answer.read_all();
    if (!body) return std::unexpected(std::move(body).error().context("the server's answer was not a package"));
    auto package = json::from_answer<Package>(*body);
    if (!package) return std::unexpected(std::move(package).error().context("the server's answer was not a package"));
    // A listing that parses can still be unusable, so it is checked before a caller can plan files
    // from it.
    OST_TRY(check_package_files(*package));
    return std::move(*package);
}

namespace {

// The detail of a failed answer's body; empty when it has none.
LinkErrorDetail link_error_detail(HttpResponse& answer) {
    // A body that cannot be read or parsed gives an empty detail, not an error, so the caller can
    // still word the failure from the status.
    auto body = answer.read_all(1 << 20);
    if (!body) return {};
    auto parsed = json::from_json<LinkErrorBody>(*body);
    if (!parsed) return {};
    return std::move(parsed->error);
}

// The server's own message in a failed answer's body; nothing when it has none.
std::optional<std::string> link_error_message(HttpResponse& answer) {
    LinkErrorDetail detail = link_error_detail(answer);
    if (detail.message.empty()) return std::nullopt;
    return clean_peer_text(detail.message);
}

// True when the server's code or message contains "passcode" in any mix of ASCII capitals, so
// "Wrong Passcode" counts. It lets error_body_message treat a refusal as a passcode matter even
// when the request carried none.
bool about_passcodes(const LinkErrorDetail& d) {
    auto has = [](const std::string& text) {
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return lower.find("passcode") != std::string::npos;
    };
    return has(d.code) || has(d.message);
}

}  // namespace

// Gathers what the messages need from the answer, then picks the wording and the retry mark by
// status. A 2xx answer returns first, with its body left unread for the caller.
// check_upgrade_required comes next, so that a version mismatch ends here with its own error.
Result<HttpResponse> error_body_message(HttpResponse answer, bool passcode_given) {
    std::uint16_t status = answer.status();
    if (status >= 200 && status <= 299) return answer;
    answer = OST_TRY(check_upgrade_required(std::move(answer)));
    const std::string host = clean_peer_text(host_label_of(answer.shown_url()));
    const std::string call = call_name(answer.shown_url());
    // Used just in the passcode wording of a 429: a wait of 0 is raised to 1 second, and a missing
    // one becomes 60.
    const auto wait = retry_after_wait(answer, system_wait_clock());
    const LinkErrorDetail detail = link_error_detail(answer);
    // Brings its own ": ", so the formats below append it as it is; a blank message adds nothing.
    const std::string said = trim_unicode(detail.message).empty() ? std::string() : ": " + clean_peer_text(detail.message);
    switch (status) {
    case 429:
        // Tries of a passcode are counted: the server's word stands, and asking again would be one more.
        if (passcode_given || about_passcodes(detail))
            return fail(fmt::format("too many wrong passcodes; try again in {} seconds",
                                    wait ? std::max<std::int64_t>(wait->count(), 1) : 60),
                        Retry::Final);
        return fail(fmt::format("{} is busy ({}){}; try again in a few minutes", host, status_text(status), said),
                    Retry::Again);
    case 401:
    case 403:
        if (passcode_given || about_passcodes(detail))
            return fail("the passcode is not right. Ask the sender for it, then add --passcode CODE.", Retry::Final);
        return fail(fmt::format("{} refused {} ({}){}", host, call, status_text(status), said), Retry::Final);
    case 404:
        return fail("this link does not work: it may have expired or been withdrawn. Ask the sender for a new one.",
                    Retry::Final);
    default: break;
    }
    // A 503 is kept out of this branch: the last line words it as an answer from the host, not as
    // a failed call like a 500. Statuses that no case names, such as 409, end there too.
    if (status >= 500 && status != 503)
        return fail(fmt::format("{} failed: {} answered {}{}", call, host, status_text(status), said),
                    refusal_retry(status));
    return fail(fmt::format("{} answered {}{}", host, status_text(status), said), refusal_retry(status));
}

Error file_range_refusal(HttpResponse answer, std::string_view what) {
    // Taken before the next line moves the answer away; the text below still needs it.
    const std::uint16_t status = answer.status();
    auto checked = check_upgrade_required(std::move(answer));
    if (!checked) return std::move(checked).error();
    std::string text = fmt::format("the server answered {} to {}", status_text(status), what);
    // The server's own message wins. The words about an expired link are added just for a 401 or
    // 403 without one; a 500 without a message ends after `what`.
    if (auto message = link_error_message(*checked)) text += ": " + *message;
    else if (status == 401 || status == 403) text += ": it no longer accepts this link; it may have expired or been withdrawn";
    return Error::msg(std::move(text)).retry(refusal_retry(status));
}

Error explain_tls_failure(const PackageLink& link, const HttpFailure& failure) {
    // The proxy's certificate is no fault of the server's: the failure names the proxy itself.
    if (failure.proxy_refused || failure.lasting) return failure.error().retry(Retry::Final);
    // With no certificates added, the hint tells of --ca-file; otherwise it says that the added
    // ones did not help. A repeated try would most likely meet the same certificate, so the
    // failure is final.
    if (failure.certificate)
        return Error::msg(link.host_label + "'s certificate could not be verified (" + failure.text +
                          (extra_certificates().empty()
                               ? "). If your company uses its own certificate authority, or this server has a "
                                 "self-signed certificate, add that certificate with --ca-file."
                               : "). The certificates you added (in Ostrand Desktop's settings, OSTRAND_CA_FILE or "
                                 "--ca-file) do not vouch for it either."))
            .retry(Retry::Final);
    // A time-out, a reset or a refused connection may pass; a later try finds out.
    return Error::msg("could not reach " + link.host_label + ": " + failure.text).retry(Retry::Again);
}

BusyRules package_busy_rules(bool retry_after_only) {
    // A 503 without a Retry-After comes back at once to a call that has another way to go.
    static constexpr BusyStatus kRetryAfterOnly[] = {{503, std::nullopt, 899}};
    if (retry_after_only) return {.statuses = kRetryAfterOnly};
    return {};
}

// An answer with a refusing status is still a success here; just a request that got no answer
// becomes an error. That leaves a 429 or 503 for send_while_busy to judge.
Result<HttpResponse> send_package_once(const PackageLink& link, const HttpRequest& request) {
    auto sent = link.client->send(request);
    if (!sent) return std::unexpected(explain_tls_failure(link, sent.error()));
    return std::move(*sent);
}

Result<HttpResponse> send_package_request(const PackageLink& link, const HttpRequest& request, bool retry_after_only) {
    return send_while_busy(package_busy_rules(retry_after_only), BusyWorld{*link.clock, link.notice, link.tries},
                           [&] { return send_package_once(link, request); });
}

namespace {

// A server-named path as a relative local path, checked as safe_join_server_path says.
Result<std::filesystem::path> server_path_below(std::string_view name) {
    auto outside = [&] {
        return failf("the server named a file outside the package folder ({}); nothing was written",
                     clean_peer_text(name));
    };
    // Refused up front because the loop skips empty pieces and would quietly read "/a" as "a".
    if (!name.empty() && name.front() == '/') return outside();
    std::filesystem::path out;
    // Noted and acted on after the loop, so that a name that also leads outside gets the outside
    // message, whichever piece comes first.
    bool reserved = false;
    std::size_t start = 0;
    // `<=` gives one more round when `start` equals the size, as after a closing '/' or for an
    // empty name. "a//b/" gives the pieces "a", "", "b" and ""; the empty ones are skipped, which
    // leaves a/b, the form check_package_files compares.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view piece = name.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        // On Windows '\' separates folders and ':' can mark a drive or a stream, so a piece with
        // either could mean more than one plain name.
        if (!is_plain_peer_name(piece) || piece.find_first_of("\\:") != std::string_view::npos) return outside();
        // Asked of each piece, so a folder with such a name is refused as well as a file.
        reserved = reserved || is_own_name(piece);
        out /= std::string(piece);
    }
    // Names made of slashes alone were refused above, so it is the empty name that ends here.
    if (out.empty()) return fail("the server named a file with no name; nothing was written");
    // The direct route refuses these names in its tree index; a download over HTTPS does the same.
    if (reserved)
        return failf("the server named a file this program keeps for itself ({}); nothing was written",
                     clean_peer_text(name));
    return out;
}

}  // namespace

Result<std::filesystem::path> safe_join_server_path(const std::filesystem::path& folder, std::string_view name) {
    return folder / OST_TRY(server_path_below(name));
}

PackageTotals listed_totals(const Package& package) {
    PackageTotals t{package.files.size(), 0};
    // Compares before adding, so the sum cannot wrap: with 5 left below the maximum, a size of 10
    // sets the total to the maximum, and it stays there for the files that follow.
    for (const PackageFile& f : package.files)
        t.bytes = f.size > UINT64_MAX - t.bytes ? UINT64_MAX : t.bytes + f.size;
    return t;
}

Result<void> check_package_files(const Package& package) {
    // Each name as the path it joins to ("a//b/" is "a/b"); a view of the name itself when it is
    // that already, so a long listing costs a view per file.
    std::deque<std::string> rewritten;
    // Holds views into the package's own paths or into `rewritten`. That is a deque because adding
    // at its end leaves earlier strings in place; a growing vector would move them and break the
    // views.
    std::vector<std::string_view> names;
    names.reserve(package.files.size());
    for (const PackageFile& f : package.files) {
        OST_TRY(check_listed_size(f.path, f.size));
        const std::string_view name = f.path;
        // Just these two forms contain empty pieces after the first character, so other names need
        // no copy.
        if (name.find("//") == std::string_view::npos && !name.ends_with('/')) {
            names.push_back(name);
            continue;
        }
        std::string joined;
        for (std::size_t start = 0; start <= name.size();) {
            std::size_t end = std::min(name.find('/', start), name.size());
            // For "a//b/" the rounds start at 0, 2, 3 and 5: they add "a", nothing, "/b" and
            // nothing, and the result is "a/b".
            if (end > start) joined += (joined.empty() ? "" : "/") + std::string(name.substr(start, end - start));
            start = end + 1;
        }
        names.push_back(rewritten.emplace_back(std::move(joined)));
    }
    // Sorting brings equal names side by side, so comparing neighbours finds a repeat without
    // testing each pair.
    std::sort(names.begin(), names.end());
    if (auto twice = std::adjacent_find(names.begin(), names.end()); twice != names.end())
        return failf("the server listed {} twice; nothing was written", clean_peer_text(*twice));
    return {};
}

std::string format_server_size(std::uint64_t bytes) {
    // Nothing follows PB, so larger sizes stay in that unit and their number grows.
    static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    return format_decimal_size(bytes, kUnits);
}

}  // namespace ostrand
