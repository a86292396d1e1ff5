#include "api/ranged_download.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "api/url_text.hpp"
#include "platform/fs.hpp"
#include "platform/term.hpp"
#include "platform/text.hpp"

namespace ostrand {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReadBuffer = 1024 * 1024;
constexpr auto kBusyLimit = std::chrono::seconds(900);
constexpr std::uint64_t kBusyDefaultWait = 10;
const char* const kStayedBusy = "the server stayed busy with other transfers; run the same command again later to carry on";

std::string path_text(const fs::path& p) { return p.string(); }

// Opens (creating when absent) a file beside the target for reading and writing: never through a
// link, and never one that another user owns.
Result<File> open_beside_target(const fs::path& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto f = open_rw_nofollow(path);
        if (!f && f.error().os_errno() == ENOENT) {
            f = create_new_nofollow(path, 0644);
            if (!f && f.error().os_errno() == EEXIST) continue;  // appeared meanwhile
        }
        if (!f) {
            if (f.error().os_errno() == ELOOP) return failf("refusing a linked part file {}", path_text(path));
            return std::unexpected(std::move(f).error());
        }
        auto meta = OST_TRY(file_meta(*f));
        if (!meta.regular || !owned_by_current_user(meta)) return failf("refusing a foreign part file {}", path_text(path));
        return std::move(*f);
    }
    return failf("could not open {}", path_text(path));
}

// "bytes a-b/total" exactly as asked.
bool content_range_is(const HttpResponse& answer, std::uint64_t first, std::uint64_t last, std::uint64_t total) {
    auto value = answer.header("content-range");
    return value && *value == fmt::format("bytes {}-{}/{}", first, last, total);
}

std::string percent_text(std::uint64_t here, std::uint64_t total) {
    double p = total == 0 ? 100.0 : static_cast<double>(here) * 100.0 / static_cast<double>(total);
    return fmt::format("\r    {:5.1f}%  {} of {}   ", p, format_size_decimal(here), format_size_decimal(total));
}

void clear_progress() { write_stderr("\r" + std::string(60, ' ') + "\r"); }

HttpRequest file_request(const PackageLink& link, const PlannedFile& file) {
    return link.request("GET", "/file", "path=" + percent_encode_query_value(file.server_path));
}

// Sends `request` again while the server answers 503, waiting what it asks (10 s when it does
// not say) and giving up once 900 s have passed since `began`.
Result<HttpResponse> send_while_busy(const PackageLink& link, const HttpRequest& request,
                                     std::chrono::steady_clock::time_point began) {
    for (;;) {
        auto sent = link.client->send(request);
        if (!sent) return std::unexpected(explain_tls_failure(link, sent.error()));
        if (sent->status() != 503) return error_body_message(std::move(*sent));
        std::uint64_t wait = retry_after_seconds(*sent).value_or(kBusyDefaultWait);
        if (link.clock->steady() - began > kBusyLimit) return fail(kStayedBusy);
        write_stderr(fmt::format("  the server is busy with other transfers; trying again in {}s\n", wait));
        link.clock->sleep(std::chrono::seconds(wait));
    }
}

struct PartsJob {
    PartsJob(const PackageLink& l, const PlannedFile& f, const fs::path& p, File part_file, File marker_file,
             std::uint64_t marker_size)
        : link(l), file(f), part_path(p), part(std::move(part_file)), marker(std::move(marker_file)),
          marker_end(marker_size) {}

    const PackageLink& link;
    const PlannedFile& file;
    const fs::path& part_path;
    File part;
    std::vector<std::uint64_t> work;
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> here{0};
    std::mutex marker_mutex;
    File marker;
    std::uint64_t marker_end = 0;
    std::mutex error_mutex;
    std::optional<Error> error;
    bool ranges_ignored = false;
    std::atomic<std::size_t> running{0};
    std::mutex done_mutex;
    std::condition_variable done_cv;

    bool failed() {
        std::lock_guard lock(error_mutex);
        return error.has_value() || ranges_ignored;
    }
    void keep_error(Error e, bool ignored = false) {
        std::lock_guard lock(error_mutex);
        if (error || ranges_ignored) return;
        if (ignored) ranges_ignored = true;
        else error = std::move(e);
    }
};

