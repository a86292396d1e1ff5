#include "ticket/ticket_download.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "api/answers.hpp"
#include "api/package_link.hpp"
#include "engine/data/delta_plan.hpp"
#include "engine/data/resume.hpp"
#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "platform/state_file.hpp"
#include "proto/peer_text.hpp"
#include "ticket/clashes.hpp"
#include "ticket/ticket_calls.hpp"

namespace ostrand {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReadBuffer = 1024 * 1024;
constexpr std::uint64_t kConflictLimitS = 119;  // 409 is asked again while at most this long has passed
constexpr std::uint64_t kBusyLimitS = 900;      // 503: while less than this
constexpr std::size_t kReuseThreads = 4;

fs::path folder_of(const fs::path& p) { return p.parent_path().empty() ? fs::path(".") : p.parent_path(); }

std::string leaf(const fs::path& p) { return p.filename().string(); }

// The folder of `e`'s file, its part file and its resume record, made with `make`; everything in
// it is written, replaced and removed through this descriptor. Below a listed file's root its
// folders are made and opened one at a time without following a link: the server names them, and
// a link the user keeps there must not lead the server's bytes elsewhere. The walk is made again
// for every use, so a link planted while the download runs is met, not gone round.
Result<File> entry_folder(const DownloadEntry& e, bool make) {
    const fs::path folder = folder_of(e.dest);
    const std::string where = fmt::format("cannot {} {}", make ? "create" : "open", folder.string());
    if (e.root.empty()) {
        if (make) {
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec) return fail_os(where, ec.value(), Retry::Local);
        }
        return with_context(open_dir(folder), where, Retry::Local);
    }
    return with_context(open_folder_below(e.root, e.dest, make), where, Retry::Local);
}

std::uint64_t covered(const ByteRanges& r) {
    std::uint64_t n = 0;
    for (auto [s, e] : r) n += e - s;
    return n;
}

// The ranges the resume record beside `part` claims, when it still describes this entry (both
// without a time counts as the same) and the part file.
ByteRanges record_ranges(const File& dir, const File& part, const FileDownload& f) {
    auto meta = file_meta(part);
    auto text = refuse_foreign_part_at(dir, leaf(f.resume));
    if (!meta || !text) return {};
    auto st = accept_resume_record(*text, f.entry.bytes, f.entry.modified, meta->size, true);
    return st ? std::move(st->ranges) : ByteRanges{};
}

// Replaces the resume record with what `f.held` says, through the folder walked again.
Result<void> write_record(const FileDownload& f) {
    File dir = OST_TRY_CTX(entry_folder(f.entry, false), fmt::format("cannot write {}", f.resume.string()), Retry::Local);
    return write_state_file_at(dir, leaf(f.resume),
                               write_resume_record(ResumeState{1, f.entry.bytes, f.entry.modified, f.held}), f.resume);
}

// The part file opened for writing in its folder.
Result<File> open_part(const FileDownload& f) {
    File dir = OST_TRY(entry_folder(f.entry, false));
    return refuse_reparse_part_at(dir, leaf(f.part));
}

// What the server says of its copy of a file (its description of the ticket's one file, or of one
// listed file), when it describes a file of the size being fetched.
template <class Copy>
void take_server_checksum(const Result<std::optional<Copy>>& answer, FileDownload& f) {
    if (!answer || !*answer) return;
    const Copy& r = **answer;
    if (r.bytes && *r.bytes != f.entry.bytes) return;
    f.checksum = r.checksum ? digest_from_hex(*r.checksum) : std::nullopt;
    f.checksum_later = !f.checksum && r.checking;
}

