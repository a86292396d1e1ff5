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
#include "engine/data/treehash.hpp"
#include "engine/data/part_file.hpp"
#include "platform/decimal.hpp"
#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "platform/term.hpp"
#include "platform/text.hpp"
#include "proto/hex.hpp"

namespace ostrand {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReadBuffer = 1024 * 1024;
constexpr auto kBusyLimit = std::chrono::seconds(900);
constexpr std::uint64_t kBusyDefaultWait = 10;
const char* const kStayedBusy = "the server stayed busy with other transfers; run the same command again later to carry on";

std::string path_text(const fs::path& p) { return p.string(); }

// The folder of a package file's target, its part file and its marker, walked again for every use
// so that a link planted while the download runs is met, not gone round.
Result<File> target_folder(const PlannedFile& file, bool create) {
    const fs::path target_dir = file.target.parent_path().empty() ? fs::path(".") : file.target.parent_path();
    auto dir = [&]() -> Result<File> {
        if (!file.root.empty()) return open_folder_below(file.root, file.target, create);
        if (create) {
            std::error_code ec;
            fs::create_directories(target_dir, ec);
            if (ec) return std::unexpected(Error::os(ec.value()));
        }
        return open_dir(target_dir);
    }();
    if (!dir) return std::unexpected(std::move(dir).error().context((create ? "could not make " : "could not open ") + path_text(target_dir)));
    return dir;
}

std::string leaf(const fs::path& p) { return p.filename().string(); }

// Opens (creating when absent) file `name` of `dir` for reading and writing: never through a link,
// and never one that another user owns.
Result<File> open_beside_target(const File& dir, const fs::path& path) {
    const std::string name = leaf(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto f = open_rw_at(dir, name);
        if (!f && f.error().os_errno() == ENOENT) {
            f = create_new_at(dir, name, 0644);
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

constexpr std::string_view kFileLine = "file ";
constexpr std::string_view kValidatorLine = "validator ";
constexpr std::string_view kStreamLine = "stream";
constexpr std::size_t kValidatorMax = 256;
const char* const kMismatch = "what arrived does not match the server's BLAKE3 checksum and was dropped; run the command again";
const char* const kChanged = "the file changed on the server while it was being fetched; run the command again";

// The version of the file an answer comes from, as If-Range takes it: a strong ETag, else
// Last-Modified; "" when the server gives neither in a form a marker line can hold.
std::string validator_of(const HttpResponse& answer) {
    auto usable = [](const std::optional<std::string>& v) {
        std::string_view t = v ? trim_ascii(*v) : std::string_view();
        return t.size() <= kValidatorMax && valid_header_value(t) ? std::string(t) : std::string();
    };
    std::string etag = usable(answer.header("etag"));
    if (!etag.empty() && !etag.starts_with("W/")) return etag;
    return usable(answer.header("last-modified"));
}

Result<void> write_text_at(const File& f, std::string_view text, std::uint64_t at) {
    return pwrite_all(f, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), at);
}

// The marker's own lines, before any part number.
std::string marker_head(const std::string& identity, const std::optional<std::string>& validator) {
    std::string head = std::string(kFileLine) + identity + "\n";
    if (validator && !validator->empty()) head += std::string(kValidatorLine) + *validator + "\n";
    return head;
}

// The whole file checked against the package record's checksum, when it carries one that reads as
// a BLAKE3 digest; anything else checks nothing.
Result<bool> matches_checksum(const File& part, const PlannedFile& file) {
    const auto want = file.checksum ? digest_from_hex(*file.checksum) : std::nullopt;
    if (!want) return true;
    return OST_TRY(hash_file_tree(part.fd(), file.size)) == *want;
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

void clear_progress(const PackageLink& link) { link.notice("\r" + std::string(60, ' ') + "\r"); }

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
        link.notice(fmt::format("  the server is busy with other transfers; trying again in {}s\n", wait));
        link.clock->sleep(std::chrono::seconds(wait));
    }
}

// How a part, or a whole run of parts, ended when it did not end in an error.
enum class PartEnd : std::uint8_t { Done, RangesIgnored, Changed };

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
    // The version every part must come from (under marker_mutex): the marker's, else that of the
    // first answer; written to the marker with the first part that completes.
    std::optional<std::string> validator;
    bool validator_written = false;
    std::mutex error_mutex;
    std::optional<Error> error;
    PartEnd ended = PartEnd::Done;
    std::atomic<std::size_t> running{0};
    std::mutex done_mutex;
    std::condition_variable done_cv;

    bool failed() {
        std::lock_guard lock(error_mutex);
        return error.has_value() || ended != PartEnd::Done;
    }
    void keep_error(Error e, PartEnd why = PartEnd::Done) {
        std::lock_guard lock(error_mutex);
        if (error || ended != PartEnd::Done) return;
        if (why != PartEnd::Done) ended = why;
        else error = std::move(e);
    }
};

// One part: Done, or how the server's answer ended the run.
Result<PartEnd> fetch_part(PartsJob& job, std::uint64_t number, std::vector<std::uint8_t>& buf) {
    const PlannedFile& file = job.file;
    std::uint64_t start = number * kPartBytes;
    std::uint64_t length = std::min(file.size - start, kPartBytes);
    auto began = job.link.clock->steady();
    HttpRequest request = file_request(job.link, file);
    request.headers.push_back({"range", fmt::format("bytes={}-{}", start, start + length - 1)});
    std::optional<std::string> pinned;
    {
        std::lock_guard lock(job.marker_mutex);
        pinned = job.validator;
    }
    if (pinned && !pinned->empty()) request.headers.push_back({"if-range", *pinned});
    auto answer = OST_TRY(send_while_busy(job.link, request, began));
    const std::string version = validator_of(answer);
    if (answer.status() != 206) {
        // A server that honours If-Range answers for another version with the whole of it.
        if (pinned && !pinned->empty() && version != *pinned) return PartEnd::Changed;
        return PartEnd::RangesIgnored;
    }
    {
        // Parts of two versions of the file would make a file that never was.
        std::lock_guard lock(job.marker_mutex);
        if (!job.validator) job.validator = version;
        else if (*job.validator != version) return PartEnd::Changed;
    }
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
    std::string lines;
    if (!job.validator_written && !version.empty()) lines = std::string(kValidatorLine) + version + "\n";
    lines += fmt::format("{}\n", number);
    OST_TRY(write_text_at(job.marker, lines, job.marker_end));
    job.validator_written = true;
    job.marker_end += lines.size();
    return PartEnd::Done;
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
        if (*r != PartEnd::Done) {
            job.keep_error(Error::msg("the server does not send part of a file"), *r);
            break;
        }
    }
    std::lock_guard lock(job.done_mutex);
    job.running.fetch_sub(1);
    job.done_cv.notify_all();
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
        if (auto v = parse_decimal(line); v && *v < parts) done[*v] = true;
    }
    return done;
}

