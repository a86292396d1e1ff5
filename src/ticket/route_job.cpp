/*
 * Carries out the legs of one ticket transfer and keeps the counts the final report is built from.
 * HTTPS, direct and tail bytes go to separate atomic totals that add up over repeated legs, while
 * the last direct report and the list of unchecked files sit behind report_mu_. The names an HTTPS
 * upload leg completes are returned in its outcome, and a later direct leg receives such names to
 * skip.
 */
#include "ticket/route_job.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/session/progress.hpp"
#include "platform/term.hpp"
#include "pieces/work_pool.hpp"
#include "platform/text.hpp"
#include "proto/peer_text.hpp"
#include "ticket/https_tail.hpp"
#include "ticket/ticket_download.hpp"
#include "ticket/ticket_upload.hpp"

namespace ostrand {

std::uint64_t RouteJob::https_connections(std::uint64_t lanes) { return https_workers(lanes); }

Result<HttpsOutcome> RouteJob::run_https_transfer(const std::atomic<bool>& stop) {
    const std::uint64_t conns = https_connections(s_.opts.lanes);
    if (!s_.quiet)
        s_.notice.notice(fmt::format("connecting to {} over HTTPS", clean_peer_text(split_host_port(s_.ticket.h, 0).host)));
    ProgressTicker ticker = spawn_ticker(s_.quiet || !s_.opts.interactive);
    std::mutex line_mu;
    HttpsProgress progress = [&](std::uint64_t done) {
        // done is a running figure, so it replaces the old value instead of being added. The mutex
        // covers just the status line.
        https_done_ = done;
        std::lock_guard lock(line_mu);
        show_status(ticker, s_.name, done, s_.total);
    };
    HttpsOutcome out;
    if (s_.ticket.download()) {
        DownloadOutcome d = OST_TRY(ranged_download(s_.api, s_.ticket, s_.downloads, conns, stop, progress));
        out.bytes = d.bytes;
        out.finished = d.finished;
        https_verified_ = d.verified;
        std::lock_guard lock(report_mu_);
        https_unchecked_ = std::move(d.unchecked);
    } else {
        std::atomic<std::uint64_t> counter{0};
        // A lone upload with an empty name can be stopped midway. Other uploads get no stop flag:
        // if stop is set during the second of three files, that file still runs on, the third is
        // not started and the leg returns unfinished.
        const bool stoppable = s_.uploads.size() == 1 && s_.uploads.front().name.empty();
        bool all = true;
        for (const auto& u : s_.uploads) {
            if (stop.load()) {
                all = false;
                break;
            }
            auto r = upload_file_parts(s_.api, s_.ticket, u, conns, stoppable ? &stop : nullptr, counter, progress);
            if (!r) {
                // Bytes of the files before the failed one are still credited, or the report would
                // count them as resumed.
                https_moved_ += out.bytes;
                return std::unexpected(std::move(r).error());
            }
            out.bytes += r->bytes;
            if (!r->complete) {
                all = false;
                break;
            }
            // Reached only for a complete file; listing a partial one would make the direct leg
            // skip it.
            out.names.push_back(u.name);
        }
        // The server is told the transfer is finished only once every file is complete.
        if (all) {
            if (auto r = finish_ticket_transfer(s_.api, s_.ticket); !r) {
                https_moved_ += out.bytes;
                return std::unexpected(std::move(r).error());
            }
            out.finished = true;
        }
    }
    https_moved_ += out.bytes;
    join_ticker(ticker);
    return out;
}

Result<void> RouteJob::run_direct_route(RouteKind kind, const std::vector<std::string>& names_done,
                                        std::shared_ptr<TailShare> tail) {
    XferOpts opts = s_.opts;
    opts.transport = kind == RouteKind::Tcp ? TransportChoice::Tcp : TransportChoice::Udp;
    RetryOutcome out = s_.direct(opts, names_done, std::move(tail));
    {
        // Stored before the error check so that a failed leg's bytes count too. The moved bytes
        // accumulate, whereas the report replaces that of the leg before.
        std::lock_guard lock(report_mu_);
        direct_moved_ += out.moved;
        direct_report_ = std::move(out.report);
    }
    if (out.error) return std::unexpected(std::move(*out.error));
    return {};
}

// Returns 0 without running unless the ticket covers exactly one file and tail_off is 0. Its bytes
// stay out of https_moved_, so the two totals can be summed without counting any twice.
std::uint64_t RouteJob::multi_route_https_tail(std::shared_ptr<TailShare> tail, const std::atomic<bool>& stop) {
    if (s_.tail_off != 0) return 0;
    TailJob job;
    job.api = &s_.api;
    job.ticket = &s_.ticket;
    if (s_.ticket.download()) {
        if (s_.downloads.size() != 1) return 0;
        job.download = s_.downloads.front();
        job.share = std::move(tail);
    } else {
        if (s_.uploads.size() != 1) return 0;
        job.upload = s_.uploads.front();
    }
    job.lanes = s_.opts.lanes;
    job.quiet = s_.quiet;
    job.notice = s_.notice;
    const std::uint64_t moved = run_https_tail(job, stop);
    tail_moved_ += moved;
    return moved;
}

std::vector<std::filesystem::path> RouteJob::https_unchecked() {
    std::lock_guard lock(report_mu_);
    return https_unchecked_;
}

std::optional<RunReport> RouteJob::take_direct_report() {
    std::lock_guard lock(report_mu_);
    return std::exchange(direct_report_, std::nullopt);
}

}  // namespace ostrand
