#include "server_transfer/roads/package_download.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "api/range_codec.hpp"
#include "engine/data/part_file.hpp"
#include "engine/data/part_record.hpp"
#include "engine/data/place.hpp"
#include "engine/data/treehash.hpp"
#include "pieces/part_records.hpp"
#include "pieces/piece_size.hpp"
#include "pieces/ranged_fetch.hpp"
#include "pieces/work_pool.hpp"
#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "proto/hex.hpp"
#include "proto/peer_text.hpp"
#include "server_transfer/roads/range_answer.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

const char* const kChanged = "the file changed on the server while it was being fetched; run the command again";
const char* const kCutShort = "the download broke off; run the command again to carry on";
const char* const kBrokeOff = "the download broke off";

// A whole file that differs from the package's checksum was dropped; the next try fetches it again.
Error mismatch(const PackageLink& link, const PlannedFile& file) {
    return Error::msg(fmt::format("{} from {} does not match the server's BLAKE3 checksum; what arrived was dropped",
                                  clean_peer_text(file.server_path), link.host_label))
        .retry(Retry::Again);
}

std::uint64_t part_count(std::uint64_t size) { return (size + kPartBytes - 1) / kPartBytes; }

// The folder of a package file's target, its part file and its marker.
Result<File> target_folder(const PlannedFile& file, bool create) {
    return open_dest_folder(file.root, file.target, create, {"could not make", "could not open"});
}

// The part file of a package file and its marker, as the folder `dir` of its target, held open,
// lets the copy have them: part_file_of's names unless another user holds them.
struct PartNames {
    fs::path part, marker;
};
Result<PartNames> part_names(const File& dir, const PlannedFile& file) {
    fs::path part = OST_TRY(part_file_name(dir, file.target, PartForm::visible));
    fs::path marker = with_suffix(part, kDoneSuffix);
    return PartNames{std::move(part), std::move(marker)};
}

// Where a package file's part file lives, as a fetch uses it. The part file is owner-only while it
// fills; the finished file gets the mode the package road has always given its files.
PartPlace place_of(const PlannedFile& file, const PartNames& names) {
    return PartPlace{[file](bool make) { return target_folder(file, make); }, names.part, names.marker, file.target,
                     "could not", under_umask(0644)};
}

// The whole file is checked against the package record's checksum when it carries one that reads
// as a BLAKE3 digest; anything else checks nothing.
FetchPart::Checksum checksum_of(const PlannedFile& file) {
    return [want = file.checksum ? digest_from_hex(*file.checksum) : std::nullopt]() -> Result<std::optional<Blake3Digest>> {
        return want;
    };
}

std::string shown(const PlannedFile& file) { return clean_peer_text(file.server_path); }

// What is said once the server keeps ending `file` short of its listed size.
std::function<std::string(std::size_t, std::uint64_t)> kept_short_words(const PackageLink& link, const PlannedFile& file) {
    return [host = link.host_label, name = shown(file), size = file.size](std::size_t, std::uint64_t reached) {
        return sent_short_text(host, name, reached, size);
    };
}

// The answer of the file endpoint to `job` of `file`, once a busy server has been waited for: a
// 2xx, or the failure worded for the user with the status, the file and the bytes asked for.
Result<HttpResponse> answered(HttpResponse answer, const PackageLink& link, const PlannedFile& file, const RangeJob& job,
                              bool to_end) {
    const std::uint16_t status = answer.status();
    if (status >= 200 && status <= 299) return answer;
    // No byte of the range is there: the server's copy ends before its listing does.
    if (status == 416) return fail(shorter_than_listed_text(link.host_label, shown(file), file.size), Retry::Final);
    if (status == 503) return fail(std::string(kStayedBusy), Retry::Again);
    const std::string bytes = to_end ? fmt::format("bytes {}-", job.start)
                                     : fmt::format("bytes {}-{}", job.start, job.end == 0 ? 0 : job.end - 1);
    return fail(file_range_refusal(std::move(answer), bytes + " of " + clean_peer_text(file.server_path)));
}

