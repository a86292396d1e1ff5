#include "server_copy/ticket_upload.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <optional>

#include <blake3.h>
#include <fmt/format.h>

#include "api/answers.hpp"
#include "api/delta_calls.hpp"
#include "api/ticket_calls.hpp"
#include "api/url_text.hpp"
#include "pieces/work_pool.hpp"
#include "platform/file_stamp.hpp"
#include "platform/fs.hpp"
#include "proto/hex.hpp"

namespace ostrand {

namespace {

constexpr std::size_t kPartBuffer = 1024 * 1024;
constexpr auto kPartTimeout = std::chrono::seconds(1800);
constexpr auto kCreateTimeout = std::chrono::seconds(60);
constexpr std::uint64_t kMaxUploadParts = 1ull << 24;

// The bodies of the create and finish calls; a single-file ticket's upload names no path.
struct UploadAsk {
    std::string fingerprint;
    std::optional<std::string> path;
    std::uint64_t size = 0;
    static auto json_members() {
        using namespace json;
        return record<UploadAsk>("UploadAsk", field("fingerprint", &UploadAsk::fingerprint),
                                 field("path", &UploadAsk::path).omit_empty(), field("size", &UploadAsk::size));
    }
};

struct UploadFinish {
    std::string checksum;
    static auto json_members() {
        using namespace json;
        return record<UploadFinish>("UploadFinish", field("checksum", &UploadFinish::checksum));
    }
};

std::string cannot_read(const std::filesystem::path& p) { return fmt::format("cannot read {}", p.string()); }

Result<UploadView> create_upload(const ApiClient& api, const Ticket& t, const UploadEntry& entry, const FileStamp& meta) {
    UploadAsk ask{upload_fingerprint(meta.size, meta.mtime_sec, static_cast<std::uint32_t>(meta.mtime_nsec)),
                  std::nullopt, meta.size};
    if (!entry.name.empty()) ask.path = entry.name;
    HttpRequest r = ticket_request(api, "POST", "/api/v1/transfers/ticket/uploads");
    set_ticket_header(r, t.s);
    set_json_body(r, json::to_json(ask));
    r.timeout = kCreateTimeout;
    const auto began = api.clock->steady();
    for (;;) {
        auto view = send_api_call<UploadView>(api, r);
        if (view) {
            // Parts of no bytes would never end the file, and a part size that cuts the file into
            // more parts than memory can list is no answer either.
            const std::uint64_t parts = view->part_bytes ? meta.size / view->part_bytes : 0;
            if (view->part_bytes == 0 || parts > kMaxUploadParts)
                return std::unexpected(Error::msg(fmt::format("partBytes {} for a file of {} bytes", view->part_bytes, meta.size))
                                           .context(api.host_label + " answered in a way this version does not understand"));
            return view;
        }
        const Refusal* refused = find_refusal(view.error());
        if (!refused || (refused->status != 409 && refused->status != 503)) return view;
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(api.clock->steady() - began).count();
        if (refused->status == 409 ? waited >= 120 : waited >= 900) return view;
        api.clock->sleep(std::chrono::seconds(refused->status == 409 ? 5 : 10));
    }
}

struct PartShared {
    const ApiClient& api;
    const Ticket& t;
    const UploadEntry& entry;
    std::string id_segment;
    std::uint64_t part_bytes = 0;
    std::uint64_t size = 0;
    FileStamp stamp;  // the file as the upload began; a part read from it otherwise is no part of it
    std::atomic<std::uint64_t>& counter;
    const HttpsProgress& progress;
    std::atomic<std::uint64_t> sent{0};
};

// Reads exactly buf.size() bytes at `offset`; a file that ends early fails.
Result<void> read_exact(const File& f, std::span<std::uint8_t> buf, std::uint64_t offset) {
    auto got = OST_TRY(pread_full(f, buf, offset));
    if (got != buf.size()) return fail("failed to fill whole buffer");
    return {};
}

Result<void> put_upload_part(PartShared& s, std::uint64_t n) {
    const std::uint64_t start = n * s.part_bytes;
    const std::uint64_t length = std::min(s.size - start, s.part_bytes);
    File file = OST_TRY_CTX(open_read(s.entry.local), cannot_read(s.entry.local), Retry::Local);
    // Hashed first through one fixed buffer, then streamed from the file: the server's part size
    // never decides how much memory a part takes.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(length, 1), kPartBuffer)));
    blake3_hasher h;
    blake3_hasher_init(&h);
    for (std::uint64_t off = 0; off < length;) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - off));
        auto got = read_exact(file, std::span(buf.data(), take), start + off);
        if (!got) {
            OST_TRY(check_unchanged(file, s.stamp, s.entry.local));
            return fail(std::move(got).error().context(cannot_read(s.entry.local), Retry::Local));
        }
        blake3_hasher_update(&h, buf.data(), take);
        off += take;
    }
    std::array<std::uint8_t, 32> digest{};
    blake3_hasher_finalize(&h, digest.data(), digest.size());

    HttpRequest r = ticket_request(s.api, "PUT",
                                   fmt::format("/api/v1/transfers/ticket/uploads/{}/part/{}?checksum={}", s.id_segment, n,
                                               hex_encode(digest)));
    set_ticket_header(r, s.t.s);
    r.timeout = kPartTimeout;
    auto stream = std::make_shared<BodyStream>();
    stream->size = length;
    auto shared_file = std::make_shared<File>(std::move(file));
    auto at = std::make_shared<std::uint64_t>(start);
    const std::uint64_t end = start + length;
    stream->read = [shared_file, at, end](std::span<std::uint8_t> out) -> Result<std::size_t> {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end - *at));
        OST_TRY(read_exact(*shared_file, out.first(take), *at));
        *at += take;
        return take;
    };
    r.body_stream = stream;
    auto answer = send_api_request(s.api, r);
    // Looked at after the body went, whatever the server made of it: the part was read twice.
    OST_TRY(check_unchanged(*shared_file, s.stamp, s.entry.local));
    if (!answer) return std::unexpected(std::move(answer).error());
    OST_TRY(read_api_answer(s.api, std::move(*answer)));
    s.sent += length;
    const std::uint64_t now = s.counter.fetch_add(length) + length;
    if (s.progress) s.progress(now);
    return {};
}

}  // namespace