// Every file's checksum, asked before the first range so that a server that must read its copies
// first starts now: the ticket's one file by the file call, the files of a folder by the clash
// call with checksums on. A failed call, or a file the server gives none for, leaves that file
// unchecked.
void ask_server_checksums(const ApiClient& api, const Ticket& t, std::vector<std::unique_ptr<FileDownload>>& files) {
    if (files.empty()) return;
    if (files.size() == 1 && files.front()->entry.name.empty()) {
        take_server_checksum(fetch_remote_file(api, t, files.front()->entry.bytes, true), *files.front());
        return;
    }
    std::vector<FileEntry> asked;
    std::map<std::string, FileDownload*> by_name;
    for (auto& f : files) {
        if (f->entry.name.empty() || !by_name.emplace(f->entry.name, f.get()).second) continue;
        asked.push_back(FileEntry{f->entry.name, f->entry.bytes});
    }
    auto clashes = check_ticket_clashes(api, t, asked, true);
    if (!clashes) return;
    for (Clash& c : *clashes) {
        auto it = by_name.find(c.path);
        if (it == by_name.end() || c.folder) continue;
        take_server_checksum(Result<std::optional<Clash>>(std::move(c)), *it->second);
        by_name.erase(it);  // a path described twice counts once
    }
}

// Whether the whole part file is what the server holds, read on several threads; false when `stop`
// ended the reading. A mismatch drops the part file and its record, since no range of them can be
// trusted, and fails the try so that the runner can take another route.
Result<bool> check_whole_part(const ApiClient& api, const Ticket& t, const std::atomic<bool>& stop, FileDownload& f) {
    if (f.checksum_later) {
        ProgressTicker silent;
        if (f.entry.name.empty()) take_server_checksum(wait_remote_file(api, t, f.entry.bytes, silent), f);
        else take_server_checksum(wait_listed_file(api, t, FileEntry{f.entry.name, f.entry.bytes}, silent), f);
        f.checksum_later = false;
    }
    if (!f.checksum) return true;
    const std::string where = fmt::format("cannot read {}", f.part.string());
    File dir = OST_TRY_CTX(entry_folder(f.entry, false), where, Retry::Local);
    File part = OST_TRY_CTX(refuse_reparse_part_at(dir, leaf(f.part)), where, Retry::Local);
    auto digest = hash_file_tree(part.fd(), f.entry.bytes, 0, &stop);
    if (!digest) {
        if (stop.load()) return false;
        return std::unexpected(std::move(digest).error().context(where, Retry::Local));
    }
    if (*digest != *f.checksum) {
        part = File();
        remove_at(dir, leaf(f.part));
        remove_at(dir, leaf(f.resume));
        return failf("{} from {} does not match the server's BLAKE3 checksum; what arrived was dropped",
                     clean_peer_text(f.entry.dest.filename().string()), api.host_label);
    }
    f.verified = true;
    return true;
}

Result<void> move_part_into_place(const FileDownload& f) {
    const std::string where = fmt::format("cannot move {} into place", f.part.string());
    File dir = OST_TRY_CTX(entry_folder(f.entry, false), where, Retry::Local);
    // Owner-only while it fills; the finished file gets what a new file would.
    {
        auto part = refuse_reparse_part_at(dir, leaf(f.part));
        if (part) (void)set_file_mode(*part, new_file_mode());
    }
    OST_TRY_CTX(rename_at(dir, leaf(f.part), dir, leaf(f.entry.dest)), where, Retry::Local);
    remove_at(dir, leaf(f.resume));
    return {};
}

// An empty file: made new beside the destination and renamed over it, never written through a
// link that may stand at the destination.
Result<void> place_empty_file(const DownloadEntry& e) {
    const std::string where = fmt::format("cannot write {}", e.dest.string());
    File dir = OST_TRY(entry_folder(e, true));
    const std::string part = leaf(OST_TRY(part_file_name(e.dest)));
    File made = OST_TRY_CTX(create_fresh_file_at(dir, part), where, Retry::Local);
    (void)set_file_mode(made, new_file_mode());
    if (auto r = rename_at(dir, part, dir, leaf(e.dest)); !r) {
        remove_at(dir, part);
        return std::unexpected(std::move(r).error().context(where, Retry::Local));
    }
    return {};
}

