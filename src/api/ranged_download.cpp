#include "api/ranged_download.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <unistd.h>

#include <fmt/format.h>

#include "pieces/ranged_fetch.hpp"
#include "pieces/work_pool.hpp"
#include "engine/data/place.hpp"
#include "api/url_text.hpp"
#include "engine/data/part_file.hpp"
#include "engine/data/treehash.hpp"
#include "platform/decimal.hpp"
#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "platform/term.hpp"
#include "platform/text.hpp"
#include "proto/hex.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

// The progress row is repainted at most four times a second.
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
// A validator longer than this is no header a marker line keeps.
constexpr std::size_t kValidatorMax = 256;

constexpr std::string_view kFileLine = "file ";
constexpr std::string_view kValidatorLine = "validator ";
constexpr std::string_view kStreamLine = "stream";
const char* const kMismatch = "what arrived does not match the server's BLAKE3 checksum and was dropped; run the command again";
const char* const kChanged = "the file changed on the server while it was being fetched; run the command again";
const char* const kCutShort = "the download broke off; run the command again to carry on";
const char* const kBrokeOff = "the download broke off";

std::string path_text(const fs::path& p) { return p.string(); }
std::string leaf(const fs::path& p) { return p.filename().string(); }

std::uint64_t part_count(std::uint64_t size) { return (size + kPartBytes - 1) / kPartBytes; }
std::uint64_t part_end(std::uint64_t k, std::uint64_t size) { return std::min(size, (k + 1) * kPartBytes); }

// The folder of a package file's target, its part file and its marker.
Result<File> target_folder(const PlannedFile& file, bool create) {
    return open_dest_folder(file.root, file.target, create, {"could not make", "could not open"});
}

// Opens (creating when absent) file `path` of `dir` for reading and writing: never through a link,
// and never one that another user owns. One that another name reaches too is never written in
// place, since that would change the other file: our name for it goes and a new file is made.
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
        if (meta.links > 1) {
            f->reset();
            remove_at(dir, name);
            continue;
        }
        return std::move(*f);
    }
    return failf("could not open {}", path_text(path));
}

// Where a package file's part file lives, as a fetch uses it.
PartPlace place_of(const PlannedFile& file) {
    return PartPlace{[file](bool make) { return target_folder(file, make); }, part_file_of(file.target),
                     done_marker_of(file.target), file.target, "could not", std::nullopt};
}

// The whole file is checked against the package record's checksum when it carries one that reads
// as a BLAKE3 digest; anything else checks nothing.
FetchPart::Checksum checksum_of(const PlannedFile& file) {
    return [want = file.checksum ? digest_from_hex(*file.checksum) : std::nullopt] { return want; };
}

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

// Opens the marker and replaces what it holds with `text`; gives the length written.
Result<std::uint64_t> rewrite_marker(const File& dir, const fs::path& marker_path, const std::string& text) {
    const std::string where = "could not write " + path_text(marker_path);
    auto marker = open_beside_target(dir, marker_path);
    if (!marker) return std::unexpected(std::move(marker).error().context(where));
    if (::ftruncate(marker->fd(), 0) != 0) return fail_os(where, errno);
    OST_TRY_CTX(write_text_at(*marker, text, 0), where);
    return text.size();
}

// The part file opened (made when absent) with the length `length`.
Result<File> sized_part(const File& dir, const fs::path& part_path, std::uint64_t length) {
    const std::string where = "could not write " + path_text(part_path);
    auto part = open_beside_target(dir, part_path);
    if (!part) return std::unexpected(std::move(part).error().context(where));
    if (::ftruncate(part->fd(), static_cast<off_t>(length)) != 0) return fail_os(where, errno);
    return std::move(*part);
}

// "bytes a-b/total" exactly as asked.
bool content_range_is(const HttpResponse& answer, std::uint64_t first, std::uint64_t last, std::uint64_t total) {
    auto value = answer.header("content-range");
    return value && *value == fmt::format("bytes {}-{}/{}", first, last, total);
}

