#include "server_transfer/drivers/package_transfer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "api/api_client.hpp"
#include "api/client_settings.hpp"
#include "engine/data/place.hpp"
#include "engine/data/tree_sink.hpp"
#include "engine/session/transfer_setup.hpp"
#include "pieces/dest_names.hpp"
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

Result<void> get_package(const PackageJob& job, const TicketWorld& world, GetTally& tally) {
    const std::string dest = job.dest.value_or(".");
    const bool quiet = job.quiet;
    const XferOpts& options = job.opts;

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
    link.notice = world.notice.quieted(quiet);

    VersionCheck check = start_web_version_check(link.client, link.origin);
    // A failure before the notice abandons the check unheard.
    Package package = OST_TRY(fetch_package(link));
    OST_TRY(show_update_notice(std::move(check), quiet || job.json.has_value(), system_notice_settings(world.notice)));

    if (package.needs_passcode && !package.unlocked) {
        if (link.passcode) return fail("the passcode is not right. Check it with the sender and try again.");
        return fail("this package needs a passcode. The sender tells you it separately; add --passcode CODE.");
    }
    link.download_key = package.download_key;
    if (!quiet) world.notice(info_lines(package, dest));

    // A link of the user's on a named path would lead the server's bytes out of the folder: refused
    // before anything is written, and met again wherever a folder below it is made or opened.
    auto refuse_links = [&](const std::string& name) -> Result<void> {
        if (auto link = link_on_the_way(dest, name)) return std::unexpected(link_in_destination(*link));
        return {};
    };
    std::vector<PlannedFile> planned;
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
    // A name the destination cannot take fails before any folder or file is made.
    for (const auto& f : planned) OST_TRY(check_dest_name(f.target));
    for (const auto& folder : folders) OST_TRY(check_dest_name(folder));
    for (const auto& folder : folders)
        OST_TRY_CTX(make_folder_below(dest, folder), "could not make " + folder.string());

    auto started = world.clock->steady();
    IfExists mode = OST_TRY(resolve_if_exists_mode(job.if_exists));
    // Each planned file moves on once: a long package is never held twice.
    const std::size_t listed = planned.size();
    std::vector<PlannedFile> fetch, present;
    for (auto& f : planned) {
        std::error_code ec;
        bool there = mode != IfExists::replace && fs::is_regular_file(f.target, ec);
        (there ? present : fetch).push_back(std::move(f));
    }
    planned = {};
    // The data port only when the server offers it and the user did not ask for HTTPS alone.
    const bool fast_path = package.fast_path && !job.https_only;
    OST_TRY(download_ticket_files(link, std::move(fetch), dest, options, fast_path, quiet, tally, world));
    if (!present.empty()) {
        auto again = resolve_existing_for_get(link, std::move(present), mode, fast_path, quiet, tally.kept, world);
        OST_TRY(download_ticket_files(link, std::move(again), dest, options, fast_path, quiet, tally, world));
    }

    double secs = std::max(0.001, std::chrono::duration<double>(world.clock->steady() - started).count());
    if (!quiet)
        world.notice(fmt::format("Done: {} downloaded ({}, {:.1f} Mbit/s), {} already here, {} failed, in {}s\n",
                                 tally.files, format_server_size(tally.bytes),
                                 static_cast<double>(tally.bytes) * 8.0 / secs / 1e6, tally.kept,
                                 tally.failures.size(), static_cast<long long>(std::nearbyint(secs))));
    if (!tally.failures.empty()) {
        const std::size_t missing = tally.failures.size() - tally.untold;
        // A file in place whose end the server never heard is not one that did not arrive.
        const std::string untold =
            tally.untold == 0 ? std::string()
                              : fmt::format("{} of {} files arrived whole and checked, but the server could not be "
                                            "told so.",
                                            tally.untold, listed);
        if (missing == 0) return fail(untold);
        return failf(
            "{}{} of {} files did not arrive. Run the same command again with --if-exists compare: files already here "
            "are skipped.",
            untold.empty() ? "" : untold + " ", missing, listed);
    }
    return {};
}

}  // namespace