// One run over a part file as its watcher hears it: the bytes held, told by several workers, reach
// the watcher one report at a time; its end is told once the fetch is over, however it ended.
class RunWatch {
public:
    RunWatch(const PackageLink& link, const PlannedFile& file, TransferObserver* watch, RatePacer* pacer,
             std::uint64_t* moved)
        : link_(link), watch_(watch), pacer_(pacer), moved_(moved) {
        if (watch_) watch_->started(file.server_path, file.size, now());
    }
    RunWatch(const RunWatch&) = delete;
    RunWatch& operator=(const RunWatch&) = delete;

    // The fetch's world: the link's clock and notices, its progress told here, the run's pace.
    FetchWorld world() {
        FetchWorld w{.clock = link_.clock,
                     .notice = link_.notice,
                     .progress =
                         [this](std::uint64_t here) {
                             std::lock_guard lock(mu_);
                             if (!first_) first_ = here;
                             held_ = here;
                             if (watch_) watch_->sampled(TransferSample{.bytes = here}, now());
                         },
                     .tries = link_.tries};
        w.pacer = pacer_;
        return w;
    }
    // The bytes held at the end: the fetch's count when it ended without an error, else the last
    // told (workers may tell theirs out of order).
    void finish(const Result<FetchOutcome>& out) {
        std::lock_guard lock(mu_);
        if (watch_) watch_->finished(out ? out->held_before + out->fetched : held_, now());
        // What this run moved, however it ended: what it wrote, or what was told past its start.
        if (moved_) *moved_ += out ? out->fetched : held_ > first_.value_or(held_) ? held_ - *first_ : 0;
    }

private:
    MonoTime now() const {
        return time_from_ns(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(link_.clock->steady().time_since_epoch()).count()));
    }

    const PackageLink& link_;
    TransferObserver* const watch_;
    RatePacer* const pacer_;
    std::uint64_t* const moved_;
    std::mutex mu_;
    std::uint64_t held_ = 0;  // under mu_
    std::optional<std::uint64_t> first_;  // the first told, what the part held as the run began; under mu_
};

// The link's file endpoint as a ranged fetch asks it for parts.
class PartsSource final : public RangeSource {
public:
    PartsSource(const PackageLink& link, const PlannedFile& file, PartsVersion& version)
        : link_(link), file_(file), version_(version) {}

    HttpRequest request(const RangeJob& job) const override {
        FileRange range{job.start, job.end - 1, std::nullopt};
        if (auto pinned = version_.pinned(); pinned && !pinned->empty()) range.if_range = std::move(pinned);
        return package_file_request(link_, file_.server_path, range);
    }
    Result<HttpResponse> send(const HttpRequest& request) const override { return send_package_once(link_, request); }
    BusyRules busy() const override { return package_busy_rules(); }

    Result<RangeAnswer> judge(HttpResponse& answer, const RangeJob& job) const override {
        answer = OST_TRY(answered(std::move(answer), link_, file_, job, false));
        const std::string version = validator_of(answer);
        if (answer.status() != 206) {
            // A server that honours If-Range answers for another version with the whole of it.
            const auto pinned = version_.pinned();
            return pinned && !pinned->empty() && version != *pinned ? RangeAnswer::Changed : RangeAnswer::RangesIgnored;
        }
        if (!version_.agrees(version)) return RangeAnswer::Changed;
        // Bytes of another range would land at this part's offset.
        OST_TRY(check_range_answer(link_.host_label, shown(file_), answer, job.start, job.end, file_.size));
        return RangeAnswer::Take;
    }

    const FetchWords& words() const override { return words_; }

private:
    const PackageLink& link_;
    const PlannedFile& file_;
    PartsVersion& version_;
    const FetchWords words_{kBrokeOff, kCutShort, "the server sent more than the range asked for", {},
                            kept_short_words(link_, file_)};
};