// One part; false when the server ignored the range.
Result<bool> fetch_part(PartsJob& job, std::uint64_t number, std::vector<std::uint8_t>& buf) {
    const PlannedFile& file = job.file;
    std::uint64_t start = number * kPartBytes;
    std::uint64_t length = std::min(file.size - start, kPartBytes);
    auto began = job.link.clock->steady();
    HttpRequest request = file_request(job.link, file);
    request.headers.push_back({"range", fmt::format("bytes={}-{}", start, start + length - 1)});
    auto answer = OST_TRY(send_while_busy(job.link, request, began));
    if (answer.status() != 206) return false;
    // Bytes of another range would land at this part's offset.
    if (!content_range_is(answer, start, start + length - 1, file.size))
        return fail("the server sent another part of the file than was asked for");

    std::uint64_t got = 0;
    for (;;) {
        auto n = answer.read(buf);
        if (!n) return std::unexpected(std::move(n).error().context("the download broke off"));
        if (*n == 0) break;
        if (got + *n > length) return fail("the server sent more than the range asked for");
        auto wrote = pwrite_all(job.part, std::span<const std::uint8_t>(buf.data(), *n), start + got);
        if (!wrote) return std::unexpected(std::move(wrote).error().context("could not write " + path_text(job.part_path)));
        got += *n;
        job.here.fetch_add(*n);
    }
    if (got < length) return fail("the download broke off; run the command again to carry on");
    // The marker must never name a part whose bytes could still be lost.
    OST_TRY_CTX(datasync_file(job.part), "could not write " + path_text(job.part_path));
    std::lock_guard lock(job.marker_mutex);
    std::string line = fmt::format("{}\n", number);
    OST_TRY(pwrite_all(job.marker, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()),
                       job.marker_end));
    job.marker_end += line.size();
    return true;
}

void part_worker(PartsJob& job) {
    std::vector<std::uint8_t> buf(kReadBuffer);
    for (;;) {
        if (job.failed()) break;
        std::size_t i = job.next.fetch_add(1);
        if (i >= job.work.size()) break;
        auto r = fetch_part(job, job.work[i], buf);
        if (!r) {
            job.keep_error(std::move(r).error());
            break;
        }
        if (!*r) {
            job.keep_error(Error::msg("the server does not send part of a file"), true);
            break;
        }
    }
    std::lock_guard lock(job.done_mutex);
    job.running.fetch_sub(1);
    job.done_cv.notify_all();
}

