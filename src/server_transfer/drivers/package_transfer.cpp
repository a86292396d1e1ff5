#include "server_transfer/drivers/package_transfer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "api/api_client.hpp"
#include "api/client_settings.hpp"
#include "engine/data/place.hpp"
#include "engine/data/tree_sink.hpp"
#include "engine/session/transfer_setup.hpp"
#include "pieces/dest_names.hpp"
#include "pieces/listing_limit.hpp"
#include "pieces/rate_pacer.hpp"
#include "pieces/work_pool.hpp"
#include "platform/dirfs.hpp"
#include "platform/text.hpp"
#include "proto/peer_text.hpp"
#include "server_transfer/drivers/package_data_port.hpp"
#include "server_transfer/roads/https_rows.hpp"
#include "server_transfer/roads/https_tries.hpp"
#include "server_transfer/roads/package_download.hpp"
#include "version/check.hpp"
#include "version/version.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

// At least 8 MiB: an existing file this large is worth resuming and comes last.
constexpr std::uint64_t kBigExisting = 8 * 1024 * 1024;

// The files the data port carries at once, each on its own ticket: a session each, with its lanes
// and threads, so fewer than HTTPS's workers; enough to overlap the calls and handshake that a
// small file spends most of its time on.
constexpr std::size_t kDataPortFilesAtOnce = 4;

std::string shown(const std::string& server_path) { return clean_peer_text(server_path); }

// A row label padded to 14 characters, and never touching the text after it.
std::string padded(std::string_view label) {
    std::string s(label);
    s.resize(std::max<std::size_t>(14, s.size() + 1), ' ');
    return s;
}

std::string info_lines(const Package& p, const std::string& dest) {
    std::string subject(trim_unicode(p.subject));
    std::string title = subject.empty() ? std::string("Package") : "\"" + clean_peer_text(subject) + "\"";
    // The totals the server claims are shown only as the listing bears them out: its own count and sum.
    const PackageTotals listed = listed_totals(p);
    std::string out = fmt::format("{} from {}: {} file{}, {}\n", title, clean_peer_text(p.sender), listed.files,
                                  listed.files == 1 ? "" : "s", format_server_size(listed.bytes));
    if (p.expires_at) out += "The link stops working at " + clean_peer_text(*p.expires_at) + ".\n";
    out += "Saving into " + dest + "\n";
    return out;
}

// The route a file took, in the tally: a run of one route is named once.
void tally_route(GetTally& tally, const std::string& route) {
    if (tally.routes.empty() || tally.routes.back() != route) tally.routes.push_back(route);
}

// What a data port road's run report says of the `files` files it brought.
void tally_report(GetTally& tally, const RunReport& r, std::uint64_t files) {
    if (!r.routes.empty()) {
        for (const auto& route : r.routes) tally_route(tally, route);
    } else {
        tally_route(tally, r.transport == "udp" ? "udp" : "tcp");
    }
    if (r.transport != "https") tally.transport = r.transport;
    if (r.verified == true) tally.checked += files;
}

// The get's run report: the files that arrived, the routes they took, and whether a checksum
// confirmed every one of them (false when any arrived unconfirmed; null when none arrived).
RunReport package_report(const GetTally& tally, double seconds) {
    RunReport r = new_run_report("get", "download");
    if (!tally.routes.empty() && tally.routes.back() == "https") {
        r.transport = "https";
        r.transport_label = "HTTPS";
    } else if (!tally.transport.empty()) {
        set_report_transport(r, tally.transport);
    }
    r.routes = tally.routes;
    r.bytes = tally.bytes;
    // What earlier runs left counts as resumed, so the rate is of what moved in this one.
    r.resumed_bytes = tally.bytes > tally.moved ? tally.bytes - tally.moved : 0;
    r.seconds = seconds;
    r.goodput_mbps = goodput_mbps(r.bytes, r.resumed_bytes, seconds);
    if (tally.files > 0) r.verified = tally.checked >= tally.files;
    return r;
}

Result<void> get_package(const PackageJob& job, const TicketWorld& world, GetTally& tally);

}  // namespace