std::string upload_fingerprint(std::uint64_t length, std::int64_t mtime_sec, std::uint32_t mtime_nsec) {
    const std::uint64_t ns =
        mtime_sec < 0 ? 0 : static_cast<std::uint64_t>(mtime_sec) * 1'000'000'000ull + mtime_nsec;
    return fmt::format("{}-{}", length, ns);
}

std::vector<std::uint64_t> missing_parts(std::uint64_t size, std::uint64_t part_bytes, const std::vector<PartView>& parts) {
    const std::uint64_t pb = std::max<std::uint64_t>(part_bytes, 1);
    const std::uint64_t count = size / pb + (size % pb ? 1 : 0);
    std::vector<bool> have(static_cast<std::size_t>(count), false);
    std::vector<std::uint64_t> out;
    for (const auto& p : parts)
        if (p.received && p.index < count) have[p.index] = true;
    for (std::uint64_t i = 0; i < count; ++i)
        if (!have[i]) out.push_back(i);
    return out;
}

Result<std::string> upload_id_segment(const ApiClient& api, std::string_view id) {
    if (id.empty() || id == "." || id == "..")
        return std::unexpected(Error::msg(fmt::format("the upload id \"{}\" cannot name a place", id))
                                   .context(api.host_label + " answered in a way this version does not understand"));
    return percent_encode_query_value(id);
}

Result<UploadOutcome> upload_file_parts(const ApiClient& api, const Ticket& t, const UploadEntry& entry,
                                        std::uint64_t connections, const std::atomic<bool>* stop,
                                        std::atomic<std::uint64_t>& counter, const HttpsProgress& progress) {
    const FileStamp meta = OST_TRY_CTX(path_stamp(entry.local), cannot_read(entry.local), Retry::Local);
    UploadView view = OST_TRY(create_upload(api, t, entry, meta));
    PartShared s{api, t, entry, OST_TRY(upload_id_segment(api, view.id)), view.part_bytes, meta.size, meta, counter,
                 progress};
    {
        const std::uint64_t now = counter.fetch_add(view.received) + view.received;
        if (progress) progress(now);
    }
    const auto missing = missing_parts(meta.size, view.part_bytes, view.parts);
    std::deque<std::uint64_t> queue(missing.begin(), missing.end());
    const std::uint64_t workers =
        std::max<std::uint64_t>(std::min(std::max<std::uint64_t>(view.max_in_flight, 1), connections), 1);
    OST_TRY(run_workers(
        workers, queue, [&s](std::uint64_t n) { return put_upload_part(s, n); },
        [stop] { return stop && stop->load(); }));
    if (!queue.empty()) return UploadOutcome{false, s.sent.load()};
    auto checksum = hash_file_blake3(entry.local, {});
    if (!checksum) return fail(cannot_read(entry.local), Retry::Local);
    // The checksum is of the file as it is now; the parts are of the file as it was.
    auto after = path_stamp(entry.local);
    if (!after || *after != meta) return std::unexpected(changed_while_sent(entry.local));
    HttpRequest r = ticket_request(api, "POST", fmt::format("/api/v1/transfers/ticket/uploads/{}/finish", s.id_segment));
    set_ticket_header(r, t.s);
    set_json_body(r, json::to_json(UploadFinish{std::move(*checksum)}));
    r.timeout = kPartTimeout;
    HttpResponse answer = OST_TRY(send_api_request(api, r));
    OST_TRY(read_api_answer(api, std::move(answer)));
    return UploadOutcome{true, s.sent.load()};
}

}  // namespace ostrand