// The answer of the file endpoint, once a busy server has been waited for: a 2xx, or the failure
// worded for the user.
Result<HttpResponse> answered(HttpResponse answer) {
    if (answer.status() == 503) return fail(std::string(kStayedBusy));
    return error_body_message(std::move(answer));
}

HttpRequest file_request(const PackageLink& link, const PlannedFile& file) {
    return link.request("GET", "/file", "path=" + percent_encode_query_value(file.server_path));
}

// The get's progress row of one file, while standard error is a terminal and --quiet is not given:
// repainted at most every kProgressEvery, cleared once the file is done.
class ProgressRow {
public:
    ProgressRow(const PackageLink& link, std::uint64_t total, bool quiet)
        : link_(link), total_(total), shown_(!quiet && stderr_is_terminal()), last_(link.clock->steady()) {}

    // From several workers at once.
    void operator()(std::uint64_t here) {
        if (!shown_) return;
        std::lock_guard lock(mu_);
        const auto now = link_.clock->steady();
        if (now - last_ <= kProgressEvery) return;
        last_ = now;
        painted_ = true;
        const double p = total_ == 0 ? 100.0 : static_cast<double>(here) * 100.0 / static_cast<double>(total_);
        link_.notice(fmt::format("\r    {:5.1f}%  {} of {}   ", p, format_server_size(here), format_server_size(total_)));
    }

    void clear() {
        std::lock_guard lock(mu_);
        if (painted_) link_.notice("\r" + std::string(60, ' ') + "\r");
        painted_ = false;
    }

private:
    const PackageLink& link_;
    const std::uint64_t total_;
    const bool shown_;
    std::mutex mu_;
    std::chrono::steady_clock::time_point last_;
    bool painted_ = false;
};

// The version of the file every part of a run must come from, since parts of two versions would
// make a file that never was: the marker's, else that of the first answer. The marker names it
// with the first part recorded.
class PartsVersion {
public:
    explicit PartsVersion(std::optional<std::string> from_marker)
        : validator_(std::move(from_marker)), written_(validator_.has_value()) {}

    std::optional<std::string> pinned() const {
        std::lock_guard lock(mu_);
        return validator_;
    }
    // Whether an answer of `version` belongs to the run; the first answer pins it.
    bool agrees(const std::string& version) {
        std::lock_guard lock(mu_);
        if (!validator_) validator_ = version;
        return *validator_ == version;
    }
    // A single stream's answer names the version its bytes come from.
    void replace(std::string version) {
        std::lock_guard lock(mu_);
        validator_ = std::move(version);
    }
    // The marker line that names the version, the first time it is asked for.
    std::string first_line() {
        std::lock_guard lock(mu_);
        if (written_) return {};
        written_ = true;
        return validator_ && !validator_->empty() ? std::string(kValidatorLine) + *validator_ + "\n" : std::string();
    }

private:
    mutable std::mutex mu_;
    std::optional<std::string> validator_;
    bool written_;
};

// The link's file endpoint as a ranged fetch asks it for parts.
class PartsSource final : public RangeSource {
public:
    PartsSource(const PackageLink& link, const PlannedFile& file, PartsVersion& version)
        : link_(link), file_(file), version_(version) {}

    HttpRequest request(const RangeJob& job) const override {
        HttpRequest r = file_request(link_, file_);
        r.headers.push_back({"range", fmt::format("bytes={}-{}", job.start, job.end - 1)});
        if (auto pinned = version_.pinned(); pinned && !pinned->empty()) r.headers.push_back({"if-range", *pinned});
        return r;
    }
    Result<HttpResponse> send(const HttpRequest& request) const override { return send_link_once(link_, request); }
    BusyRules busy() const override { return link_busy_rules(); }

    Result<RangeAnswer> judge(HttpResponse& answer, const RangeJob& job) const override {
        answer = OST_TRY(answered(std::move(answer)));
        const std::string version = validator_of(answer);
        if (answer.status() != 206) {
            // A server that honours If-Range answers for another version with the whole of it.
            const auto pinned = version_.pinned();
            return pinned && !pinned->empty() && version != *pinned ? RangeAnswer::Changed : RangeAnswer::RangesIgnored;
        }
        if (!version_.agrees(version)) return RangeAnswer::Changed;
        // Bytes of another range would land at this part's offset.
        if (!content_range_is(answer, job.start, job.end - 1, file_.size))
            return fail("the server sent another part of the file than was asked for");
        return RangeAnswer::Take;
    }