bool digits_only(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

fs::path part_file_of(const fs::path& target) {
    fs::path p = target;
    p += ".ostrand-part";
    return p;
}

fs::path done_marker_of(const fs::path& target) {
    fs::path p = target;
    p += ".ostrand-part.done";
    return p;
}

std::vector<bool> parts_done_from_marker(std::string_view marker, std::uint64_t parts) {
    std::vector<bool> done(parts, false);
    std::size_t start = 0;
    while (start < marker.size()) {
        std::size_t end = marker.find('\n', start);
        if (end == std::string_view::npos) end = marker.size();
        std::string_view line = trim_unicode(marker.substr(start, end - start));
        start = end + 1;
        if (line.starts_with('+')) line.remove_prefix(1);
        if (!digits_only(line)) continue;
        std::uint64_t v = 0;
        bool overflow = false;
        for (char c : line) {
            std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            if (v > (UINT64_MAX - d) / 10) overflow = true;
            v = v * 10 + d;
        }
        if (!overflow && v < parts) done[v] = true;
    }
    return done;
}

Result<void> download_file_parts(const PackageLink& link, const PlannedFile& file, std::uint64_t lanes, bool quiet) {
    std::uint64_t parts = (file.size + kPartBytes - 1) / kPartBytes;
    std::uint64_t workers = lanes != 0 ? std::min(lanes, kMaxPartWorkers) : 8;
    if (workers < 2 || parts < 2) return download_file_range(link, file, quiet);
    workers = std::min(workers, parts);

    fs::path part_path = part_file_of(file.target);
    fs::path marker_path = done_marker_of(file.target);

    std::vector<bool> done(parts, false);
    auto existing = path_meta_nofollow(part_path);
    if (existing && existing->regular && existing->size == file.size) {
        if (auto f = open_read_nofollow(marker_path)) {
            auto meta = file_meta(*f);
            if (meta && meta->regular && owned_by_current_user(*meta))
                if (auto text = read_whole(*f)) done = parts_done_from_marker(*text, parts);
        }
    } else {
        remove_quietly(marker_path);
    }

    auto part = open_beside_target(part_path);
    if (!part) return std::unexpected(std::move(part).error().context("could not write " + path_text(part_path)));
    if (::ftruncate(part->fd(), static_cast<off_t>(file.size)) != 0)
        return fail_os("could not write " + path_text(part_path), errno);
    auto marker = open_beside_target(marker_path);
    if (!marker) return std::unexpected(std::move(marker).error().context("could not write " + path_text(marker_path)));
    auto marker_meta = OST_TRY_CTX(file_meta(*marker), "could not write " + path_text(marker_path));

    PartsJob job(link, file, part_path, std::move(*part), std::move(*marker), marker_meta.size);
    std::uint64_t here = 0;
    for (std::uint64_t k = 0; k < parts; ++k) {
        if (done[k]) here += std::min(file.size - k * kPartBytes, kPartBytes);
        else job.work.push_back(k);
    }
    job.here = here;

    bool progress = !quiet && stderr_is_terminal();
    std::vector<std::thread> threads;
    job.running = static_cast<std::size_t>(std::min<std::uint64_t>(workers, std::max<std::size_t>(job.work.size(), 1)));
    std::size_t started = job.running;
    for (std::size_t w = 0; w < started; ++w) threads.emplace_back(part_worker, std::ref(job));
    {
        std::unique_lock lock(job.done_mutex);
        while (job.running.load() > 0) {
            job.done_cv.wait_for(lock, 250ms);
            if (progress && job.running.load() > 0) write_stderr(percent_text(job.here.load(), file.size));
        }
    }
    for (auto& t : threads) t.join();
    if (progress) clear_progress();
    job.marker.reset();

    if (job.ranges_ignored) {
        job.part.reset();
        remove_quietly(part_path);
        remove_quietly(marker_path);
        return download_file_range(link, file, quiet);
    }
    if (job.error) return std::unexpected(std::move(*job.error));

    job.part.reset();
    if (auto r = rename_over(part_path, file.target); !r)
        return std::unexpected(std::move(r).error().context("could not move " + path_text(part_path) + " into place"));
    remove_quietly(marker_path);
    return {};
}

Result<void> download_file_range(const PackageLink& link, const PlannedFile& file, bool quiet) {
    fs::path part_path = part_file_of(file.target);
    fs::path marker_path = done_marker_of(file.target);
    auto began = link.clock->steady();

    // A part file of a parallel run holds its parts anywhere in it: only its marker could tell
    // which, so a single stream starts such a file afresh.
    bool marker_there = static_cast<bool>(path_meta_nofollow(marker_path));
    std::uint64_t have = 0;
    auto existing = path_meta_nofollow(part_path);
    if (!marker_there && existing && existing->regular && existing->size < file.size) have = existing->size;

    HttpRequest request = file_request(link, file);
    if (have > 0) request.headers.push_back({"range", fmt::format("bytes={}-", have)});
    auto answer = OST_TRY(send_while_busy(link, request, began));

    auto part = open_beside_target(part_path);
    if (!part) return std::unexpected(std::move(part).error().context("could not write " + path_text(part_path)));
    std::uint64_t here = 0;
    if (answer.status() == 206 && have > 0) {
        if (!content_range_is(answer, have, file.size - 1, file.size))
            return fail("the server sent another part of the file than was asked for");
        here = have;
    }
    if (::ftruncate(part->fd(), static_cast<off_t>(here)) != 0)
        return fail_os("could not write " + path_text(part_path), errno);
    remove_quietly(marker_path);

    bool progress = !quiet && stderr_is_terminal();
    bool shown = false;
    auto last_line = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> buf(kReadBuffer);
    for (;;) {
        auto n = answer.read(buf);
        if (!n) return std::unexpected(std::move(n).error().context("the download broke off"));
        if (*n == 0) break;
        if (here + *n > file.size) {
            // What came is not the file the package names: nothing of it is kept.
            part->reset();
            remove_quietly(part_path);
            return fail("the server sent more than the file holds");
        }
        auto wrote = pwrite_all(*part, std::span<const std::uint8_t>(buf.data(), *n), here);
        if (!wrote) return std::unexpected(std::move(wrote).error().context("could not write " + path_text(part_path)));
        here += *n;
        auto now = std::chrono::steady_clock::now();
        if (progress && now - last_line > 250ms) {
            write_stderr(percent_text(here, file.size));
            shown = true;
            last_line = now;
        }
    }
    if (shown) clear_progress();
    if (here != file.size)
        return failf("{} of {} arrived; run the command again to carry on", format_size_decimal(here),
                     format_size_decimal(file.size));
    part->reset();
    if (auto r = rename_over(part_path, file.target); !r)
        return std::unexpected(std::move(r).error().context("could not move " + path_text(part_path) + " into place"));
    return {};
}

}  // namespace ostrand
