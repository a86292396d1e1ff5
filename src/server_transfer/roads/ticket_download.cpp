#include "server_transfer/roads/ticket_download.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "api/answers.hpp"
#include "api/lane_calls.hpp"
#include "api/package_link.hpp"
#include "api/range_codec.hpp"
#include "api/ticket_calls.hpp"
#include "api/ticket_clashes.hpp"
#include "engine/data/delta_plan.hpp"
#include "engine/data/part_file.hpp"
#include "engine/data/part_record.hpp"
#include "engine/data/place.hpp"
#include "engine/data/treehash.hpp"
#include "pieces/dest_names.hpp"
#include "pieces/part_records.hpp"
#include "pieces/piece_size.hpp"
#include "pieces/work_pool.hpp"
#include "platform/dirfs.hpp"
#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "proto/peer_text.hpp"
#include "server_transfer/roads/range_answer.hpp"
#include "tls/status_text.hpp"

namespace ostrand {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A delta's runs are copied on a few threads: enough to overlap the reads of a cold older copy,
// few enough to leave the disk to the ranges that follow.
constexpr std::size_t kReuseThreads = 4;

// A range the server cannot give yet because its copy is being written (409) is asked again every
// 5 s while at most 119 s have passed, or when its Retry-After says; every other passing answer as
// every call's are.
constexpr BusyStatus kRangeWaits[] = {{409, 5s, 119}};

// The folder of `e`'s file, its part file and its resume record, made with `make`; everything in
// it is written, replaced and removed through this descriptor.
Result<File> entry_folder(const DownloadEntry& e, bool make) {
    return open_dest_folder(e.root, e.dest, make, {"cannot create", "cannot open"});
}

// The ranges the resume record beside `part` claims, when it still describes this entry (both
// without a time counts as the same) and the part file.
ByteRanges record_ranges(const File& dir, const File& part, const DownloadEntry& e, const fs::path& resume) {
    auto meta = file_meta(part);
    auto text = refuse_foreign_part_at(dir, entry_name(resume));
    if (!meta || !text) return {};
    auto st = accept_resume_record(*text, e.bytes, e.modified, meta->size, true);
    return st ? held_by_record(*st) : ByteRanges{};
}

// What the server says of its copy of one file: its BLAKE3, or that it is still reading the copy
// (asked again once the part file is whole).
struct ServerChecksum {
    std::optional<Blake3Digest> digest;
    bool later = false;
};

// The server's description of its copy of a file (of the ticket's one file, or of one listed
// file), when it describes a file of the size being fetched.
template <class Copy>
void take_server_checksum(const Result<std::optional<Copy>>& answer, std::uint64_t bytes, ServerChecksum& sum) {
    if (!answer || !*answer) return;
    const Copy& r = **answer;
    if (r.bytes && *r.bytes != bytes) return;
    sum.digest = r.checksum ? digest_from_hex(*r.checksum) : std::nullopt;
    sum.later = !sum.digest && r.checking;
}

// One file of the ticket while it downloads.
struct TicketFile {
    const DownloadEntry* entry;
    std::shared_ptr<ServerChecksum> sum = std::make_shared<ServerChecksum>();
};

// Every file's checksum, asked before the first range so that a server that must read its copies
// first starts now: the ticket's one file by the file call, the files of a folder by the clash
// call with checksums on. Only a file the server answers it has no checksum for (or a call it
// refuses for good, as a server without it does) is left unchecked; a call that fails for now, once
// its tries are spent, fails the download, so that a passing fault never turns the check off.
Result<void> ask_server_checksums(const ApiClient& api, const Ticket& t, const std::vector<TicketFile>& files) {
    if (files.empty()) return {};
    if (files.size() == 1 && files.front().entry->name.empty()) {
        const DownloadEntry& e = *files.front().entry;
        auto answer = fetch_remote_file(api, t, e.bytes, true);
        if (!answer && passing_failure(answer.error()))
            return std::unexpected(std::move(answer).error().context("could not ask for its BLAKE3 checksum"));
        take_server_checksum(answer, e.bytes, *files.front().sum);
        return {};
    }
    std::vector<FileEntry> asked;
    std::map<std::string, const TicketFile*> by_name;
    for (const TicketFile& f : files) {
        if (f.entry->name.empty() || !by_name.emplace(f.entry->name, &f).second) continue;
        asked.push_back(FileEntry{f.entry->name, f.entry->bytes});
    }
    auto clashes = check_ticket_clashes(api, t, asked, true);
    if (!clashes && passing_failure(clashes.error()))
        return std::unexpected(std::move(clashes).error().context("could not ask for the files' BLAKE3 checksums"));
    if (!clashes) return {};
    for (Clash& c : *clashes) {
        auto it = by_name.find(c.path);
        if (it == by_name.end() || c.folder) continue;
        take_server_checksum(Result<std::optional<Clash>>(std::move(c)), it->second->entry->bytes, *it->second->sum);
        by_name.erase(it);  // a path described twice counts once
    }
    return {};
}

// The checksum a whole part file is read back against: the one asked for up front, or, when the
// server was still reading its copy, asked again now, by the same rule as up front: a call that
// fails for now, once its tries are spent, fails the check, and the next try asks again.
FetchPart::Checksum checksum_of(const ApiClient& api, const Ticket& t, const TicketFile& f) {
    return [&api, &t, e = f.entry, sum = f.sum]() -> Result<std::optional<Blake3Digest>> {
        if (sum->later) {
            if (e->name.empty()) {
                auto answer = wait_remote_file(api, t, e->bytes, {});
                if (!answer && passing_failure(answer.error()))
                    return std::unexpected(std::move(answer).error().context("could not ask for its BLAKE3 checksum"));
                take_server_checksum(answer, e->bytes, *sum);
            } else {
                auto answer = wait_listed_file(api, t, FileEntry{e->name, e->bytes}, {});
                if (!answer && passing_failure(answer.error()))
                    return std::unexpected(std::move(answer).error().context(
                        fmt::format("could not ask for the BLAKE3 checksum of {}", e->name)));
                take_server_checksum(answer, e->bytes, *sum);
            }
            sum->later = false;
        }
        return sum->digest;
    };
}

// An empty file: made new beside the destination and renamed over it, never written through a
// link that may stand at the destination.
Result<void> place_empty_file(const DownloadEntry& e) {
    const std::string where = fmt::format("cannot write {}", e.dest.string());
    File dir = OST_TRY(entry_folder(e, true));
    const std::string part = entry_name(OST_TRY_CTX(part_file_name(dir, e.dest), where, Retry::Local));
    File made = OST_TRY_CTX(create_fresh_file_at(dir, part), where, Retry::Local);
    (void)set_file_mode(made, new_file_mode());
    if (auto r = rename_at(dir, part, dir, entry_name(e.dest)); !r) {
        remove_at(dir, part);
        return std::unexpected(std::move(r).error().context(where, Retry::Local));
    }
    return {};
}

// The runs a compare step found unchanged in the older copy at the destination are copied into
// the part file before any range is asked for and recorded as held, so they never travel. The plan
// is the one the direct route reads too; it serves once.
Result<void> reuse_older_copy(const DownloadEntry& e, const Place& part_place, const File& part,
                              const ResumeRecordFile& record, ByteRanges& held) {
    const fs::path& part_path = part_place.shown;
    // The plan is read, and its basis checked, in the part's own folder, whatever its path names now.
    auto seed = open_seed_basis(part_place.path(), e.bytes, *e.modified);
    remove_seed_plan(part_place.path());
    if (!seed) return {};
    const std::vector<Reuse> pieces = runs_still_missing(seed->runs, held);
    if (pieces.empty()) return {};
    CopyJobList list;
    list.jobs = split_copy_jobs(pieces);
    const std::size_t n =
        std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), list.jobs.size(), kReuseThreads});
    // Each worker of the pool takes one share: a copy loop over the jobs with a buffer of its own.
    std::deque<std::size_t> shares(n);
    std::atomic<bool> failed{false};
    OST_TRY_CTX(run_workers(
                    n, shares, [&](std::size_t) { return copy_basis_jobs(seed->basis, part, list, failed); },
                    [] { return false; }),
                fmt::format("cannot copy into {}", part_path.string()));
    // The record claims only what is on disk.
    OST_TRY_CTX(datasync_file(part), fmt::format("cannot write {}", part_path.string()), Retry::Local);
    for (const Reuse& p : pieces) held = merge_held(std::move(held), p.at, p.at + p.len);
    return record.write(*part_place.dir, held);
}