    const FetchWords& words() const override {
        static const FetchWords kWords{kBrokeOff, kCutShort, "the server sent more than the range asked for", {}};
        return kWords;
    }

private:
    const PackageLink& link_;
    const PlannedFile& file_;
    PartsVersion& version_;
};

// The done marker as a part file's record: the number of each finished part, appended after its
// bytes are on disk, the version first.
class DoneMarkerRecord final : public PartRecord {
public:
    DoneMarkerRecord(fs::path path, std::uint64_t length, std::uint64_t file_size, PartsVersion& version)
        : path_(std::move(path)), length_(length), file_size_(file_size), version_(version) {}

    Result<void> note(const File& dir, const ByteRanges&, std::uint64_t start, std::uint64_t end) override {
        std::string lines = version_.first_line();
        for (std::uint64_t k = (start + kPartBytes - 1) / kPartBytes; k * kPartBytes < end && part_end(k, file_size_) <= end; ++k)
            lines += fmt::format("{}\n", k);
        const std::string where = "could not write " + path_text(path_);
        File marker = OST_TRY_CTX(open_beside_target(dir, path_), where);
        OST_TRY_CTX(write_text_at(marker, lines, length_), where);
        length_ += lines.size();
        return {};
    }
    // A rerun after a failed rename finds every part listed.
    bool notes_whole() const override { return true; }

private:
    const fs::path path_;
    std::uint64_t length_;  // of the marker so far
    const std::uint64_t file_size_;
    PartsVersion& version_;
};

// The link's file endpoint as a single stream asks it for a file: the whole, or the rest from
// where an earlier stream of it stopped, under the version that stream's bytes came from.
class StreamSource final : public RangeSource {
public:
    StreamSource(const PackageLink& link, const PlannedFile& file, PartsVersion& version)
        : link_(link), file_(file), version_(version),
          words_{kBrokeOff, kCutShort, "the server sent more than the file holds", [size = file.size](std::uint64_t reached) {
                     return fmt::format("{} of {} arrived; run the command again to carry on", format_server_size(reached),
                                        format_server_size(size));
                 }} {}

    HttpRequest request(const RangeJob& job) const override {
        HttpRequest r = file_request(link_, file_);
        if (job.start > 0) {
            r.headers.push_back({"range", fmt::format("bytes={}-", job.start)});
            if (auto pinned = version_.pinned()) r.headers.push_back({"if-range", *pinned});
        }
        return r;
    }
    Result<HttpResponse> send(const HttpRequest& request) const override { return send_link_once(link_, request); }
    BusyRules busy() const override { return link_busy_rules(); }

    Result<RangeAnswer> judge(HttpResponse& answer, const RangeJob& job) const override {
        answer = OST_TRY(answered(std::move(answer)));
        const std::string version = validator_of(answer);
        if (answer.status() == 206 && job.start > 0) {
            if (!content_range_is(answer, job.start, file_.size - 1, file_.size))
                return fail("the server sent another part of the file than was asked for");
            // A server that ignored If-Range sent the rest of another version.
            if (auto pinned = version_.pinned(); pinned && *pinned != version) return RangeAnswer::Changed;
            resumed_ = true;
        }
        version_.replace(version);
        return job.start > 0 && !resumed_ ? RangeAnswer::Whole : RangeAnswer::Take;
    }

    const FetchWords& words() const override { return words_; }
    // Whether the answer carried on from bytes an earlier run left.
    bool resumed() const { return resumed_.load(); }

private:
    const PackageLink& link_;
    const PlannedFile& file_;
    PartsVersion& version_;
    const FetchWords words_;
    mutable std::atomic<bool> resumed_{false};
};