// The link's file endpoint as a single stream asks it for a file: the whole, or the rest from
// where an earlier stream of it stopped, under the version that stream's bytes came from.
class StreamSource final : public RangeSource {
public:
    StreamSource(const PackageLink& link, const PlannedFile& file, PartsVersion& version)
        : link_(link), file_(file), version_(version),
          words_{kBrokeOff, kCutShort, "the server sent more than the file holds",
                 [size = file.size](std::uint64_t reached) {
                     return fmt::format("{} of {} arrived; run the command again to carry on", format_server_size(reached),
                                        format_server_size(size));
                 },
                 kept_short_words(link, file)} {}

    HttpRequest request(const RangeJob& job) const override {
        if (job.start == 0) return package_file_request(link_, file_.server_path);
        return package_file_request(link_, file_.server_path, FileRange{job.start, std::nullopt, version_.pinned()});
    }
    Result<HttpResponse> send(const HttpRequest& request) const override { return send_package_once(link_, request); }
    BusyRules busy() const override { return package_busy_rules(); }

    Result<RangeAnswer> judge(HttpResponse& answer, const RangeJob& job) const override {
        answer = OST_TRY(answered(std::move(answer), link_, file_, job, true));
        const std::string version = validator_of(answer);
        if (answer.status() == 206 && job.start > 0) {
            OST_TRY(check_range_answer(link_.host_label, shown(file_), answer, job.start, file_.size, file_.size));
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

// What an earlier run left beside the target that a rerun may build on: the part file's length and
// its marker, when the marker names this file, and the server gave the version of the file its
// bytes came from (sent back as If-Range) or the package gives the checksum the whole is checked
// against. An older marker names no file, and a part file without a marker holds bytes nobody can
// vouch for: neither is built on.
std::optional<MarkedPart> earlier_run(const File& dir, const PartNames& names, const PlannedFile& file,
                                      const std::string& identity) {
    auto earlier = read_marked_part(dir, names.part, names.marker);
    if (!earlier) return std::nullopt;
    const ResumeState& m = earlier->record;
    const bool versioned = m.validator && !m.validator->empty();
    if (m.file != identity || (!versioned && !file.checksum)) return std::nullopt;
    return earlier;
}

// How one run over the part file ended when it did not fail.
enum class RunEnd : std::uint8_t { Placed, PlacedChecked, RangesIgnored, StartOver };

// One run of parallel parts. The first run carries on from the parts its marker lists when an
// earlier run can be built on; a later run starts over.
Result<RunEnd> fetch_parts(const PackageLink& link, const PlannedFile& file, std::uint64_t workers,
                           TransferObserver* watch, RatePacer* pacer, std::uint64_t* moved, bool first_run) {
    const std::string identity = part_file_identity(link, file);
    File dir = OST_TRY(target_folder(file, true));
    const PartNames names = OST_TRY(part_names(dir, file));
    // Held before the part file or its marker is read: they may be another copy's.
    File hold = OST_TRY(hold_part_file(dir, names.part, file.target));

    ByteRanges done;
    std::optional<std::string> validator;
    if (first_run) {
        if (auto earlier = earlier_run(dir, names, file, identity); earlier && earlier->length == file.size) {
            done = held_by_record(earlier->record);
            validator = earlier->record.validator;
        }
    }
    OST_TRY_CTX(set_file_length(hold, file.size), "could not write " + names.part.string());
    PartsVersion version(validator);
    auto record = std::make_unique<ResumeRecordFile>(file.size, identity, version, names.marker);
    OST_TRY(record->write(dir, done));

    std::vector<std::unique_ptr<FetchPart>> fetched;
    fetched.push_back(std::make_unique<FetchPart>(place_of(file, names), file.size, done, std::move(record), checksum_of(file),
                                                  std::move(hold)));
    RunWatch run(link, file, watch, pacer, moved);
    auto out = ranged_fetch(PartsSource(link, file, version), fetched, kPartBytes, workers, run.world());
    run.finish(out);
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
        return std::unexpected(mismatch(link, file));
    case FetchEnd::Stopped: break;  // nothing here asks a fetch to stop
    }
    return fail(kCutShort);
}

// One stream into the part file: a fetch of the file as one piece on one worker. The first try
// carries on from the part file's length when an earlier single stream of this file can be built
// on; a later try starts over.
Result<FileFetched> stream_file(const PackageLink& link, const PlannedFile& file, TransferObserver* watch,
                                RatePacer* pacer, std::uint64_t* moved) {
    const std::string identity = part_file_identity(link, file);
    for (bool first_try = true;; first_try = false) {
        File dir = OST_TRY(target_folder(file, true));
        const PartNames names = OST_TRY(part_names(dir, file));
        File hold = OST_TRY(hold_part_file(dir, names.part, file.target));
        // A part file of a parallel run holds its parts anywhere in it: only its marker could tell
        // which, so a single stream starts such a file afresh.
        std::uint64_t have = 0;
        std::optional<std::string> validator;
        if (first_try) {
            if (auto earlier = earlier_run(dir, names, file, identity);
                earlier && earlier->record.by_stream() && earlier->length < file.size) {
                have = earlier->length;
                validator = earlier->record.validator;
            }
        }
        PartsVersion version(validator);
        const StreamSource source(link, file, version);
        std::vector<std::unique_ptr<FetchPart>> fetched;
        fetched.push_back(std::make_unique<FetchPart>(place_of(file, names), file.size,
                                                      have > 0 ? ByteRanges{{0, have}} : ByteRanges{},
                                                      std::make_unique<StreamRecordFile>(names.part, names.marker,
                                                                                         file.size, identity, version),
                                                      checksum_of(file), std::move(hold)));
        RunWatch run(link, file, watch, pacer, moved);
        auto out = ranged_fetch(source, fetched, file.size, 1, run.world());
        run.finish(out);
        // The part file is made when it is held: a stream that failed before its first byte leaves
        // nothing beside the target.
        if (!out && have == 0) {
            auto part = open_file_below(dir, names.part.filename(), OpenFor::reading);
            auto meta = part ? file_meta(*part) : Result<FileMeta>(std::unexpected(part.error()));
            if (meta && meta->size == 0) fetched.front()->drop();
        }
        const FetchOutcome ended = OST_TRY(std::move(out));
        switch (ended.end) {
        case FetchEnd::Whole: return FileFetched{fetched.front()->verified()};
        case FetchEnd::Changed:
            fetched.front()->drop();
            if (first_try) continue;
            return fail(kChanged);
        case FetchEnd::Mismatch:
            // Bytes kept from an earlier run may be of another file; bytes of this run are the server's fault.
            if (first_try && source.resumed()) continue;
            return std::unexpected(mismatch(link, file));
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

fs::path done_marker_of(const fs::path& target) { return with_suffix(part_file_of(target), kDoneSuffix); }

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

bool fetched_as_one_stream(const PlannedFile& file, std::uint64_t lanes) {
    return https_workers(lanes) < 2 || part_count(file.size) < 2;
}

Result<FileFetched> download_file_parts(const PackageLink& link, const PlannedFile& file, std::uint64_t lanes,
                                        TransferObserver* watch, RatePacer* pacer, std::uint64_t* moved) {
    OST_TRY(check_listed_size(file.server_path, file.size));
    if (fetched_as_one_stream(file, lanes)) return download_file_range(link, file, watch, pacer, moved);
    const std::uint64_t workers = std::min(https_workers(lanes), part_count(file.size));
    for (bool first_run = true;; first_run = false) {
        switch (OST_TRY(fetch_parts(link, file, workers, watch, pacer, moved, first_run))) {
        case RunEnd::Placed: return FileFetched{false};
        case RunEnd::PlacedChecked: return FileFetched{true};
        case RunEnd::RangesIgnored: return download_file_range(link, file, watch, pacer, moved);
        case RunEnd::StartOver: break;
        }
    }
}

Result<FileFetched> download_file_range(const PackageLink& link, const PlannedFile& file, TransferObserver* watch,
                                        RatePacer* pacer, std::uint64_t* moved) {
    OST_TRY(check_listed_size(file.server_path, file.size));
    return stream_file(link, file, watch, pacer, moved);
}

}  // namespace ostrand
