/*
 * Makes the ticket calls that deal with files the server already has: listing clashes, asking for
 * replacement, looking up one file, fetching what was placed and reporting a lane's outcome. Each
 * call builds its JSON body from a small record and sends it through clash_frame, which adds the
 * ticket header. The two wait functions repeat a lookup through wait_while_checking for as long as
 * the server reports that it is still reading its copy.
 */
#include "ticket/clashes.hpp"

#include <chrono>
#include <functional>

#include "platform/text.hpp"

namespace ostrand {

namespace {

// request_replace discards the count; parsing it only confirms that the server answered in the
// expected form.
struct Replacing {
    std::uint64_t replacing = 0;
    static auto json_members() {
        using namespace json;
        return record<Replacing>("Replacing", field("replacing", &Replacing::replacing));
    }
};

// A missing "file" key reads as no value, which callers take to mean that the server has no such
// file.
struct FileAnswer {
    std::optional<RemoteFile> file;
    static auto json_members() {
        using namespace json;
        return record<FileAnswer>("Answer", field("file", &FileAnswer::file, std::nullopt));
    }
};

// The bodies of the calls below; every one gives its keys in byte order. "checksum" is sent only
// to turn the server's checksums off.
struct ClashAsk {
    // Left out of the body when it has no value, which is how checksums stay on.
    std::optional<bool> checksum;
    std::vector<FileEntry> files;
    std::uint32_t lane = 0;
    static auto json_members() {
        using namespace json;
        return record<ClashAsk>("ClashAsk", field("checksum", &ClashAsk::checksum).omit_empty(),
                                field("files", &ClashAsk::files), field("lane", &ClashAsk::lane));
    }
};

struct ReplaceAsk {
    std::uint32_t lane = 0;
    std::vector<std::string> paths;
    static auto json_members() {
        using namespace json;
        return record<ReplaceAsk>("ReplaceAsk", field("lane", &ReplaceAsk::lane), field("paths", &ReplaceAsk::paths));
    }
};

struct FileAsk {
    std::uint64_t bytes = 0;
    std::optional<bool> checksum;
    std::uint32_t lane = 0;
    static auto json_members() {
        using namespace json;
        return record<FileAsk>("FileAsk", field("bytes", &FileAsk::bytes),
                               field("checksum", &FileAsk::checksum).omit_empty(), field("lane", &FileAsk::lane));
    }
};

struct LaneOutcome {
    std::uint64_t bytes = 0;
    std::uint32_t lane = 0;
    std::string outcome;
    static auto json_members() {
        using namespace json;
        return record<LaneOutcome>("LaneOutcome", field("bytes", &LaneOutcome::bytes), field("lane", &LaneOutcome::lane),
                                   field("outcome", &LaneOutcome::outcome));
    }
};

// Turns true into no value and false into an explicit false, so the key appears in a body only
// when checksums are unwanted.
std::optional<bool> checksums_off(bool checksums) { return checksums ? std::nullopt : std::optional<bool>(false); }

HttpRequest clash_frame(const ApiClient& api, const Ticket& t, std::string_view path, std::string body) {
    HttpRequest r = ticket_request(api, "POST", path);
    set_ticket_header(r, t.s);
    set_json_body(r, std::move(body));
    return r;
}

// A ticket without lanes is sent as lane 0; report_lane_outcome does not rely on this and sends
// nothing in that case.
std::uint32_t first_lane(const Ticket& t) { return t.i.empty() ? 0 : t.i.front(); }

}  // namespace

Result<std::vector<Clash>> check_ticket_clashes(const ApiClient& api, const Ticket& t,
                                                const std::vector<FileEntry>& files, bool checksums) {
    HttpRequest r = clash_frame(api, t, "/api/v1/transfers/ticket/clashes",
                                json::to_json(ClashAsk{checksums_off(checksums), files, first_lane(t)}));
    r.timeout = std::chrono::seconds(30);
    Found found = OST_TRY(send_api_call<Found>(api, r));
    return std::move(found.clashes);
}

// Success means that the server accepted the request, not that the files have been replaced by the
// time this returns.
Result<void> request_replace(const ApiClient& api, const Ticket& t, const std::vector<std::string>& paths) {
    HttpRequest r =
        clash_frame(api, t, "/api/v1/transfers/ticket/replace", json::to_json(ReplaceAsk{first_lane(t), paths}));
    OST_TRY(send_api_call<Replacing>(api, r));
    return {};
}

Result<std::optional<RemoteFile>> fetch_remote_file(const ApiClient& api, const Ticket& t, std::uint64_t size,
                                                    bool checksums) {
    HttpRequest r = clash_frame(api, t, "/api/v1/transfers/ticket/file",
                                json::to_json(FileAsk{size, checksums_off(checksums), first_lane(t)}));
    r.timeout = std::chrono::seconds(30);
    HttpResponse answer = OST_TRY(send_api_request(api, r));
    // Read as raw JSON first, so that the outer form can be examined before it is parsed into a
    // FileAnswer.
    json::Any value = OST_TRY(read_api_answer(api, std::move(answer)));
    auto unreadable = [&](Error e) {
        return std::unexpected(std::move(e).context(api.host_label + " answered in a way this version does not understand"));
    };
    // The array form must hold its one element.
    if (trim_unicode(value.raw).starts_with('[')) {
        // "file" has a default, so an empty array must be refused here rather than risk passing
        // for "no such file". Text that fails to parse as an array falls through to the parse
        // below, which reports the error.
        auto items = json::from_json<std::vector<json::Any>>(value.raw);
        if (items && items->empty()) return unreadable(Error::msg("invalid length 0, expected struct Answer with 1 element"));
    }
    auto parsed = json::from_json<FileAnswer>(value.raw);
    if (!parsed) return unreadable(std::move(parsed).error());
    return std::move(parsed->file);
}

namespace {

// Asks with `ask` until an answer no longer says the server is reading its copy, or 30 s pass
// without its progress moving; what the server has read so far is shown on `ticker`.
template <class Copy>
Result<std::optional<Copy>> wait_while_checking(const WaitClock& clock, ProgressTicker& ticker,
                                                const std::function<Result<std::optional<Copy>>()>& ask) {
    constexpr std::string_view kText = "the server is reading its copy to compare";
    constexpr auto kPatience = std::chrono::seconds(30);
    // A first answer that is already final returns at once, without touching the ticker or the
    // clock.
    auto answer = OST_TRY(ask());
    if (!answer || !answer->checking) return answer;
    std::uint64_t last = answer->checking->done;
    auto since = clock.steady();
    show_status(ticker, kText, answer->checking->done, answer->checking->total);
    for (;;) {
        // Patience is counted from the last movement, not from the start: progress at second 29
        // allows another 30 seconds. When it runs out, the last answer is returned still marked as
        // checking, not as an error, so callers must allow for a missing checksum.
        if (std::chrono::duration_cast<std::chrono::seconds>(clock.steady() - since) >= kPatience) return answer;
        clock.sleep(std::chrono::seconds(1));
        // A failed request ends the wait with its error; it is not tried again.
        auto next = OST_TRY(ask());
        if (!next || !next->checking) return next;
        answer = std::move(next);
        // Any change counts as movement, even a lower figure, as when the server starts reading
        // again.
        if (answer->checking->done != last) {
            last = answer->checking->done;
            since = clock.steady();
        }
        show_status(ticker, kText, answer->checking->done, answer->checking->total);
    }
}

}  // namespace

// Asks with checksums on, because the caller compares the answer by hash.
Result<std::optional<RemoteFile>> wait_remote_file(const ApiClient& api, const Ticket& t, std::uint64_t size,
                                                   ProgressTicker& ticker) {
    return wait_while_checking<RemoteFile>(*api.clock, ticker, [&] { return fetch_remote_file(api, t, size, true); });
}

// Puts the one file through the clash list call. An answer that does not name its path gives no
// value, which also ends the wait.
Result<std::optional<Clash>> wait_listed_file(const ApiClient& api, const Ticket& t, const FileEntry& file,
                                              ProgressTicker& ticker) {
    return wait_while_checking<Clash>(*api.clock, ticker, [&]() -> Result<std::optional<Clash>> {
        for (Clash& c : OST_TRY(check_ticket_clashes(api, t, {file}, true)))
            if (c.path == file.path) return std::optional<Clash>(std::move(c));
        return std::optional<Clash>();
    });
}

Result<Placed> fetch_placed(const ApiClient& api, const Ticket& t) {
    HttpRequest r = clash_frame(api, t, "/api/v1/transfers/ticket/placed", "{}");
    // Much shorter than the 30 seconds of the lookups, so a slow server holds the caller up only
    // briefly.
    r.timeout = std::chrono::seconds(5);
    return send_api_call<Placed>(api, r);
}

// Reports as best it can: a failure to send and a refusal are both dropped, so the transfer's own
// result never depends on this call. It still blocks until the server answers or the timeout
// passes.
void report_lane_outcome(const ApiClient& api, const Ticket& t, std::string_view outcome, std::uint64_t bytes) {
    if (t.i.empty()) return;
    HttpRequest r = clash_frame(api, t, "/api/v1/transfers/ticket/outcome",
                                json::to_json(LaneOutcome{bytes, t.i.front(), std::string(outcome)}));
    r.timeout = std::chrono::seconds(30);
    auto answer = send_api_request(api, r);
    if (answer) (void)read_api_answer(api, std::move(*answer));
}

}  // namespace ostrand