// The runs a compare step found unchanged in the older copy at the destination are copied into
// the part file before any range is asked for and recorded as held, so they never travel. The plan
// is the one the direct route reads too; it serves once.
Result<void> reuse_older_copy(FileDownload& f, const File& part) {
    auto seed = open_seed_basis(f.part, f.entry.bytes, *f.entry.modified);
    remove_seed_plan(f.part);
    if (!seed) return {};
    const std::vector<Reuse> pieces = runs_still_missing(seed->runs, f.held);
    if (pieces.empty()) return {};
    CopyJobList list;
    list.jobs = split_copy_jobs(pieces);
    const std::size_t n =
        std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), list.jobs.size(), kReuseThreads});
    std::atomic<bool> failed{false};
    std::vector<Result<void>> results(n);
    {
        std::vector<std::jthread> workers;
        for (auto& r : results)
            workers.emplace_back([&seed, &part, &list, &failed, rp = &r] { *rp = copy_basis_jobs(seed->basis, part, list, failed); });
    }
    const std::string where = fmt::format("cannot copy into {}", f.part.string());
    for (auto& r : results)
        if (!r) return std::unexpected(std::move(r).error().context(where));
    // The record claims only what is on disk.
    OST_TRY_CTX(datasync_file(part), fmt::format("cannot write {}", f.part.string()), Retry::Local);
    for (const Reuse& p : pieces) f.held = merge_held(std::move(f.held), p.at, p.at + p.len);
    return write_record(f);
}

Result<std::unique_ptr<FileDownload>> prepare(const DownloadEntry& e) {
    auto f = std::make_unique<FileDownload>();
    f->entry = e;
    f->part = OST_TRY(part_file_name(e.dest));
    f->resume = resume_path_of(f->part);
    File dir = OST_TRY(entry_folder(e, true));
    std::optional<File> file;
    if (auto earlier = refuse_reparse_part_at(dir, leaf(f->part))) {
        remove_dead_writers_temps_at(dir, leaf(f->resume));
        f->held = record_ranges(dir, *earlier, *f);
        if (!f->held.empty()) file = std::move(*earlier);
    }
    if (!file)
        file = OST_TRY_CTX(create_fresh_file_at(dir, leaf(f->part)), fmt::format("cannot create {}", f->part.string()),
                           Retry::Local);
    OST_TRY_CTX(set_file_length(*file, e.bytes), fmt::format("cannot size {}", f->part.string()), Retry::Local);
    if (e.modified) OST_TRY(reuse_older_copy(*f, *file));
    else remove_seed_plan(f->part);
    return f;
}

struct Shared {
    Shared(const ApiClient& a, const Ticket& tk, std::vector<std::unique_ptr<FileDownload>>& f, const std::atomic<bool>& st,
           const HttpsProgress& p)
        : api(a), t(tk), files(f), stop(st), progress(p) {}
    const ApiClient& api;
    const Ticket& t;
    std::vector<std::unique_ptr<FileDownload>>& files;
    const std::atomic<bool>& stop;
    const HttpsProgress& progress;
    std::atomic<std::uint64_t> counter{0};
    std::atomic<bool> stopped{false};
    std::mutex queue_mu;
    std::deque<RangeJob> queue;
    std::mutex error_mu;
    std::optional<Error> error;
};