DoneMarker read_done_marker(std::string_view text, std::uint64_t parts) {
    DoneMarker m;
    m.done = parts_done_from_marker(text, parts);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = trim_unicode(text.substr(start, end - start));
        start = end + 1;
        if (line.starts_with(kFileLine)) m.file = std::string(trim_unicode(line.substr(kFileLine.size())));
        else if (line.starts_with(kValidatorLine)) {
            std::string_view v = trim_unicode(line.substr(kValidatorLine.size()));
            // It goes back to the server as a header.
            if (valid_header_value(v)) m.validator = std::string(v);
        }
        else if (line == kStreamLine) m.stream = true;
    }
    return m;
}

std::string part_file_identity(const PackageLink& link, const PlannedFile& file) {
    std::string text = "ostrand package part file";
    for (std::string_view field : {std::string_view(link.token), std::string_view(file.server_path)}) {
        text += '\0';
        text += field;
    }
    text += '\0';
    text += std::to_string(file.size);
    return hex_encode(blake3_oneshot(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

namespace {

// How one run over the part file ended when it did not fail.
enum class RunEnd : std::uint8_t { Placed, RangesIgnored, StartOver };

// What an earlier run left beside the target that a rerun may build on: the part file's length and
// its marker, when the marker names this file, and the server gave the version of the file its
// bytes came from (sent back as If-Range) or the package gives the checksum the whole is checked
// against. An older marker names no file, and a part file without a marker holds bytes nobody can
// vouch for: neither is built on.
struct Earlier {
    std::uint64_t length = 0;
    DoneMarker marker;
};
std::optional<Earlier> earlier_run(const File& dir, const PlannedFile& file, const std::string& identity,
                                   std::uint64_t parts) {
    auto part = open_file_below(dir, leaf(part_file_of(file.target)), false, false);
    if (!part) return std::nullopt;
    auto part_meta = file_meta(*part);
    if (!part_meta || !part_meta->regular || !owned_by_current_user(*part_meta)) return std::nullopt;
    auto text = refuse_foreign_part_at(dir, leaf(done_marker_of(file.target)));
    if (!text) return std::nullopt;
    DoneMarker m = read_done_marker(*text, parts);
    const bool versioned = m.validator && !m.validator->empty();
    if (m.file != identity || (!versioned && !file.checksum)) return std::nullopt;
    return Earlier{part_meta->size, std::move(m)};
}

// Opens the marker and replaces what it holds with `text`; gives the length written.
Result<std::pair<File, std::uint64_t>> rewrite_marker(const File& dir, const fs::path& marker_path, const std::string& text) {
    const std::string where = "could not write " + path_text(marker_path);
    auto marker = open_beside_target(dir, marker_path);
    if (!marker) return std::unexpected(std::move(marker).error().context(where));
    if (::ftruncate(marker->fd(), 0) != 0) return fail_os(where, errno);
    OST_TRY_CTX(write_text_at(*marker, text, 0), where);
    return std::pair<File, std::uint64_t>(std::move(*marker), text.size());
}

void drop_part(const File& dir, File& part, const PlannedFile& file) {
    part.reset();
    remove_at(dir, leaf(part_file_of(file.target)));
    remove_at(dir, leaf(done_marker_of(file.target)));
}

// The whole part file takes the target's name, in the target's folder walked afresh, and its
// marker goes.
Result<void> place_part(const PlannedFile& file) {
    const fs::path part_path = part_file_of(file.target);
    const std::string where = "could not move " + path_text(part_path) + " into place";
    File dir = OST_TRY_CTX(target_folder(file, false), where);
    OST_TRY_CTX(rename_at(dir, leaf(part_path), dir, leaf(file.target)), where);
    remove_at(dir, leaf(done_marker_of(file.target)));
    return {};
}

// One run of parallel parts. The first run carries on from the parts its marker lists when an
// earlier run can be built on; a later run starts over.
Result<RunEnd> fetch_parts(const PackageLink& link, const PlannedFile& file, std::uint64_t parts, std::uint64_t workers,
                           bool quiet, bool first_run) {
    fs::path part_path = part_file_of(file.target);
    fs::path marker_path = done_marker_of(file.target);
    const std::string identity = part_file_identity(link, file);
    File dir = OST_TRY(target_folder(file, true));

    std::vector<bool> done(parts, false);
    std::optional<std::string> validator;
    if (first_run) {
        if (auto earlier = earlier_run(dir, file, identity, parts); earlier && earlier->length == file.size) {
            done = earlier->marker.done;
            validator = earlier->marker.validator;
        }
    }

    auto part = open_beside_target(dir, part_path);
    if (!part) return std::unexpected(std::move(part).error().context("could not write " + path_text(part_path)));
    if (::ftruncate(part->fd(), static_cast<off_t>(file.size)) != 0)
        return fail_os("could not write " + path_text(part_path), errno);
    std::string marker_text = marker_head(identity, validator);
    for (std::uint64_t k = 0; k < parts; ++k)
        if (done[k]) marker_text += fmt::format("{}\n", k);
    auto [marker, marker_size] = OST_TRY(rewrite_marker(dir, marker_path, marker_text));

    PartsJob job(link, file, part_path, std::move(*part), std::move(marker), marker_size);
    job.validator = validator;
    job.validator_written = validator.has_value();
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
            if (progress && job.running.load() > 0) link.notice(percent_text(job.here.load(), file.size));
        }
    }
    for (auto& t : threads) t.join();
    if (progress) clear_progress(link);
    job.marker.reset();

    if (job.ended == PartEnd::RangesIgnored) {
        drop_part(dir, job.part, file);
        return RunEnd::RangesIgnored;
    }
    if (job.ended == PartEnd::Changed) {
        drop_part(dir, job.part, file);
        if (first_run) return RunEnd::StartOver;
        return fail(kChanged);
    }
    if (job.error) return std::unexpected(std::move(*job.error));

    const bool same = OST_TRY_CTX(matches_checksum(job.part, file), "could not read " + path_text(part_path));
    if (!same) {
        // Parts kept from an earlier run may be of another file; parts of this run are the server's fault.
        drop_part(dir, job.part, file);
        if (first_run && here > 0) return RunEnd::StartOver;
        return fail(kMismatch);
    }
    job.part.reset();
    OST_TRY(place_part(file));
    return RunEnd::Placed;
}

// One stream into the part file. The first try carries on from the part file's length when an
// earlier single stream of this file can be built on; a later try starts over.
Result<void> stream_file(const PackageLink& link, const PlannedFile& file, bool quiet, bool first_try) {
    fs::path part_path = part_file_of(file.target);
    const std::string identity = part_file_identity(link, file);
    auto began = link.clock->steady();
    File dir = OST_TRY(target_folder(file, true));

    // A part file of a parallel run holds its parts anywhere in it: only its marker could tell
    // which, so a single stream starts such a file afresh.
    std::uint64_t have = 0;
    std::optional<std::string> validator;
    if (first_try) {
        if (auto earlier = earlier_run(dir, file, identity, 0);
            earlier && earlier->marker.stream && earlier->length < file.size) {
            have = earlier->length;
            validator = earlier->marker.validator;
        }
    }

    HttpRequest request = file_request(link, file);
    if (have > 0) {
        request.headers.push_back({"range", fmt::format("bytes={}-", have)});
        if (validator) request.headers.push_back({"if-range", *validator});
    }
    auto answer = OST_TRY(send_while_busy(link, request, began));
    const std::string version = validator_of(answer);

    auto part = open_beside_target(dir, part_path);
    if (!part) return std::unexpected(std::move(part).error().context("could not write " + path_text(part_path)));
    std::uint64_t here = 0;
    if (answer.status() == 206 && have > 0) {
        if (!content_range_is(answer, have, file.size - 1, file.size))
            return fail("the server sent another part of the file than was asked for");
        // A server that ignored If-Range sent the rest of another version.
        if (validator && *validator != version) {
            { HttpResponse dropped = std::move(answer); }
            drop_part(dir, *part, file);
            if (first_try) return stream_file(link, file, quiet, false);
            return fail(kChanged);
        }
        here = have;
    }
    const bool resumed = here > 0;
    if (::ftruncate(part->fd(), static_cast<off_t>(here)) != 0)
        return fail_os("could not write " + path_text(part_path), errno);
    OST_TRY(rewrite_marker(dir, done_marker_of(file.target), marker_head(identity, version) + std::string(kStreamLine) + "\n"));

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
            drop_part(dir, *part, file);
            return fail("the server sent more than the file holds");
        }
        auto wrote = pwrite_all(*part, std::span<const std::uint8_t>(buf.data(), *n), here);
        if (!wrote) return std::unexpected(std::move(wrote).error().context("could not write " + path_text(part_path)));
        here += *n;
        auto now = std::chrono::steady_clock::now();
        if (progress && now - last_line > 250ms) {
            link.notice(percent_text(here, file.size));
            shown = true;
            last_line = now;
        }
    }
    if (shown) clear_progress(link);
    if (here != file.size)
        return failf("{} of {} arrived; run the command again to carry on", format_size_decimal(here),
                     format_size_decimal(file.size));
    const bool same = OST_TRY_CTX(matches_checksum(*part, file), "could not read " + path_text(part_path));
    if (!same) {
        drop_part(dir, *part, file);
        // Bytes kept from an earlier run may be of another file; bytes of this run are the server's fault.
        if (first_try && resumed) return stream_file(link, file, quiet, false);
        return fail(kMismatch);
    }
    part->reset();
    return place_part(file);
}

}  // namespace

Result<void> download_file_parts(const PackageLink& link, const PlannedFile& file, std::uint64_t lanes, bool quiet) {
    std::uint64_t parts = (file.size + kPartBytes - 1) / kPartBytes;
    std::uint64_t workers = lanes != 0 ? std::min(lanes, kMaxPartWorkers) : 8;
    if (workers < 2 || parts < 2) return download_file_range(link, file, quiet);
    workers = std::min(workers, parts);
    for (bool first_run = true;; first_run = false) {
        switch (OST_TRY(fetch_parts(link, file, parts, workers, quiet, first_run))) {
        case RunEnd::Placed: return {};
        case RunEnd::RangesIgnored: return download_file_range(link, file, quiet);
        case RunEnd::StartOver: break;
        }
    }
}

Result<void> download_file_range(const PackageLink& link, const PlannedFile& file, bool quiet) {
    return stream_file(link, file, quiet, true);
}

}  // namespace ostrand