// Whether `f`'s destination already holds the file whole: a regular file of the listed size,
// reached without a link, whose BLAKE3 is the server's checksum. A run after one whose files all
// arrived while the server could not be told so finds them so, and fetches none of them again; a
// compare step's plan for such a file serves no one.
bool already_whole(const TicketFile& f, const std::atomic<bool>& stop) {
    const DownloadEntry& e = *f.entry;
    if (!f.sum->digest) return false;
    auto dir = entry_folder(e, false);
    if (!dir) return false;
    auto file = open_file_below(*dir, e.dest.filename(), OpenFor::reading);
    auto meta = file ? file_meta(*file) : Result<FileMeta>(std::unexpected(Error::msg("not there")));
    if (!meta || !meta->regular || meta->size != e.bytes) return false;
    auto digest = hash_file_tree(file->fd(), e.bytes, 0, &stop);
    if (!digest || *digest != *f.sum->digest) return false;
    if (auto part = part_file_name(*dir, e.dest)) remove_seed_plan(Place{std::make_shared<const File>(std::move(*dir)), entry_name(*part), *part}.path());
    return true;
}

// The part file of one entry, sized, holding what an earlier run or the older copy gave it.
Result<std::unique_ptr<FetchPart>> prepare(const ApiClient& api, const Ticket& t, const TicketFile& f) {
    const DownloadEntry& e = *f.entry;
    OST_TRY(part_file_name(e.dest));
    auto dir = std::make_shared<const File>(OST_TRY(entry_folder(e, true)));
    const fs::path part_path = OST_TRY(part_file_name(*dir, e.dest));
    const fs::path resume = resume_path_of(part_path);
    const Place part_place{dir, entry_name(part_path), part_path};
    // The record is read only once the part file is held: until then both may be another copy's.
    ByteRanges held;
    auto take_over = [&](const File& earlier) {
        remove_dead_writers_temps_at(*dir, entry_name(resume));
        held = record_ranges(*dir, earlier, e, resume);
        return !held.empty();
    };
    auto record = std::make_unique<ResumeRecordFile>(e.bytes, e.modified, resume);
    OST_TRY(record->claim(*dir));
    auto opened = OST_TRY_CTX(take_part(part_place, e.dest, PartKind::file, take_over),
                              fmt::format("cannot create {}", part_path.string()), Retry::Local);
    if (opened.fresh) held.clear();
    OST_TRY_CTX(set_file_length(opened.file, e.bytes), fmt::format("cannot size {}", part_path.string()), Retry::Local);
    if (e.modified) OST_TRY(reuse_older_copy(e, part_place, opened.file, *record, held));
    else remove_seed_plan(part_place.path());
    PartPlace place{[e](bool make) { return entry_folder(e, make); }, part_path, resume, e.dest, "cannot", new_file_mode()};
    return std::make_unique<FetchPart>(std::move(place), e.bytes, std::move(held), std::move(record),
                                       checksum_of(api, t, f), std::move(opened.file));
}

