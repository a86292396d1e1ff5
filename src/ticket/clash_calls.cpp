#include "ticket/clash_calls.hpp"

#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

// Time-outs of the calls, on real time (the HTTPS client's). The clash and copy calls have the
// server look up every file named, which takes a while in a large folder, as the listing does.
constexpr auto kCallTimeout = std::chrono::seconds(30);
// The placed answer only names the files saved under another name: a server slow to give it is
// not waited on for long.
constexpr auto kPlacedTimeout = std::chrono::seconds(5);
// While the server reads its copies to compare it is asked again once a second, as often as the
// ticker redraws the progress row. Reading that has not moved for 30 s is taken for stuck: the
// answer in hand, without a checksum, counts the copies as different and the file is sent.
constexpr PollPace kReadingPace{.interval = std::chrono::seconds(1), .still_limit = std::chrono::seconds(30)};
// Where placed files went is asked again once a second while the server is still placing them,
// ten times at most; then the report ends without a word: the files are on the server either way.
constexpr int kPlacedAsks = 10;
constexpr auto kPlacedAskInterval = std::chrono::seconds(1);

constexpr std::string_view kReadingOne = "the server is reading its copy to compare";

struct Replacing {
    std::uint64_t replacing = 0;
    static auto json_members() {
        using namespace json;
        return record<Replacing>("Replacing", field("replacing", &Replacing::replacing));
    }
};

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

std::optional<bool> checksums_off(bool checksums) { return checksums ? std::nullopt : std::optional<bool>(false); }

HttpRequest clash_frame(const ApiClient& api, const Ticket& t, std::string_view path, std::string body) {
    HttpRequest r = ticket_request(api, "POST", path);
    set_ticket_header(r, t.s);
    set_json_body(r, std::move(body));
    return r;
}

std::uint32_t first_lane(const Ticket& t) { return t.i.empty() ? 0 : t.i.front(); }

}  // namespace

Result<std::vector<Clash>> check_ticket_clashes(const ApiClient& api, const Ticket& t,
                                                const std::vector<FileEntry>& files, bool checksums) {
    HttpRequest r = clash_frame(api, t, "/api/v1/transfers/ticket/clashes",
                                json::to_json(ClashAsk{checksums_off(checksums), files, first_lane(t)}));
    r.timeout = kCallTimeout;
    Found found = OST_TRY(send_api_call<Found>(api, r));
    return std::move(found.clashes);
}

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
    r.timeout = kCallTimeout;
    HttpResponse answer = OST_TRY(send_api_request(api, r));
    json::Any value = OST_TRY(read_api_answer(api, std::move(answer)));
    auto unreadable = [&](Error e) {
        return std::unexpected(std::move(e).context(api.host_label + " answered in a way this version does not understand"));
    };
    // The array form must hold its one element.
    if (trim_unicode(value.raw).starts_with('[')) {
        auto items = json::from_json<std::vector<json::Any>>(value.raw);
        if (items && items->empty()) return unreadable(Error::msg("invalid length 0, expected struct Answer with 1 element"));
    }
    auto parsed = json::from_json<FileAnswer>(value.raw);
    if (!parsed) return unreadable(std::move(parsed).error());
    return std::move(parsed->file);
}

Result<void> poll_while_moving(const WaitClock& clock, const PollPace& pace, std::uint64_t progress, const PollAsk& ask) {
    auto since = clock.steady();
    for (;;) {
        if (clock.steady() - since >= pace.still_limit) return {};
        clock.sleep(pace.interval);
        const std::optional<std::uint64_t> next = OST_TRY(ask());
        if (!next) return {};
        if (*next != progress) {
            progress = *next;
            since = clock.steady();
        }
    }
}

Result<void> wait_while_reading(const WaitClock& clock, ProgressTicker& ticker, std::string_view text,
                                const ReadingAsk& ask) {
    auto shown = [&](const std::optional<Checking>& reading) -> std::optional<std::uint64_t> {
        if (!reading) return std::nullopt;
        show_status(ticker, text, reading->done, reading->total);
        return reading->done;
    };
    const std::optional<std::uint64_t> first = shown(OST_TRY(ask()));
    if (!first) return {};
    return poll_while_moving(clock, kReadingPace, *first,
                             [&]() -> Result<std::optional<std::uint64_t>> { return shown(OST_TRY(ask())); });
}

Result<std::optional<RemoteFile>> wait_remote_file(const ApiClient& api, const Ticket& t, std::uint64_t size,
                                                   ProgressTicker& ticker) {
    std::optional<RemoteFile> copy;
    OST_TRY(wait_while_reading(*api.clock, ticker, kReadingOne, [&]() -> Result<std::optional<Checking>> {
        copy = OST_TRY(fetch_remote_file(api, t, size, true));
        return copy ? copy->checking : std::nullopt;
    }));
    return copy;
}

Result<std::optional<Clash>> wait_listed_file(const ApiClient& api, const Ticket& t, const FileEntry& file,
                                              ProgressTicker& ticker) {
    std::optional<Clash> listed;
    OST_TRY(wait_while_reading(*api.clock, ticker, kReadingOne, [&]() -> Result<std::optional<Checking>> {
        listed.reset();
        for (Clash& c : OST_TRY(check_ticket_clashes(api, t, {file}, true)))
            if (c.path == file.path) {
                listed = std::move(c);
                break;
            }
        return listed ? listed->checking : std::nullopt;
    }));
    return listed;
}

Result<Placed> fetch_placed(const ApiClient& api, const Ticket& t) {
    HttpRequest r = clash_frame(api, t, "/api/v1/transfers/ticket/placed", "{}");
    r.timeout = kPlacedTimeout;
    return send_api_call<Placed>(api, r);
}

void report_lane_outcome(const ApiClient& api, const Ticket& t, std::string_view outcome, std::uint64_t bytes) {
    if (t.i.empty()) return;
    HttpRequest r = clash_frame(api, t, "/api/v1/transfers/ticket/outcome",
                                json::to_json(LaneOutcome{bytes, t.i.front(), std::string(outcome)}));
    r.timeout = kCallTimeout;
    auto answer = send_api_request(api, r);
    if (answer) (void)read_api_answer(api, std::move(*answer));
}

void report_ticket_placed(const ApiClient& api, const Ticket& t, const NoticeSink& notice) {
    for (int ask = 1; ask <= kPlacedAsks; ++ask) {
        auto placed = fetch_placed(api, t);
        if (!placed) return;
        if (placed->placing) {
            // The last answer ends the report: no wait after it.
            if (ask < kPlacedAsks) api.clock->sleep(kPlacedAskInterval);
            continue;
        }
        for (const auto& r : placed->renamed)
            notice.notice(fmt::format("a different {} reached the server first, so yours was saved as {}",
                                            clean_peer_text(r.path), clean_peer_text(r.saved_as)));
        return;
    }
}

void report_ticket_placed(const Ticket& t, const WaitClock& clock, const NoticeSink& notice) {
    if (auto api = ticket_api_client(t)) {
        api->clock = &clock;
        report_ticket_placed(*api, t, notice);
    }
}

}  // namespace ostrand