Result<HttpResponse> ask_range(Shared& s, const FileDownload& f, const RangeJob& job) {
    HttpRequest r = content_range_request(s.api, s.t, f.entry.name, job.start, job.end);
    r.cancel = &s.stop;
    const auto began = s.api.clock->steady();
    for (;;) {
        HttpResponse answer = OST_TRY(send_api_request(s.api, r));
        const auto status = answer.status();
        if (status == 409 || status == 503) {
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(s.api.clock->steady() - began).count();
            const bool again = status == 409 ? static_cast<std::uint64_t>(waited) <= kConflictLimitS
                                             : static_cast<std::uint64_t>(waited) < kBusyLimitS;
            if (again) {
                const std::uint64_t wait = retry_after_seconds(answer).value_or(status == 409 ? 5 : 10);
                { HttpResponse dropped = std::move(answer); }
                s.api.clock->sleep(std::chrono::seconds(wait));
                continue;
            }
        }
        if (status < 200 || status > 299) {
            auto refused = read_api_answer(s.api, std::move(answer));
            if (!refused) return std::unexpected(std::move(refused).error());
            return failf("{} answered a range with status {}", s.api.host_label, status);
        }
        return answer;
    }
}

// A part file that holds every byte: checked against the server's checksum, then moved into place.
Result<void> place_whole_part(Shared& s, FileDownload& f) {
    if (!OST_TRY(check_whole_part(s.api, s.t, s.stop, f))) {
        s.stopped = true;
        return {};
    }
    return move_part_into_place(f);
}

Result<void> fetch_content_range(Shared& s, const RangeJob& job) {
    FileDownload& f = *s.files.at(job.file);
    const std::uint64_t size = f.entry.bytes;
    auto asked = ask_range(s, f, job);
    // A request the stop cut short leaves its range to a later leg.
    if (!asked && s.stop.load()) {
        s.stopped = true;
        return {};
    }
    HttpResponse answer = OST_TRY(std::move(asked));
    const bool whole = job.start == 0 && job.end == size;
    if (answer.status() != 206 && !whole)
        return failf("{} sent the whole file when part of it was asked for", s.api.host_label);
    if (answer.status() == 206) OST_TRY(check_content_range(s.api, answer, job.start, job.end, size));
    File file = OST_TRY_CTX(open_part(f), fmt::format("cannot write {}", f.part.string()), Retry::Local);
    std::vector<std::uint8_t> buf(kReadBuffer);
    std::uint64_t pos = job.start;
    for (;;) {
        if (s.stop.load()) break;
        auto got = answer.read(buf);
        if (!got && s.stop.load()) break;
        if (!got) return std::unexpected(std::move(got).error().context(fmt::format("the download from {} broke off", s.api.host_label)));
        if (*got == 0) {
            if (pos == job.end) break;
            return failf("the download from {} broke off", s.api.host_label);
        }
        if (*got > job.end - pos) return failf("{} sent more than was asked for", s.api.host_label);
        OST_TRY_CTX(pwrite_all(file, std::span(buf.data(), *got), pos), fmt::format("cannot write {}", f.part.string()),
                    Retry::Local);
        pos += *got;
        const std::uint64_t now = s.counter.fetch_add(*got) + *got;
        if (s.progress) s.progress(now);
    }
    if (pos < job.end) s.stopped = true;
    if (pos == job.start) return {};
    // The record claims only what is on disk.
    OST_TRY_CTX(datasync_file(file), fmt::format("cannot write {}", f.part.string()), Retry::Local);
    file = File();
    {
        std::unique_lock lock(f.mu);
        f.held = merge_held(std::move(f.held), job.start, pos);
        if (covered(f.held) != size) return write_record(f);
    }
    return place_whole_part(s, f);
}

void copy_worker_loop(Shared& s) {
    for (;;) {
        {
            std::lock_guard lock(s.error_mu);
            if (s.error) return;
        }
        if (s.stop.load()) return;
        RangeJob job;
        {
            std::lock_guard lock(s.queue_mu);
            if (s.queue.empty()) return;
            job = s.queue.front();
            s.queue.pop_front();
        }
        if (auto r = fetch_content_range(s, job); !r) {
            std::lock_guard lock(s.error_mu);
            if (!s.error) s.error = std::move(r).error();
            return;
        }
    }
}

}  // namespace