// The server's content calls as a ranged fetch asks them for pieces.
class ContentSource final : public RangeSource {
public:
    ContentSource(const ApiClient& api, const Ticket& t, const std::vector<TicketFile>& files)
        : api_(api), t_(t), files_(files),
          words_{fmt::format("the download from {} broke off", api.host_label),
                 fmt::format("the download from {} broke off", api.host_label),
                 fmt::format("{} sent more than was asked for", api.host_label),
                 {},
                 [this](std::size_t file, std::uint64_t reached) {
                     return sent_short_text(api_.host_label, shown_name(file), reached, files_.at(file).entry->bytes);
                 }} {}

    HttpRequest request(const RangeJob& job) const override {
        return content_range_request(api_, t_, files_.at(job.file).entry->name, job.start, job.end);
    }
    Result<HttpResponse> send(const HttpRequest& request) const override { return send_api_once(api_, request); }
    BusyRules busy() const override { return {kRangeWaits, {}}; }

    Result<RangeAnswer> judge(HttpResponse& answer, const RangeJob& job) const override {
        const auto status = answer.status();
        if (status == 416) return fail(shorter_than_listed_text(api_.host_label, shown_name(job.file), files_.at(job.file).entry->bytes), Retry::Final);
        if (status < 200 || status > 299) {
            const std::string what = fmt::format("{} answered {} to bytes {}-{} of {}", api_.host_label, status_text(status),
                                                 job.start, job.end == 0 ? 0 : job.end - 1, shown_name(job.file));
            // A version mismatch is its own error; else the server's own words, when it gave
            // any, after the status, which is said once.
            if (status == 426) {
                auto read = read_api_answer(api_, std::move(answer));
                if (!read) return std::unexpected(std::move(read).error().context(what));
            }
            const ErrorDetail detail = read_error_body(answer).value_or(ErrorDetail{});
            std::string text = what;
            if (!detail.message.empty()) text += ": " + clean_peer_text(detail.message);
            return std::unexpected(
                Error::refused({status, clean_peer_text(detail.code), std::move(text)}).retry(refusal_retry(status)));
        }
        const std::uint64_t size = files_.at(job.file).entry->bytes;
        if (status != 206) {
            if (job.start == 0 && job.end == size) return RangeAnswer::Take;
            return fail(fmt::format("{} sent the whole file when part of it was asked for", api_.host_label), Retry::Final);
        }
        OST_TRY(check_range_answer(api_.host_label, shown_name(job.file), answer, job.start, job.end, size));
        return RangeAnswer::Take;
    }