// The done marker of a single stream: the part file's length is the record, and the marker, written
// before the first byte, names the file and the version its bytes come from and says that one
// stream wrote them.
class StreamMarkerRecord final : public PartRecord {
public:
    StreamMarkerRecord(const PlannedFile& file, std::string identity, const PartsVersion& version)
        : target_(file.target), identity_(std::move(identity)), version_(version) {}

    Result<void> note(const File&, const ByteRanges&, std::uint64_t, std::uint64_t) override { return {}; }
    Result<void> begin(const File& dir, std::uint64_t from) override {
        OST_TRY(sized_part(dir, part_file_of(target_), from));
        OST_TRY(rewrite_marker(dir, done_marker_of(target_),
                               marker_head(identity_, version_.pinned()) + std::string(kStreamLine) + "\n"));
        return {};
    }
    // What came is not the file the package names: nothing of it is kept.
    bool drops_overrun() const override { return true; }

private:
    const fs::path target_;
    const std::string identity_;
    const PartsVersion& version_;
};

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
    // One that another name reaches too is set aside when opened for writing: nothing to build on.
    if (!part_meta || !part_meta->regular || !owned_by_current_user(*part_meta) || part_meta->links > 1)
        return std::nullopt;
    auto text = refuse_foreign_part_at(dir, leaf(done_marker_of(file.target)));
    if (!text) return std::nullopt;
    DoneMarker m = read_done_marker(*text, parts);
    const bool versioned = m.validator && !m.validator->empty();
    if (m.file != identity || (!versioned && !file.checksum)) return std::nullopt;
    return Earlier{part_meta->size, std::move(m)};
}

// How one run over the part file ended when it did not fail.
enum class RunEnd : std::uint8_t { Placed, PlacedChecked, RangesIgnored, StartOver };

// One run of parallel parts. The first run carries on from the parts its marker lists when an
// earlier run can be built on; a later run starts over.
Result<RunEnd> fetch_parts(const PackageLink& link, const PlannedFile& file, std::uint64_t workers, bool quiet,
                           bool first_run) {
    const std::uint64_t parts = part_count(file.size);
    const std::string identity = part_file_identity(link, file);
    File dir = OST_TRY(target_folder(file, true));

    std::vector<std::uint64_t> done;
    std::optional<std::string> validator;
    if (first_run) {
        if (auto earlier = earlier_run(dir, file, identity, parts); earlier && earlier->length == file.size) {
            done = earlier->marker.done;
            validator = earlier->marker.validator;
        }
    }
    OST_TRY(sized_part(dir, part_file_of(file.target), file.size));
    std::string marker_text = marker_head(identity, validator);
    ByteRanges held;
    for (const std::uint64_t k : done) {
        marker_text += fmt::format("{}\n", k);
        if (!held.empty() && held.back().second == k * kPartBytes) held.back().second = part_end(k, file.size);
        else held.emplace_back(k * kPartBytes, part_end(k, file.size));
    }
    const std::uint64_t marker_length = OST_TRY(rewrite_marker(dir, done_marker_of(file.target), marker_text));

    PartsVersion version(validator);
    std::vector<std::unique_ptr<FetchPart>> fetched;
    fetched.push_back(std::make_unique<FetchPart>(
        place_of(file), file.size, std::move(held),
        std::make_unique<DoneMarkerRecord>(done_marker_of(file.target), marker_length, file.size, version),
        checksum_of(file)));
    ProgressRow row(link, file.size, quiet);
    const FetchWorld world{link.clock, link.notice, nullptr, [&row](std::uint64_t here) { row(here); }};
    auto out = ranged_fetch(PartsSource(link, file, version), fetched, kPartBytes, workers, world);
    row.clear();
    const FetchOutcome ended = OST_TRY(std::move(out));
    switch (ended.end) {
    case FetchEnd::Whole: return fetched.front()->verified() ? RunEnd::PlacedChecked : RunEnd::Placed;
    case FetchEnd::RangesIgnored: fetched.front()->drop(); return RunEnd::RangesIgnored;
    case FetchEnd::Changed:
        fetched.front()->drop();
        if (first_run) return RunEnd::StartOver;
        return fail(kChanged);
    case FetchEnd::Mismatch:
        // Parts kept from an earlier run may be of another file; parts of this run are the server's fault.
        if (first_run && ended.held_before > 0) return RunEnd::StartOver;
        return fail(kMismatch);
    case FetchEnd::Stopped: break;  // nothing here asks a fetch to stop
    }
    return fail(kCutShort);
}

