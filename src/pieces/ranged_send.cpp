#include "pieces/ranged_send.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <blake3.h>
#include <fmt/format.h>

#include "pieces/work_pool.hpp"

namespace ostrand {

namespace {

// The checksum's buffer: large enough that the disk, not the loop, sets the pace, small enough for
// one per connection.
constexpr std::size_t kDigestBuffer = 1024 * 1024;

// Bytes [at, at + buf.size()) of `file`, every one of them: a file that ends first fails with where
// it ended.
Result<void> read_range(const File& file, std::span<std::uint8_t> buf, std::uint64_t at) {
    const std::size_t got = OST_TRY(pread_full(file, buf, at));
    if (got < buf.size()) return failf("read failed at byte {}: the file ends there, before its piece does", at + got);
    return {};
}

Result<void> send_job(const RangeTarget& target, const std::filesystem::path& path, const SendRange& job,
                      const RangeSendWorld& world) {
    if (!target.wanted(job)) return {};
    const std::string& cannot_read = target.words().cannot_read;
    auto file = std::make_shared<const File>(OST_TRY_CTX(open_read(path), cannot_read, Retry::Local));
    HttpRequest request = OST_TRY(target.request(job, *file));
    auto failure = std::make_shared<std::optional<Error>>();
    request.body_stream = file_range_body(file, job.start, job.end, failure);
    if (RatePacer* pacer = world.pacer; pacer && pacer->paces())
        request.body_stream->read = [pacer, stop = world.cancel, read = std::move(request.body_stream->read)](
                                        std::uint64_t at, std::span<std::uint8_t> out) -> Result<std::size_t> {
            const std::size_t got = OST_TRY(read(at, out.first(std::min(out.size(), pacer->step()))));
            pacer->take(got, stop);
            return got;
        };
    request.cancel = world.cancel;
    auto answer = send_while_busy(target.busy(), BusyWorld{*world.clock, world.notice, world.tries, world.cancel},
                                  [&] { return target.send(request); });
    OST_TRY(target.check_file(*file));
    // A body the file could not give whole says why the request failed better than the request.
    if (*failure) return std::unexpected(std::move(**failure).context(cannot_read, Retry::Local));
    return target.judge(OST_TRY(std::move(answer)), job);
}

}  // namespace

Result<void> ranged_send(const RangeTarget& target, const std::filesystem::path& path, std::deque<SendRange>& queue,
                         std::size_t workers, const RangeSendWorld& world) {
    auto ended = [&world] { return world.ended && world.ended(); };
    if (!world.failed)
        return run_workers(
            workers, queue, [&](const SendRange& job) { return send_job(target, path, job, world); }, ended, world.watch);
    return run_workers(
        workers, queue,
        [&](const SendRange& job) -> Result<void> {
            if (auto sent = send_job(target, path, job, world); !sent) world.failed(std::move(sent).error());
            return {};
        },
        ended, world.watch);
}

std::shared_ptr<BodyStream> file_range_body(std::shared_ptr<const File> file, std::uint64_t start, std::uint64_t end,
                                            std::shared_ptr<std::optional<Error>> failure) {
    auto body = std::make_shared<BodyStream>();
    body->size = end - start;
    body->read = [file = std::move(file), start, end, failure = std::move(failure)](
                     std::uint64_t at, std::span<std::uint8_t> out) -> Result<std::size_t> {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end - start - at));
        if (auto read = read_range(*file, out.first(take), start + at); !read) {
            if (!*failure) *failure = read.error();
            return std::unexpected(std::move(read).error());
        }
        return take;
    };
    return body;
}

Result<Blake3Digest> range_digest(const File& file, std::uint64_t start, std::uint64_t end) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::clamp<std::uint64_t>(end - start, 1, kDigestBuffer)));
    blake3_hasher h;
    blake3_hasher_init(&h);
    for (std::uint64_t at = start; at < end;) {
        const auto take = std::span(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - at)));
        OST_TRY(read_range(file, take, at));
        blake3_hasher_update(&h, take.data(), take.size());
        at += take.size();
    }
    Blake3Digest digest{};
    blake3_hasher_finalize(&h, digest.data(), digest.size());
    return digest;
}

}  // namespace ostrand