Result<void> run_package_job(const PackageJob& job, const TicketWorld& world) {
    // Made before anything moves: a download writes no rate-control lines here (the server sends),
    // yet the file asked for is there, emptied, whichever road the files take.
    if (job.opts.log) OST_TRY(open_log_file(job.opts, std::nullopt));
    const auto started = world.clock->steady();
    GetTally tally;
    Result<void> got = get_package(job, world, tally);
    if (!job.json) return got;
    const double secs = std::chrono::duration<double>(world.clock->steady() - started).count();
    RunReport report = package_report(tally, secs);
    if (!got) set_report_error(report, got.error());
    OST_TRY(write_run_summary(report, *job.json));
    return got;
}

namespace {

// The link of `job`, its package read and the version check heard; a package that needs a
// passcode not given, or one that is wrong, ends it here.
Result<std::pair<PackageLink, Package>> open_package(const PackageJob& job, const TicketWorld& world) {
    auto client = HttpClient::create(link_client_settings(user_agent(), job.insecure));
    if (!client) return std::unexpected(std::move(client).error().context("could not set up HTTPS"));
    PackageLink link;
    link.origin = job.link.origin;
    link.host_label = job.link.host_label;
    link.token = job.link.token;
    if (job.passcode && !trim_unicode(*job.passcode).empty()) link.passcode = *job.passcode;
    link.client = *client;
    link.insecure = job.insecure;
    link.clock = world.clock;
    link.tries = CallTries{.max_tries = job.retry.enabled ? std::max<std::uint32_t>(job.retry.max_tries, 1) : 1,
                           .limit = job.retry.limit};
    // The busy lines of the link's calls are notices like the rest: --quiet silences them.
    link.notice = world.notice.quieted(job.quiet);

    VersionCheck check = start_web_version_check(link.client, link.origin);
    // A failure before the notice abandons the check unheard.
    Package package = OST_TRY(fetch_package(link));
    OST_TRY(show_update_notice(std::move(check), job.quiet || job.json.has_value(), system_notice_settings(world.notice)));
    if (package.needs_passcode && !package.unlocked) {
        if (link.passcode) return fail("the passcode is not right. Check it with the sender and try again.");
        return fail("this package needs a passcode. The sender tells you it separately; add --passcode CODE.");
    }
    link.download_key = package.download_key;
    return std::pair{std::move(link), std::move(package)};
}

// The package's files and folders under `dest`, every name checked and the folders made, before
// any file is written: a listing past reason, a name leaving the folder or one the destination
// cannot take, and a link of the user's on a named path (which would lead the server's bytes out
// of the folder), are refused first.
Result<std::vector<PlannedFile>> plan_files(const Package& package, const std::string& dest) {
    std::uint64_t name_bytes = 0;
    for (const auto& f : package.files) name_bytes += f.path.size();
    OST_TRY(check_listing_size(package.files.size() + package.folders.size(), name_bytes));
    auto refuse_links = [&](const std::string& name) -> Result<void> {
        if (auto link = link_on_the_way(dest, name)) return std::unexpected(link_in_destination(*link));
        return {};
    };
    std::vector<PlannedFile> planned;
    planned.reserve(package.files.size());
    for (const auto& f : package.files) {
        // Joined apart: a failure leaving in the middle of the initializer would skip the
        // destructors of the members made before it.
        fs::path target = OST_TRY(safe_join_server_path(dest, f.path));
        planned.push_back({f.path, f.size, std::move(target), f.checksum, dest});
        OST_TRY(refuse_links(f.path));
    }
    std::vector<fs::path> folders;
    for (const auto& name : package.folders) {
        folders.push_back(OST_TRY(safe_join_server_path(dest, name)));
        OST_TRY(refuse_links(name));
    }
    for (const auto& f : planned) OST_TRY(check_dest_name(f.target));
    for (const auto& folder : folders) OST_TRY(check_dest_name(folder));
    for (const auto& folder : folders) OST_TRY_CTX(make_folder_below(dest, folder), "could not make " + folder.string());
    return planned;
}

// The "Done:" line: what arrived, at the rate of what moved in this run (not what earlier runs
// left), and whether a checksum confirmed every file that arrived.
std::string done_line(const GetTally& tally, double secs) {
    std::string checked;
    if (tally.files > 0)
        checked = tally.checked >= tally.files ? ", verified" : ", not verified (the server gave no checksum)";
    return fmt::format("Done: {} downloaded ({}, {:.1f} Mbit/s), {} already here, {} failed, in {}s{}\n", tally.files,
                       format_server_size(tally.bytes), static_cast<double>(tally.moved) * 8.0 / secs / 1e6, tally.kept,
                       tally.failures.size(), static_cast<long long>(std::nearbyint(secs)), checked);
}

// What a get ends with once its files went: nothing when every file arrived, else how many did not,
// and apart from them those whole and checked in place whose ticket's end the server never heard.
Result<void> get_ending(const GetTally& tally, std::size_t listed) {
    if (tally.failures.empty()) return {};
    const std::size_t missing = tally.failures.size() - tally.untold;
    const std::string untold =
        tally.untold == 0
            ? std::string()
            : fmt::format("{} of {} files arrived whole and checked, but the server could not be told so.", tally.untold,
                          listed);
    if (missing == 0) return fail(untold);
    return failf(
        "{}{} of {} files did not arrive. Run the same command again with --if-exists compare: files already here "
        "are skipped.",
        untold.empty() ? "" : untold + " ", missing, listed);
}

Result<void> get_package(const PackageJob& job, const TicketWorld& world, GetTally& tally) {
    const std::string dest = job.dest.value_or(".");
    auto [link, package] = OST_TRY(open_package(job, world));
    if (!job.quiet) world.notice(info_lines(package, dest));
    std::vector<PlannedFile> planned = OST_TRY(plan_files(package, dest));

    auto started = world.clock->steady();
    IfExists mode = OST_TRY(resolve_if_exists_mode(job.if_exists));
    // Each planned file moves on once: a long package is never held twice.
    const std::size_t listed = planned.size();
    std::vector<PlannedFile> fetch, present;
    // The files that replace one at their target, which each says once it did.
    std::set<fs::path> replacing;
    for (auto& f : planned) {
        std::error_code ec;
        const bool there = fs::is_regular_file(f.target, ec);
        if (there) replacing.insert(f.target);
        (there && mode != IfExists::replace ? present : fetch).push_back(std::move(f));
    }
    planned = {};
    // The data port only when the server offers it and the user did not ask for HTTPS alone.
    const bool fast_path = package.fast_path && !job.https_only;
    OST_TRY(download_ticket_files(link, std::move(fetch), dest, job.opts, fast_path, job.quiet, tally, world, replacing));
    if (!present.empty()) {
        auto again = resolve_existing_for_get(link, std::move(present), mode, fast_path, job.quiet, tally.kept, world);
        OST_TRY(download_ticket_files(link, std::move(again), dest, job.opts, fast_path, job.quiet, tally, world, replacing));
    }
    double secs = std::max(0.001, std::chrono::duration<double>(world.clock->steady() - started).count());
    if (!job.quiet) world.notice(done_line(tally, secs));
    return get_ending(tally, listed);
}

// One run of files into their targets, a get's first or its replacements: the tally, the notices
// and the pace every file of it shares.
class FileRun {
public:
    FileRun(const PackageLink& link, const XferOpts& options, bool fast_path, bool quiet,
            const std::set<fs::path>& replacing, GetTally& tally, const TicketWorld& world)
        : link_(link), options_(options), fast_path_(fast_path), quiet_(quiet), replacing_(replacing), tally_(tally),
          world_(world), pacer_(options.max_rate, *link.clock) {}

