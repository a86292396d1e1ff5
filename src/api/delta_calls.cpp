#include "api/delta_calls.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/decimal.hpp"
#include "proto/json_words.hpp"
#include "server_wait/work_wait.hpp"

namespace ostrand {

namespace {

// A server reading its copy for a block list is asked again once a second, as the clash compare
// asks; one whose reading stands still for 30 s is taken for stuck and no delta is tried.
constexpr auto kManifestAskInterval = std::chrono::seconds(1);
constexpr auto kManifestStillLimit = std::chrono::seconds(30);
// A seed is asked again every half second while the server compares its copy or copies what
// matches; one whose progress stands still for 30 s fails, and the whole file is sent.
constexpr auto kSeedAskInterval = std::chrono::milliseconds(500);
constexpr auto kSeedStillLimit = std::chrono::seconds(30);

struct Reading {
    Checking checking;
    static auto json_members() {
        using namespace json;
        return record<Reading>("Reading", field("checking", &Reading::checking));
    }
};

struct SeedAnswer {
    std::optional<std::uint64_t> reused;
    std::string step;
    Checking checking;
    static auto json_members() {
        using namespace json;
        return record<SeedAnswer>("Answer", field("reused", &SeedAnswer::reused, std::nullopt),
                                  field("step", &SeedAnswer::step, std::string()),
                                  field("checking", &SeedAnswer::checking, Checking{}));
    }
};

struct ManifestAsk {
    std::uint32_t lane = 0;
    static auto json_members() {
        using namespace json;
        return record<ManifestAsk>("ManifestAsk", field("lane", &ManifestAsk::lane));
    }
};

struct SingleAsk {
    std::uint32_t lane = 0;
    std::string path;
    static auto json_members() {
        using namespace json;
        return record<SingleAsk>("SingleAsk", field("lane", &SingleAsk::lane), field("path", &SingleAsk::path));
    }
};

Error not_understood(const ApiClient& api, Error cause) {
    return std::move(cause).context(api.host_label + " answered in a way this version does not understand");
}

// An optional sign and at least one digit, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> signed_decimal(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    auto v = parse_decimal(s);
    if (!v || *v > limit) return std::nullopt;
    if (neg) return *v == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(*v);
    return static_cast<std::int64_t>(*v);
}

std::uint32_t le32(const std::uint8_t* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24; }
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t{le32(p)} | std::uint64_t{le32(p + 4)} << 32; }

// The chunk list in the answer's body, read no further than its own header (and `max_size`) allow.
Result<ChunkList> read_manifest_body(HttpResponse& a, std::uint64_t max_size) {
    std::array<std::uint8_t, kChunkListHeader> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        std::size_t n = OST_TRY(a.read(std::span(head).subspan(got)));
        if (n == 0) return parse_chunk_list(std::span(head.data(), got));
        got += n;
    }
    const std::uint64_t size = le64(&head[4]);
    const std::uint32_t chunk = le32(&head[12]);
    const std::uint64_t n = le32(&head[16]);
    if (std::memcmp(head.data(), "OSD1", 4) != 0 || !valid_chunk_size(chunk)) return parse_chunk_list(head);
    // Every chunk but the last holds more than a quarter of the chunk size.
    if (size > max_size || n > size / (chunk / 4) + 1) return fail("the chunk list is cut short or too long");
    std::vector<std::uint8_t> bytes(head.begin(), head.end());
    std::size_t want = static_cast<std::size_t>(n) * kChunkListEntry;
    std::array<std::uint8_t, 64 * 1024> buf{};
    while (want > 0) {
        std::size_t n_read = OST_TRY(a.read(std::span(buf.data(), std::min(buf.size(), want))));
        if (n_read == 0) break;
        bytes.insert(bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n_read));
        want -= n_read;
    }
    std::uint8_t extra = 0;
    if (want == 0 && OST_TRY(a.read(std::span(&extra, 1))) != 0) return fail("the chunk list is cut short or too long");
    return parse_chunk_list(bytes);
}

}  // namespace

Result<ManifestOutcome> fetch_manifest(const ApiClient& api, const Ticket& t, std::uint64_t max_size) {
    if (t.lane_ids.empty()) return fail("the ticket names no lane");
    HttpRequest r = ticket_request(api, "POST", "/api/v1/transfers/ticket/manifest");
    set_ticket_header(r, t.token);
    set_json_body(r, json::to_json(ManifestAsk{t.lane_ids.front()}));
    r.timeout = kTicketCallTimeout;
    HttpResponse a = OST_TRY(send_api_request(api, r));
    if (a.status() == 200) {
        auto header = a.header("x-ostrand-mtime");
        auto mtime = header ? signed_decimal(*header) : std::nullopt;
        if (!mtime) return fail("the server did not say when its file was changed");
        auto chunks = read_manifest_body(a, max_size);
        if (!chunks) return std::unexpected(std::move(chunks).error());
        return ManifestOutcome(ManifestReady{std::move(*chunks), *mtime});
    }
    if (a.status() == 202) {
        auto body = a.read_all(64 * 1024);
        if (!body) return std::unexpected(not_understood(api, std::move(body).error()));
        auto reading = json::from_answer<Reading>(*body);
        if (!reading) return std::unexpected(not_understood(api, std::move(reading).error()));
        return ManifestOutcome(ManifestReading{reading->checking});
    }
    if (a.status() == 204) return ManifestOutcome(ManifestAbsent{});
    OST_TRY(read_api_answer(api, std::move(a)));
    return ManifestOutcome(ManifestAbsent{});
}