// One stream into the part file: a fetch of the file as one piece on one worker. The first try
// carries on from the part file's length when an earlier single stream of this file can be built
// on; a later try starts over.
Result<bool> stream_file(const PackageLink& link, const PlannedFile& file, bool quiet) {
    const std::string identity = part_file_identity(link, file);
    for (bool first_try = true;; first_try = false) {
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
        PartsVersion version(validator);
        const StreamSource source(link, file, version);
        std::vector<std::unique_ptr<FetchPart>> fetched;
        fetched.push_back(std::make_unique<FetchPart>(place_of(file), file.size,
                                                      have > 0 ? ByteRanges{{0, have}} : ByteRanges{},
                                                      std::make_unique<StreamMarkerRecord>(file, identity, version),
                                                      checksum_of(file)));
        ProgressRow row(link, file.size, quiet);
        const FetchWorld world{link.clock, link.notice, nullptr, [&row](std::uint64_t here) { row(here); }};
        auto out = ranged_fetch(source, fetched, file.size, 1, world);
        row.clear();
        const FetchOutcome ended = OST_TRY(std::move(out));
        switch (ended.end) {
        case FetchEnd::Whole: return fetched.front()->verified();
        case FetchEnd::Changed:
            fetched.front()->drop();
            if (first_try) continue;
            return fail(kChanged);
        case FetchEnd::Mismatch:
            // Bytes kept from an earlier run may be of another file; bytes of this run are the server's fault.
            if (first_try && source.resumed()) continue;
            return fail(kMismatch);
        case FetchEnd::RangesIgnored:  // a stream asks for no range it could ignore
        case FetchEnd::Stopped: break;  // nothing here asks a fetch to stop
        }
        return fail(kCutShort);
    }
}

}  // namespace

fs::path part_file_of(const fs::path& target) {
    return target.parent_path() / part_leaf(target.filename().native(), PartForm::visible);
}

fs::path done_marker_of(const fs::path& target) { return with_suffix(part_file_of(target), ".done"); }

std::vector<std::uint64_t> parts_done_from_marker(std::string_view marker, std::uint64_t parts) {
    std::vector<std::uint64_t> done;
    std::size_t start = 0;
    while (start < marker.size()) {
        std::size_t end = marker.find('\n', start);
        if (end == std::string_view::npos) end = marker.size();
        std::string_view line = trim_unicode(marker.substr(start, end - start));
        start = end + 1;
        if (line.starts_with('+')) line.remove_prefix(1);
        if (auto v = parse_decimal(line); v && *v < parts) done.push_back(*v);
    }
    std::sort(done.begin(), done.end());
    done.erase(std::unique(done.begin(), done.end()), done.end());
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

Result<bool> download_file_parts(const PackageLink& link, const PlannedFile& file, std::uint64_t lanes, bool quiet) {
    OST_TRY(check_listed_size(file.server_path, file.size));
    const std::uint64_t parts = part_count(file.size);
    std::uint64_t workers = https_workers(lanes);
    if (workers < 2 || parts < 2) return download_file_range(link, file, quiet);
    workers = std::min(workers, parts);
    for (bool first_run = true;; first_run = false) {
        switch (OST_TRY(fetch_parts(link, file, workers, quiet, first_run))) {
        case RunEnd::Placed: return false;
        case RunEnd::PlacedChecked: return true;
        case RunEnd::RangesIgnored: return download_file_range(link, file, quiet);
        case RunEnd::StartOver: break;
        }
    }
}

Result<bool> download_file_range(const PackageLink& link, const PlannedFile& file, bool quiet) {
    OST_TRY(check_listed_size(file.server_path, file.size));
    return stream_file(link, file, quiet);
}

}  // namespace ostrand