    // Several files together over one ticket, when the server allows it; the files left over.
    std::vector<PlannedFile> together(std::vector<PlannedFile> first, const fs::path& dest);
    // Every file of `files` fetched, several side by side where they can be.
    Result<void> each(std::vector<PlannedFile> files);

private:
    struct Got {
        Result<void> r;
        bool arrived = false;  // over the data port, whole and checked in place (even when `r` failed)
        bool verified = false;
        std::uint64_t moved = 0;
    };
    Result<void> get_one(const PlannedFile& f, TransferObserver* watch, const XferOpts& opts);
    Got over_data_port(const PlannedFile& f, const XferOpts& opts);
    Got over_https(const PlannedFile& f, TransferObserver* watch, const XferOpts& opts);
    void count(const PlannedFile& f, const Got& got);
    void say(const std::string& line) {
        std::lock_guard lock(mu_);
        world_.notice(line);
    }

    const PackageLink& link_;
    const XferOpts& options_;
    const bool fast_path_;
    const bool quiet_;
    const std::set<fs::path>& replacing_;
    GetTally& tally_;
    const TicketWorld& world_;
    RatePacer pacer_;  // --max-rate over every file and connection of the run
    std::mutex mu_;    // the tally and the notices, for files fetched side by side
};

std::vector<PlannedFile> FileRun::together(std::vector<PlannedFile> first, const fs::path& dest) {
    if (!fast_path_ || first.size() < 2 || options_.transport == TransportChoice::Https) return first;
    RunReport report;
    auto together = get_files_together(link_, first, dest, options_, quiet_, world_.notice, report);
    if (!together) {
        if (!quiet_)
            world_.notice("  getting them together did not work (" + clean_peer_text(together.error().chain_text()) +
                          "); carrying on file by file\n");
        return first;
    }
    if (!*together) return first;
    std::vector<PlannedFile> left = std::move(**together);
    std::uint64_t arrived = 0;
    for (const auto& f : first) {
        if (std::any_of(left.begin(), left.end(), [&](const PlannedFile& m) { return m.target == f.target; })) continue;
        ++tally_.files;
        tally_.bytes += f.size;
        ++arrived;
        if (replacing_.contains(f.target) && !quiet_) world_.notice("  replaced  " + shown(f.server_path) + "\n");
    }
    tally_report(tally_, report, arrived);
    tally_.moved += moved_bytes(report);
    return left;
}

FileRun::Got FileRun::over_data_port(const PlannedFile& f, const XferOpts& opts) {
    Got got;
    RunReport report;
    bool placed = false;
    auto own = get_file_over_ticket(link_, f, opts, quiet_, world_.notice, report, placed);
    if (own && *own) {
        got.arrived = true;
        got.moved = moved_bytes(report);
        std::lock_guard lock(mu_);
        tally_report(tally_, report, 1);
    } else if (placed) {
        // Done is done: the file is whole and checked in place; only its ticket's end failed.
        got.arrived = true;
        got.moved = moved_bytes(report);
        got.r = std::unexpected(
            std::move(own).error().context("it arrived whole and checked, but the server could not be told so"));
    } else if (!own && !quiet_) {
        say("  the data port did not work (" + clean_peer_text(own.error().chain_text()) + "); carrying on over HTTPS\n");
    }
    return got;
}

FileRun::Got FileRun::over_https(const PlannedFile& f, TransferObserver* watch, const XferOpts& opts) {
    // Each file is a run of its own: its calls' tries end by one deadline, and a call that spends
    // them ends the file's tries.
    Got got;
    const RetryPolicy policy{link_.tries.limit, link_.tries.max_tries, link_.tries.max_tries > 1};
    PackageLink own = link_;
    own.tries.run = run_tries(*link_.clock, policy.limit);
    got.r = https_tries(policy, own.tries, *link_.clock, link_.notice, "download", [&]() -> Result<void> {
        got.verified = OST_TRY(download_file_parts(own, f, opts.lanes, watch, &pacer_, &got.moved)).verified;
        return {};
    });
    return got;
}

void FileRun::count(const PlannedFile& f, const Got& got) {
    std::lock_guard lock(mu_);
    tally_.moved += got.moved;
    if (got.r && !got.arrived) {
        tally_route(tally_, "https");
        if (got.verified) ++tally_.checked;
    }
    if (got.r) {
        ++tally_.files;
        tally_.bytes += f.size;
        if (replacing_.contains(f.target) && !quiet_) world_.notice("  replaced  " + shown(f.server_path) + "\n");
        return;
    }
    std::string why = got.r.error().chain_text();
    world_.notice("  failed  " + shown(f.server_path) + ": " + why + "\n");
    tally_.failures.emplace_back(f.server_path, std::move(why));
    if (got.arrived) ++tally_.untold;
}

Result<void> FileRun::get_one(const PlannedFile& f, TransferObserver* watch, const XferOpts& opts) {
    const fs::path folder = f.target.parent_path();
    if (!f.root.empty()) OST_TRY_CTX(open_folder_below(f.root, f.target, true), "could not make " + folder.string());
    else if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(Error::os("could not make " + folder.string(), ec.value()));
    }
    if (!quiet_) say("  getting  " + shown(f.server_path) + " (" + format_server_size(f.size) + ")\n");
    Got got;
    if (fast_path_) got = over_data_port(f, opts);
    if (!got.arrived) {
        Got https = over_https(f, watch, opts);
        https.moved += got.moved;
        got = std::move(https);
    }
    count(f, got);
    return {};
}