void warm_up_manifest(const ApiClient& api, const Ticket& t, std::uint64_t local_size) {
    (void)fetch_manifest(api, t, local_size);
}

std::uint64_t manifest_size_limit(std::uint64_t local_size) {
    return local_size > UINT64_MAX / 2 ? UINT64_MAX : 2 * local_size;
}

Result<ManifestOutcome> wait_for_manifest(const ApiClient& api, const Ticket& t, std::uint64_t local_size,
                                          const CheckingShown& reading, std::chrono::nanoseconds max_wait) {
    std::optional<ManifestOutcome> got;
    // The manifest in hand, or nothing while the server still reads its copy.
    auto ask = [&]() -> Result<std::optional<std::uint64_t>> {
        got = OST_TRY(fetch_manifest(api, t, manifest_size_limit(local_size)));
        const auto* still = std::get_if<ManifestReading>(&*got);
        if (!still) return std::nullopt;
        if (reading) reading(still->checking);
        return still->checking.done;
    };
    const std::optional<std::uint64_t> first = OST_TRY(ask());
    if (!first) return std::move(*got);
    const MovingPace pace{.every = kManifestAskInterval, .still_limit = kManifestStillLimit, .limit = max_wait};
    if (OST_TRY(wait_while_moving<std::uint64_t>(*api.clock, pace, *first, ask)) == MovingEnd::Done)
        return std::move(*got);
    return ManifestOutcome(ManifestAbsent{});
}

std::string seed_url(const ApiClient& api, const Ticket& t, std::int64_t mtime) {
    return fmt::format("{}/api/v1/transfers/ticket/seed?lane={}&mtime={}&progress=1", api.base,
                       t.lane_ids.empty() ? 0 : t.lane_ids.front(), mtime);
}

Result<SeedOutcome> post_seed(const ApiClient& api, const Ticket& t, const std::string& url, std::string body) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    set_ticket_header(r, t.token);
    r.headers.push_back({"content-type", "application/octet-stream"});
    r.body = std::move(body);
    r.timeout = std::chrono::seconds(3600);
    HttpResponse a = OST_TRY(send_api_request(api, r));
    if (a.status() < 200 || a.status() > 299) {
        OST_TRY(read_api_answer(api, std::move(a)));
        return fail("unreachable");
    }
    auto text = a.read_all(64 * 1024);
    if (!text) return std::unexpected(not_understood(api, std::move(text).error()));
    auto answer = json::from_answer<SeedAnswer>(*text);
    if (!answer) return std::unexpected(not_understood(api, std::move(answer).error()));
    if (answer->reused) return SeedOutcome(SeedFinished{*answer->reused});
    return SeedOutcome(SeedPending{std::move(answer->step), answer->checking});
}

Result<std::uint64_t> seed_upload(const ApiClient& api, const Ticket& t, const ChunkList& chunks, std::int64_t mtime,
                                  const SeedShown& shown, std::chrono::nanoseconds max_wait) {
    if (t.lane_ids.empty()) return fail("the ticket names no lane");
    const std::string url = seed_url(api, t, mtime);
    std::vector<std::uint8_t> wire = encode_chunk_list(chunks);
    std::string body(wire.begin(), wire.end());
    std::uint64_t reused = 0;
    // Where the server's comparison stands: its step and how far it is; nothing once it is done.
    using Mark = std::pair<std::string, std::uint64_t>;
    auto ask = [&]() -> Result<std::optional<Mark>> {
        SeedOutcome out = OST_TRY(post_seed(api, t, url, std::move(body)));
        body.clear();
        if (auto* done = std::get_if<SeedFinished>(&out)) {
            reused = done->reused;
            return std::nullopt;
        }
        const auto& pending = std::get<SeedPending>(out);
        if (shown) shown(pending);
        return Mark{pending.step, pending.checking.done};
    };
    std::optional<Mark> first = OST_TRY(ask());
    if (!first) return reused;
    const MovingPace pace{.every = kSeedAskInterval, .still_limit = kSeedStillLimit, .limit = max_wait};
    switch (OST_TRY(wait_while_moving<Mark>(*api.clock, pace, std::move(*first), ask))) {
    case MovingEnd::Done: return reused;
    case MovingEnd::Still: return fail("the server made no progress comparing its copy for 30 s");
    case MovingEnd::TooLong: break;
    }
    return fail("the server took too long to compare its copy");
}

Result<Issued> request_single_ticket(const ApiClient& api, const Ticket& t, std::string_view path) {
    HttpRequest r = ticket_post(api, t, "/api/v1/transfers/ticket/single",
                                json::to_json(SingleAsk{first_lane(t), std::string(path)}));
    r.timeout = kTicketCallTimeout;
    return send_api_call<Issued>(api, r);
}

}  // namespace ostrand
