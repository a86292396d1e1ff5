#include "server_transfer/roads/ticket_upload.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "api/answers.hpp"
#include "api/piece_calls.hpp"
#include "api/url_text.hpp"
#include "pieces/ranged_send.hpp"
#include "platform/file_stamp.hpp"
#include "platform/fs.hpp"
#include "platform/time_units.hpp"
#include "proto/hex.hpp"
#include "server_transfer/clashes/local_digests.hpp"
#include "server_wait/work_wait.hpp"

namespace ostrand {

namespace {

constexpr std::uint64_t kMaxUploadParts = 1ull << 24;

std::string cannot_read(const std::filesystem::path& p) { return fmt::format("cannot read {}", p.string()); }

Result<UploadView> create_upload(const ApiClient& api, const Ticket& t, const UploadEntry& entry, const FileStamp& meta) {
    std::optional<std::string> path;
    if (!entry.name.empty()) path = entry.name;
    const HttpRequest r = upload_create_request(
        api, t, upload_fingerprint(meta.size, meta.mtime_sec, static_cast<std::uint32_t>(meta.mtime_nsec)),
        std::move(path), meta.size);
    // A server that holds the file for another upload (409) is asked again every 5 s, or when its
    // Retry-After says, while at most 119 s have passed; a busy one as every call is.
    static constexpr BusyStatus kHeld[] = {{409, std::chrono::seconds(5), 119}};
    HttpResponse answer = OST_TRY(send_api_request(api, r, {.statuses = kHeld}));
    std::optional<Result<UploadView>> view = read_api_record<UploadView>(api, std::move(answer));
    if (!*view) return std::move(*view);
    // Parts of no bytes would never end the file, and a part size that cuts the file into more
    // parts than memory can list is no answer either.
    const std::uint64_t parts = (*view)->part_bytes ? meta.size / (*view)->part_bytes : 0;
    if ((*view)->part_bytes == 0 || parts > kMaxUploadParts)
        return std::unexpected(Error::msg(fmt::format("partBytes {} for a file of {} bytes", (*view)->part_bytes, meta.size))
                                   .context(api.host_label + " answered in a way this version does not understand"));
    return std::move(*view);
}

// The upload's parts as a ranged send hands them over: each with its checksum, read from the file
// as it was when the upload began (a part read from it otherwise is no part of it), counted once
// the server took it.
class PartTarget final : public RangeTarget {
public:
    PartTarget(const ApiClient& api, const Ticket& t, const UploadEntry& entry, std::string id_segment, FileStamp stamp,
               std::atomic<std::uint64_t>& counter, const HttpsProgress& progress)
        : api_(api), t_(t), entry_(entry), id_segment_(std::move(id_segment)), stamp_(stamp), counter_(counter),
          progress_(progress), words_{cannot_read(entry.local)} {}

    Result<HttpRequest> request(const SendRange& job, const File& file) const override {
        // Hashed first, then streamed from the file: the part is read twice, and the check after
        // its send covers both reads.
        auto digest = range_digest(file, job.start, job.end);
        if (!digest) {
            OST_TRY(check_unchanged(file, stamp_, entry_.local));
            return std::unexpected(std::move(digest).error().context(words_.cannot_read, Retry::Local));
        }
        return upload_part_request(api_, t_, id_segment_, job.n, hex_encode(*digest));
    }
    Result<HttpResponse> send(const HttpRequest& request) const override { return send_api_once(api_, request); }
    BusyRules busy() const override { return {}; }
    Result<void> check_file(const File& file) const override { return check_unchanged(file, stamp_, entry_.local); }
    Result<void> judge(HttpResponse answer, const SendRange& job) const override {
        OST_TRY(read_api_answer(api_, std::move(answer)));
        const std::uint64_t length = job.end - job.start;
        sent_ += length;
        const std::uint64_t now = counter_.fetch_add(length) + length;
        if (progress_) progress_(now);
        return {};
    }
    const RangeSendWords& words() const override { return words_; }

    std::uint64_t sent() const { return sent_.load(); }

private:
    const ApiClient& api_;
    const Ticket& t_;
    const UploadEntry& entry_;
    const std::string id_segment_;
    const FileStamp stamp_;
    std::atomic<std::uint64_t>& counter_;
    const HttpsProgress& progress_;
    const RangeSendWords words_;
    mutable std::atomic<std::uint64_t> sent_{0};
};

}  // namespace

std::string upload_fingerprint(std::uint64_t length, std::int64_t mtime_sec, std::uint32_t mtime_nsec) {
    const std::uint64_t ns =
        mtime_sec < 0 ? 0 : static_cast<std::uint64_t>(mtime_sec) * to_ns(kSec) + mtime_nsec;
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
                                        std::atomic<std::uint64_t>& counter, const HttpsProgress& progress,
                                        RatePacer* pacer) {
    const FileStamp meta = OST_TRY_CTX(path_stamp(entry.local), cannot_read(entry.local), Retry::Local);
    UploadView view = OST_TRY(create_upload(api, t, entry, meta));
    const std::string id_segment = OST_TRY(upload_id_segment(api, view.id));
    PartTarget target(api, t, entry, id_segment, meta, counter, progress);
    {
        const std::uint64_t now = counter.fetch_add(view.received) + view.received;
        if (progress) progress(now);
    }
    std::deque<SendRange> queue;
    for (std::uint64_t n : missing_parts(meta.size, view.part_bytes, view.parts)) {
        const std::uint64_t start = n * view.part_bytes;
        queue.push_back({n, start, start + std::min(meta.size - start, view.part_bytes)});
    }
    const std::uint64_t workers =
        std::max<std::uint64_t>(std::min(std::max<std::uint64_t>(view.max_in_flight, 1), connections), 1);
    RangeSendWorld world{.clock = api.clock,
                         .notice = api.notice,
                         .ended = [stop] { return stop && stop->load(); },
                         .tries = api.tries,
                         .pacer = pacer};
    OST_TRY(ranged_send(target, entry.local, queue, workers, world));
    if (!queue.empty()) return UploadOutcome{false, target.sent()};
    auto checksum = hash_file_blake3(entry.local, {});
    if (!checksum) return fail(cannot_read(entry.local), Retry::Local);
    // The checksum is of the file as it is now; the parts are of the file as it was.
    auto after = path_stamp(entry.local);
    if (!after || *after != meta) return std::unexpected(changed_while_sent(entry.local));
    HttpResponse answer =
        OST_TRY(send_api_request(api, upload_finish_request(api, t, id_segment, std::move(*checksum))));
    OST_TRY(read_api_answer(api, std::move(answer)));
    return UploadOutcome{true, target.sent()};
}

}  // namespace ostrand