    const FetchWords& words() const override { return words_; }

private:
    std::string shown_name(std::size_t file) const {
        const DownloadEntry& e = *files_.at(file).entry;
        return clean_peer_text(e.name.empty() ? t_.path : e.name);
    }

    const ApiClient& api_;
    const Ticket& t_;
    const std::vector<TicketFile>& files_;
    const FetchWords words_;
};

}  // namespace

namespace {

// A file of no bytes takes its place before any range, and asks for none.
Result<std::vector<TicketFile>> files_to_fetch(const std::vector<DownloadEntry>& entries) {
    std::vector<TicketFile> files;
    for (const auto& e : entries) {
        if (e.bytes == 0) OST_TRY(place_empty_file(e));
        else files.push_back(TicketFile{&e});
    }
    return files;
}

// What the fetch said of the files, as the road's outcome; `whole` were already in place.
Result<DownloadOutcome> outcome_of(const ApiClient& api, const std::vector<TicketFile>& files, std::size_t whole,
                                   const FetchOutcome& fetched) {
    // Like the engine's own file check, a copy that differs from the server's checksum was dropped
    // whole; the next try fetches it again, and the files placed meanwhile stay.
    if (fetched.end == FetchEnd::Mismatch)
        return fail(fmt::format("{} from {} does not match the server's BLAKE3 checksum; what arrived was dropped",
                                clean_peer_text(files.at(fetched.mismatched).entry->dest.filename().string()),
                                api.host_label),
                    Retry::Again);
    DownloadOutcome out;
    out.finished = fetched.end == FetchEnd::Whole;
    out.verified = out.finished && (!files.empty() || whole > 0) && fetched.unchecked.empty();
    if (out.finished)
        for (std::size_t i : fetched.unchecked) out.unchecked.push_back(files[i].entry->dest);
    out.bytes = fetched.fetched;
    out.already_whole = whole;
    return out;
}

}  // namespace

Result<DownloadOutcome> ranged_download(const ApiClient& api, const Ticket& t, const std::vector<DownloadEntry>& entries,
                                        std::uint64_t connections, const std::atomic<bool>& stop,
                                        const HttpsProgress& progress, RatePacer* pacer) {
    // Every name is checked before any file is made for one of them.
    for (const auto& e : entries) OST_TRY(check_dest_name(e.dest));
    const std::vector<TicketFile> listed = OST_TRY(files_to_fetch(entries));
    OST_TRY(ask_server_checksums(api, t, listed));
    // Each part file is made as the fetch comes to its file, a few at a time, and let go once placed.
    std::vector<TicketFile> files;
    FetchFiles parts;
    std::uint64_t total = 0, whole_bytes = 0;
    for (const TicketFile& f : listed) {
        if (already_whole(f, stop)) {
            whole_bytes += f.entry->bytes;
            continue;
        }
        files.push_back(f);
        parts.sizes.push_back(f.entry->bytes);
        total += f.entry->bytes;
    }
    parts.make = [&](std::size_t i) { return prepare(api, t, files[i]); };
    const std::uint64_t conns = std::max<std::uint64_t>(connections, 1);
    FetchWorld world{.clock = api.clock, .notice = api.notice, .stop = &stop, .tries = api.tries};
    // What was already in place counts as held, never as moved.
    if (progress) world.progress = [&progress, whole_bytes](std::uint64_t held) { progress(whole_bytes + held); };
    world.pacer = pacer;
    const FetchOutcome fetched =
        OST_TRY(ranged_fetch(ContentSource(api, t, files), parts, range_piece_size(total, conns), conns, world));
    return outcome_of(api, files, listed.size() - files.size(), fetched);
}

}  // namespace ostrand