ByteRanges merge_held(ByteRanges ranges, std::uint64_t start, std::uint64_t end) {
    ranges.emplace_back(start, end);
    std::sort(ranges.begin(), ranges.end());
    ByteRanges out;
    for (auto [s, e] : ranges) {
        if (!out.empty() && s <= out.back().second) out.back().second = std::max(out.back().second, e);
        else out.emplace_back(s, e);
    }
    return out;
}

std::uint64_t range_piece_size(std::uint64_t total, std::uint64_t connections) {
    const std::uint64_t conns = std::max<std::uint64_t>(connections, 1);
    return std::clamp(total / (conns * 8), kRangePieceMin, kRangePieceMax);
}

std::vector<RangeJob> range_jobs(std::size_t file, std::uint64_t size, const ByteRanges& held, std::uint64_t piece) {
    std::vector<RangeJob> jobs;
    for (std::uint64_t w = 0; w < size; w += piece) {
        const std::uint64_t wend = std::min(w + piece, size);
        std::uint64_t pos = w;
        for (auto [s, e] : held) {
            if (e <= pos) continue;
            if (s >= wend) break;
            if (s > pos) jobs.push_back({file, pos, s});
            pos = e;
            if (pos >= wend) break;
        }
        if (pos < wend) jobs.push_back({file, pos, wend});
    }
    return jobs;
}

Result<void> finish_ticket_transfer(const ApiClient& api, const Ticket& t) {
    HttpRequest r = ticket_request(api, "POST", "/api/v1/transfers/ticket/done");
    set_ticket_header(r, t.s);
    r.body = std::string();  // no body, said with a length of 0 so no reader waits for one
    r.timeout = std::chrono::seconds(30);
    HttpResponse answer = OST_TRY(send_api_request(api, r));
    if (answer.status() >= 200 && answer.status() <= 299) {
        (void)answer.read_all(1 << 20);
        return {};
    }
    OST_TRY(read_api_answer(api, std::move(answer)));
    return {};
}

Result<DownloadOutcome> ranged_download(const ApiClient& api, const Ticket& t, const std::vector<DownloadEntry>& entries,
                                        std::uint64_t connections, const std::atomic<bool>& stop,
                                        const HttpsProgress& progress) {
    std::vector<std::unique_ptr<FileDownload>> files;
    for (const auto& e : entries) {
        if (e.bytes == 0) OST_TRY(place_empty_file(e));
        else files.push_back(OST_TRY(prepare(e)));
    }
    ask_server_checksums(api, t, files);
    Shared s(api, t, files, stop, progress);
    std::uint64_t total = 0, held_total = 0;
    for (const auto& f : files) total += f->entry.bytes;
    const std::uint64_t conns = std::max<std::uint64_t>(connections, 1);
    const std::uint64_t piece = range_piece_size(total, conns);
    for (std::size_t i = 0; i < files.size(); ++i) {
        ByteRanges held;
        {
            std::lock_guard lock(files[i]->mu);
            held = files[i]->held;
        }
        held_total += covered(held);
        auto jobs = range_jobs(i, files[i]->entry.bytes, held, piece);
        if (jobs.empty()) OST_TRY(place_whole_part(s, *files[i]));
        s.queue.insert(s.queue.end(), jobs.begin(), jobs.end());
    }
    if (progress) progress(held_total);
    s.counter = held_total;
    {
        std::vector<std::jthread> workers;
        for (std::uint64_t i = 0; i < conns; ++i) workers.emplace_back([&s] { copy_worker_loop(s); });
    }
    if (s.error) return std::unexpected(std::move(*s.error));
    DownloadOutcome out;
    out.finished = s.queue.empty() && !s.stopped.load();
    if (out.finished) OST_TRY(finish_ticket_transfer(api, t));
    out.verified = out.finished && !files.empty() &&
                   std::all_of(files.begin(), files.end(), [](const auto& f) { return f->verified; });
    out.bytes = s.counter.load() - held_total;
    return out;
}

}  // namespace ostrand