Result<void> FileRun::each(std::vector<PlannedFile> files) {
    // A file fetched over HTTPS shows its row where the notices reach a terminal.
    const auto row = file_row_observer(!quiet_ && link_.notice.terminal(), link_.notice, format_server_size);
    // The files go several at a time, so that a package of many small files costs its round trips
    // divided by the workers. Over HTTPS alone, the files of one stream do, each worker on a
    // connection of the client's pool that its next file reuses; a larger file takes the workers
    // for its parts. Over the data port every file its own ticket carries does, each a session of
    // its own, a few side by side.
    std::deque<PlannedFile> side_by_side;
    std::vector<PlannedFile> rest;
    for (auto& f : files) {
        if (fast_path_ || fetched_as_one_stream(f, options_.lanes)) side_by_side.push_back(std::move(f));
        else rest.push_back(std::move(f));
    }
    const std::size_t most = fast_path_ ? kDataPortFilesAtOnce : https_workers(options_.lanes);
    const std::size_t workers = side_by_side.size() < 2 ? 1 : std::min<std::size_t>(most, side_by_side.size());
    // Side by side, no file has a live line of its own: the lines would write over each other.
    XferOpts together = options_;
    if (workers > 1) together.interactive = false;
    OST_TRY(run_workers(
        workers, side_by_side,
        [&](const PlannedFile& f) { return get_one(f, workers > 1 ? nullptr : row.get(), together); },
        [] { return false; }));
    for (const auto& f : rest) OST_TRY(get_one(f, row.get(), options_));
    return {};
}

}  // namespace