Result<void> download_ticket_files(const PackageLink& link, std::vector<PlannedFile> files, const fs::path& dest,
                                   const XferOpts& options, bool fast_path, bool quiet, GetTally& tally,
                                   const TicketWorld& world) {
    std::vector<PlannedFile> first, big;
    for (auto& f : files) {
        std::error_code ec;
        bool is_big = options.resume && fs::is_regular_file(f.target, ec) && fs::file_size(f.target, ec) >= kBigExisting && !ec;
        (is_big ? big : first).push_back(std::move(f));
    }

    if (fast_path && first.size() >= 2 && options.transport != TransportChoice::Https) {
        RunReport report;
        auto together = get_files_together(link, first, dest, options, quiet, world.notice, report);
        if (together && *together) {
            std::vector<PlannedFile> left = std::move(**together);
            std::uint64_t arrived = 0;
            for (const auto& f : first) {
                bool missing = std::any_of(left.begin(), left.end(), [&](const PlannedFile& m) { return m.target == f.target; });
                if (missing) continue;
                ++tally.files;
                tally.bytes += f.size;
                ++arrived;
            }
            tally_report(tally, report, arrived);
            first = std::move(left);
        } else if (!together) {
            if (!quiet)
                world.notice("  getting them together did not work (" + clean_peer_text(together.error().chain_text()) +
                             "); carrying on file by file\n");
        }
    }
    first.insert(first.end(), std::make_move_iterator(big.begin()), std::make_move_iterator(big.end()));

    // A file fetched over HTTPS shows its row where the notices reach a terminal.
    const auto row = file_row_observer(!quiet && link.notice.terminal(), link.notice, format_server_size);
    // --max-rate over every file and connection of the run.
    RatePacer pacer(options.max_rate, *link.clock);
    std::mutex mu;  // the tally and the notices, for files fetched side by side

    auto get_one = [&](const PlannedFile& f, TransferObserver* watch, const XferOpts& opts) -> Result<void> {
        const fs::path folder = f.target.parent_path();
        if (!f.root.empty()) OST_TRY_CTX(open_folder_below(f.root, f.target, true), "could not make " + folder.string());
        else if (!folder.empty()) {
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec) return std::unexpected(Error::os("could not make " + folder.string(), ec.value()));
        }
        auto say = [&](const std::string& line) {
            std::lock_guard lock(mu);
            world.notice(line);
        };
        if (!quiet) say("  getting  " + shown(f.server_path) + " (" + format_server_size(f.size) + ")\n");
        Result<void> r;
        bool arrived = false;
        if (fast_path) {
            RunReport report;
            bool placed = false;
            auto own = get_file_over_ticket(link, f, opts, quiet, world.notice, report, placed);
            if (own && *own) {
                arrived = true;
                std::lock_guard lock(mu);
                tally_report(tally, report, 1);
            } else if (placed) {
                // Done is done: the file is whole and checked in place; only its ticket's end failed.
                arrived = true;
                r = std::unexpected(std::move(own).error().context(
                    "it arrived whole and checked, but the server could not be told so"));
            } else if (!own && !quiet) {
                say("  the data port did not work (" + clean_peer_text(own.error().chain_text()) +
                    "); carrying on over HTTPS\n");
            }
        }
        bool verified = false;
        if (!arrived) {
            // Each file is a run of its own: its calls' tries end by one deadline, and a call that
            // spends them ends the file's tries.
            const RetryPolicy policy{link.tries.limit, link.tries.max_tries, link.tries.max_tries > 1};
            PackageLink own = link;
            own.tries.run = run_tries(*link.clock, policy.limit);
            r = https_tries(policy, own.tries, *link.clock, link.notice, "download", [&]() -> Result<void> {
                verified = OST_TRY(download_file_parts(own, f, opts.lanes, watch, &pacer));
                return {};
            });
        }
        std::lock_guard lock(mu);
        if (r && !arrived) {
            tally_route(tally, "https");
            if (verified) ++tally.checked;
        }
        if (r) {
            ++tally.files;
            tally.bytes += f.size;
        } else {
            std::string why = r.error().chain_text();
            world.notice("  failed  " + shown(f.server_path) + ": " + why + "\n");
            tally.failures.emplace_back(f.server_path, std::move(why));
            if (arrived) ++tally.untold;
        }
        return {};
    };

    // The files go several at a time, so that a package of many small files costs its round trips
    // divided by the workers. Over HTTPS alone, the files of one stream do, each worker on a
    // connection of the client's pool that its next file reuses; a larger file takes the workers
    // for its parts. Over the data port every file its own ticket carries does, each a session of
    // its own, a few side by side.
    std::deque<PlannedFile> side_by_side;
    std::vector<PlannedFile> rest;
    for (auto& f : first) {
        if (fast_path || fetched_as_one_stream(f, options.lanes)) side_by_side.push_back(std::move(f));
        else rest.push_back(std::move(f));
    }
    const std::size_t most = fast_path ? kDataPortFilesAtOnce : https_workers(options.lanes);
    const std::size_t workers = side_by_side.size() < 2 ? 1 : std::min<std::size_t>(most, side_by_side.size());
    // Side by side, no file has a live line of its own: the lines would write over each other.
    XferOpts together = options;
    if (workers > 1) together.interactive = false;
    OST_TRY(run_workers(
        workers, side_by_side,
        [&](const PlannedFile& f) { return get_one(f, workers > 1 ? nullptr : row.get(), together); },
        [] { return false; }));
    for (const auto& f : rest) OST_TRY(get_one(f, row.get(), options));
    return {};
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