Result<void> download_ticket_files(const PackageLink& link, std::vector<PlannedFile> files, const fs::path& dest,
                                   const XferOpts& options, bool fast_path, bool quiet, GetTally& tally,
                                   const TicketWorld& world, const std::set<fs::path>& replacing) {
    std::vector<PlannedFile> first, big;
    for (auto& f : files) {
        std::error_code ec;
        bool is_big = options.resume && fs::is_regular_file(f.target, ec) && fs::file_size(f.target, ec) >= kBigExisting && !ec;
        (is_big ? big : first).push_back(std::move(f));
    }
    FileRun run(link, options, fast_path, quiet, replacing, tally, world);
    first = run.together(std::move(first), dest);
    first.insert(first.end(), std::make_move_iterator(big.begin()), std::make_move_iterator(big.end()));
    return run.each(std::move(first));
}

std::vector<PlannedFile> resolve_existing_for_get(const PackageLink& link, std::vector<PlannedFile> existing,
                                                  IfExists mode, bool fast_path, bool quiet, std::uint64_t& kept,
                                                  const TicketWorld& world) {
    ReplaceAnswer decision = mode == IfExists::replace ? ReplaceAnswer::Replace : ReplaceAnswer::Compare;
    if (mode == IfExists::ask) {
        std::size_t n = existing.size();
        std::string text = fmt::format("{} of these file{} already in that folder:\n", n, n == 1 ? " is" : "s are");
        for (std::size_t i = 0; i < n && i < 10; ++i) {
            const auto& f = existing[i];
            text += "  " + shown(f.server_path) + "\n";
            text += "    " + padded("here") + describe_local_file(f.target) + "\n";
            text += "    " + padded("in the package") + format_server_size(f.size) + "\n";
        }
        if (n > 10) text += fmt::format("  and {} more\n", n - 10);
        world.notice(text);
        decision = world.ask(n == 1 ? "Replace it?" : "Replace them?");
    }

    std::vector<PlannedFile> fetch;
    for (auto& f : existing) {
        switch (decision) {
        case ReplaceAnswer::Replace: fetch.push_back(std::move(f)); break;
        case ReplaceAnswer::Keep:
            ++kept;
            if (!quiet) world.notice("  kept  " + shown(f.server_path) + "\n");
            break;
        case ReplaceAnswer::Compare: {
            std::error_code ec;
            auto size = fs::file_size(f.target, ec);
            if (ec || size != f.size) {
                fetch.push_back(std::move(f));
                break;
            }
            // Without the server's checksum of its copy, equal sizes count as the same file.
            ServerCopy same = fast_path ? compare_with_package_copy(link, f, quiet) : ServerCopy::Unknown;
            if (same == ServerCopy::Different) {
                if (!quiet) world.notice("  different here, replacing  " + shown(f.server_path) + "\n");
                fetch.push_back(std::move(f));
                break;
            }
            ++kept;
            if (!quiet)
                world.notice((same == ServerCopy::Same ? "  already here, identical  " : "  already here  ") +
                             shown(f.server_path) + "\n");
            break;
        }
        }
    }
    return fetch;
}

}  // namespace ostrand
