#include "server_transfer/race/ticket_route.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/lane_calls.hpp"
#include "engine/copy/summary.hpp"
#include "pieces/rate_pacer.hpp"
#include "pieces/work_pool.hpp"
#include "platform/fs.hpp"
#include "platform/poll.hpp"
#include "platform/retry_class.hpp"
#include "proto/peer_text.hpp"
#include "server_transfer/race/https_tail.hpp"
#include "server_transfer/roads/https_rows.hpp"
#include "server_transfer/roads/https_tries.hpp"
#include "server_transfer/roads/ticket_download.hpp"
#include "server_transfer/roads/ticket_upload.hpp"

namespace ostrand {

using namespace std::chrono_literals;

namespace {

// While an HTTPS leg runs, the race looks at its clock this often for the next check.
constexpr auto kWatchStep = 100ms;
// The checks after a leg's first come this far apart.
constexpr auto kLaterChecks = 30s;
// Once every file is in place, the done call is tried no longer than this: a user waits this long
// for a word the data no longer needs, then hears that the files are there.
constexpr std::chrono::seconds kDoneWhenPlaced{60};

std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t left_of(const TransferRoute& job) {
    auto [done, total] = job.transfer_progress();
    return less(total, done);
}

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// When an HTTPS leg began, and the transfer's progress then.
struct LegStart {
    std::chrono::steady_clock::time_point at;
    std::uint64_t done = 0;
};

// Where an HTTPS leg stands at a check, counted from its start.
struct LegPace {
    std::uint64_t remaining = 0;
    std::uint64_t progress = 0;  // bytes this leg moved
    double elapsed = 0;          // seconds since it began

    // Whether HTTPS is as good as done: too little left for a switch to pay, or, at this leg's
    // pace, done within kSwitchTimeTestS.
    bool finishes_anyway() const {
        if (remaining < kRaceThreshold) return true;
        return progress > 0 && elapsed > 0 &&
               static_cast<double>(remaining) / (static_cast<double>(progress) / elapsed) <= kSwitchTimeTestS;
    }
};

struct Race {
    const Ticket& t;
    TransferRoute& job;
    const RouteWorld& world;
    std::vector<RouteKind> routes;
    std::vector<std::string> skip;  // upload files HTTPS legs completed
    int failed = 0;                 // direct legs that failed so far

    struct Leg {
        Result<HttpsOutcome> result = HttpsOutcome{};
        RouteKind chosen = RouteKind::None;  // the direct route it stopped for
    };

    // One HTTPS leg on a thread of its own, watched from here: at each check, when HTTPS is not
    // as good as done and a direct route answers the probe, the leg is stopped for that route.
    Leg https_leg(std::chrono::seconds first_wait) {
        std::atomic<bool> stop{false};
        std::atomic<bool> ended{false};
        // The leg's pace counts from before it moves its first byte.
        const LegStart start{world.clock->steady(), job.transfer_progress().first};
        Leg leg;
        std::thread worker([&] {
            try {
                leg.result = job.run_https_transfer(stop);
            } catch (...) {
                leg.result = fail("the HTTPS transfer stopped unexpectedly");
            }
            ended = true;
        });
        leg.chosen = watch_https_leg(start, first_wait, ended);
        if (leg.chosen != RouteKind::None) stop = true;
        worker.join();
        return leg;
    }

    // The direct route an HTTPS leg is to stop for, or None once it ends by itself or is to run
    // to its end.
    RouteKind watch_https_leg(const LegStart& start, std::chrono::seconds first_wait, const std::atomic<bool>& ended) {
        const WaitClock& clock = *world.clock;
        auto pace = [&] {
            auto [done, total] = job.transfer_progress();
            return LegPace{less(total, done), less(done, start.done), seconds_between(start.at, clock.steady())};
        };
        auto next_check = start.at + first_wait;
        for (;;) {
            if (failed >= kDirectAttempts || ended.load()) return RouteKind::None;
            if (clock.steady() < next_check) {
                clock.sleep(kWatchStep);
                continue;
            }
            if (pace().finishes_anyway()) return RouteKind::None;
            const RouteKind r = world.probe();
            // Measured again: the probe takes its time, and HTTPS moves on meanwhile.
            if (r != RouteKind::None && !pace().finishes_anyway()) return r;
            next_check = clock.steady() + kLaterChecks;
        }
    }

    // A direct leg; a UDP leg of a version 1 ticket has the HTTPS tail beside it, which takes the
    // direct route's leftovers of a download.
    Result<void> direct_leg(RouteKind r) {
        if (r == RouteKind::Udp && t.version < 2) {
            auto tail = std::make_shared<TailShare>();
            std::atomic<bool> tail_stop{false};
            std::thread tail_thread([&] {
                try {
                    (void)job.multi_route_https_tail(tail, tail_stop);
                } catch (...) {
                }
            });
            Result<void> out = job.run_direct_route(r, skip, t.download() ? tail : nullptr);
            tail_stop = true;
            tail_thread.join();
            return out;
        }
        return job.run_direct_route(r, skip, nullptr);
    }

    // The turn of the direct route `r`: the server told that the HTTPS lane pauses, when one ran.
    Result<void> direct_turn(RouteKind r) {
        if (!routes.empty() && routes.back() == RouteKind::Https) {
            world.stop_call();
            world.notice(RouteNotice::Switched, r);
        }
        routes.push_back(r);
        return direct_leg(r);
    }

    // After an HTTPS leg: nothing when the transfer is done, else the direct route to try next.
    // A leg that failed ends the race once the direct attempts are spent, its error is final, or
    // no direct route answers.
    Result<std::optional<RouteKind>> after_https_leg(Leg leg) {
        routes.push_back(RouteKind::Https);
        if (leg.result) {
            if (leg.result->finished) return std::nullopt;
            skip.insert(skip.end(), leg.result->names.begin(), leg.result->names.end());
            if (leg.chosen == RouteKind::None) return fail("the HTTPS transfer stopped before it finished");
            return leg.chosen;
        }
        // Done is done: a later call that failed never has the files moved again.
        if (failed >= kDirectAttempts || !is_retryable_error(leg.result.error()) || job.only_done_left())
            return std::unexpected(std::move(leg.result).error());
        const RouteKind r = world.probe();
        if (r == RouteKind::None) return std::unexpected(std::move(leg.result).error());
        return r;
    }

    // The race: the direct route whenever one answers, HTTPS while none does.
    Result<std::vector<RouteKind>> race() {
        RouteKind candidate = world.probe();
        std::optional<std::chrono::seconds> https_wait;
        if (candidate == RouteKind::None) {
            world.notice(RouteNotice::OverHttps, RouteKind::Https);
            https_wait = first_check_after(0);
        }
        for (;;) {
            if (!https_wait) {
                auto direct = direct_turn(candidate);
                if (direct) return routes;
                if (!is_retryable_error(direct.error())) return std::unexpected(std::move(direct).error());
                world.notice(RouteNotice::Stopped, candidate);
                ++failed;
                https_wait = first_check_after(failed);
            }
            const std::optional<RouteKind> next = OST_TRY(after_https_leg(https_leg(*std::exchange(https_wait, std::nullopt))));
            if (!next) return routes;
            candidate = *next;
        }
    }

    Result<std::vector<RouteKind>> https_only() {
        OST_TRY(https_tries(world.retry, world.calls, *world.clock, world.tries, t.download() ? "download" : "upload",
                            [this]() -> Result<void> {
                                std::atomic<bool> stop{false};
                                OST_TRY(job.run_https_transfer(stop));
                                return {};
                            }));
        return std::vector<RouteKind>{RouteKind::Https};
    }

    // A version 2 download: the direct route when the probe finds one, HTTPS for the rest.
    Result<std::vector<RouteKind>> probe_first() {
        world.notice(RouteNotice::OverHttps, RouteKind::Https);
        const RouteKind r = world.probe();
        if (r == RouteKind::None) return https_only();
        world.notice(RouteNotice::Switched, r);
        if (job.run_direct_route(r, {}, nullptr)) return std::vector<RouteKind>{r};
        world.notice(RouteNotice::Stopped, r);
        OST_TRY(https_only());
        return std::vector<RouteKind>{r, RouteKind::Https};
    }
};

// The transfer's files of one direction; none when its entries are of the other.
template <class Entry>
const std::vector<Entry>& files_of(const TicketEntries& entries) {
    static const std::vector<Entry> none;
    const auto* files = std::get_if<std::vector<Entry>>(&entries);
    return files ? *files : none;
}

// HTTPS connections for --lanes: 8 when not given, at most 16.
std::uint64_t https_connections(std::uint64_t lanes) { return https_workers(lanes); }

std::uint64_t entries_total(const TicketEntries& entries) {
    std::uint64_t total = 0;
    if (const auto* down = std::get_if<std::vector<DownloadEntry>>(&entries)) {
        for (const auto& e : *down) total += e.bytes;
    } else {
        for (const auto& u : std::get<std::vector<UploadEntry>>(entries)) {
            auto m = path_meta(u.local);
            total += m ? m->size : 0;
        }
    }
    return total;
}

// The name on the status line: the last component of the ticket's path.
std::string display_name(const Ticket& t) {
    auto slash = t.path.find_last_of('/');
    std::string last = slash == std::string::npos ? t.path : t.path.substr(slash + 1);
    return last.empty() ? std::string("transfer") : clean_peer_text(last);
}

// One real ticket transfer as the race drives it: the whole transfer over HTTPS (ranged downloads
// or part uploads, resuming from what the destination holds), the direct route through the
// caller's engine session, the tail beside it, and the counters the run report is made from.
class RouteJob final : public TransferRoute {
public:
    // `https_watch` (none: nobody) hears each HTTPS leg start, its bytes and its end.
    RouteJob(const RouteRace& race, std::shared_ptr<TransferObserver> https_watch)
        : r_(race), watch_(std::move(https_watch)), name_(display_name(race.ticket)), total_(entries_total(race.entries)),
          pacer_(race.opts.max_rate, *race.api.clock) {}

    Result<HttpsOutcome> run_https_transfer(const std::atomic<bool>& stop) override;
    Result<void> run_direct_route(RouteKind kind, const std::vector<std::string>& names_done,
                                  std::shared_ptr<TailShare> tail) override;
    std::uint64_t multi_route_https_tail(std::shared_ptr<TailShare> tail, const std::atomic<bool>& stop) override;
    std::pair<std::uint64_t, std::uint64_t> transfer_progress() const override { return {https_done_.load(), total_}; }
    bool only_done_left() const override { return https_placed_.load(); }

    std::uint64_t total() const { return total_; }
    std::uint64_t https_bytes() const { return https_moved_.load(); }
    std::uint64_t side_bytes() const { return tail_moved_.load(); }
    // Whether the HTTPS leg that finished the transfer checked every file against the server's
    // checksum.
    bool https_verified() const { return https_verified_.load(); }
    // The files that leg brought that no checksum of the server's confirmed.
    std::vector<std::filesystem::path> https_unchecked() {
        std::lock_guard lock(report_mu_);
        return https_unchecked_;
    }
    // Bytes every direct leg so far moved (its report's bytes less what it found held).
    std::uint64_t direct_bytes() const { return direct_moved_.load(); }
    std::optional<RunReport> take_direct_report() {
        std::lock_guard lock(report_mu_);
        return std::exchange(direct_report_, std::nullopt);
    }

private:
    Result<HttpsOutcome> https_download(const std::atomic<bool>& stop, std::uint64_t conns, const HttpsProgress& progress);
    Result<HttpsOutcome> https_upload(const std::atomic<bool>& stop, std::uint64_t conns, const HttpsProgress& progress);
    Result<void> tell_done(std::size_t files);

    const RouteRace& r_;
    const std::shared_ptr<TransferObserver> watch_;
    std::mutex watch_mu_;      // its reports, told one at a time
    const std::string name_;   // shown on the status line
    const std::uint64_t total_;
    std::atomic<std::uint64_t> https_done_{0};
    std::atomic<std::uint64_t> https_moved_{0};
    std::atomic<std::uint64_t> tail_moved_{0};
    std::atomic<std::uint64_t> direct_moved_{0};
    std::atomic<bool> https_verified_{false};
    std::atomic<bool> https_placed_{false};  // every file of an HTTPS leg verified and in place, or sent whole
    std::mutex report_mu_;
    std::optional<RunReport> direct_report_;
    std::vector<std::filesystem::path> https_unchecked_;  // under report_mu_
    RatePacer pacer_;  // --max-rate, over every HTTPS leg of the run
};

Result<HttpsOutcome> RouteJob::run_https_transfer(const std::atomic<bool>& stop) {
    const std::uint64_t conns = https_connections(r_.opts.lanes);
    if (!r_.quiet)
        r_.notice.notice(fmt::format("connecting to {} over HTTPS", clean_peer_text(r_.api.host_label)));
    if (watch_) watch_->started(name_, total_, MonoClock::now());
    HttpsProgress progress = [&](std::uint64_t done) {
        https_done_ = done;
        std::lock_guard lock(watch_mu_);
        if (watch_) watch_->sampled(TransferSample{.bytes = done}, MonoClock::now());
    };
    auto out = r_.ticket.download() ? https_download(stop, conns, progress) : https_upload(stop, conns, progress);
    std::lock_guard lock(watch_mu_);
    if (watch_) watch_->finished(https_done_.load(), MonoClock::now());
    return out;
}

Result<HttpsOutcome> RouteJob::https_download(const std::atomic<bool>& stop, std::uint64_t conns,
                                              const HttpsProgress& progress) {
    const auto& files = files_of<DownloadEntry>(r_.entries);
    std::uint64_t bytes = 0;
    // Files verified and in place stay so: a try after a failed done call only makes that call.
    if (!https_placed_) {
        DownloadOutcome d = OST_TRY(ranged_download(r_.api, r_.ticket, files, conns, stop, progress, &pacer_));
        https_moved_ += d.bytes;
        https_verified_ = d.verified;
        bytes = d.bytes;
        {
            std::lock_guard lock(report_mu_);
            https_unchecked_ = std::move(d.unchecked);
        }
        if (!d.finished) return HttpsOutcome{{}, bytes, false};
        https_placed_ = true;
    }
    OST_TRY(tell_done(files.size()));
    return HttpsOutcome{{}, bytes, true};
}

// Every file is in place, so telling the server is all that is left: tried within the call's
// tries but no longer than kDoneWhenPlaced, and, failing, final, saying the files are there, so
// that no later try moves them again.
Result<void> RouteJob::tell_done(std::size_t files) {
    ApiClient api = r_.api;
    api.tries.limit = std::min<std::chrono::nanoseconds>(api.tries.limit, kDoneWhenPlaced);
    auto told = finish_ticket_transfer(api, r_.ticket);
    if (told) return {};
    const bool checked = !r_.ticket.download() || https_verified_.load();
    return std::unexpected(Error::msg(fmt::format("{} of {} files arrived whole{}, but the server could not be told so", files,
                                                  files, checked ? " and checked" : ""))
                               .retry(Retry::Final)
                               .caused_by(std::move(told).error()));
}

Result<HttpsOutcome> RouteJob::https_upload(const std::atomic<bool>& stop, std::uint64_t conns,
                                            const HttpsProgress& progress) {
    const auto& files = files_of<UploadEntry>(r_.entries);
    HttpsOutcome out;
    // What this leg moved counts whether it ends well or not.
    auto count_moved = [&] { https_moved_ += out.bytes; };
    std::atomic<std::uint64_t> counter{0};
    // Only a ticket's one file stops within its parts; a folder stops between files.
    const bool stoppable = files.size() == 1 && files.front().name.empty();
    // Files sent whole stay so: a try after a failed done call only makes that call.
    bool all = true;
    for (const auto& u : files) {
        if (https_placed_) break;
        if (stop.load()) {
            all = false;
            break;
        }
        auto r = upload_file_parts(r_.api, r_.ticket, u, conns, stoppable ? &stop : nullptr, counter, progress, &pacer_);
        if (!r) {
            count_moved();
            return std::unexpected(std::move(r).error());
        }
        out.bytes += r->bytes;
        if (!r->complete) {
            all = false;
            break;
        }
        out.names.push_back(u.name);
    }
    if (all) {
        https_placed_ = true;
        if (auto r = tell_done(files.size()); !r) {
            count_moved();
            return std::unexpected(std::move(r).error());
        }
        out.finished = true;
    }
    count_moved();
    return out;
}

Result<void> RouteJob::run_direct_route(RouteKind kind, const std::vector<std::string>& names_done,
                                        std::shared_ptr<TailShare> tail) {
    XferOpts opts = r_.opts;
    opts.transport = kind == RouteKind::Tcp ? TransportChoice::Tcp : TransportChoice::Udp;
    RetryOutcome out = r_.direct(opts, names_done, std::move(tail));
    {
        std::lock_guard lock(report_mu_);
        direct_moved_ += out.moved;
        direct_report_ = std::move(out.report);
    }
    if (out.error) return std::unexpected(std::move(*out.error));
    return {};
}

std::uint64_t RouteJob::multi_route_https_tail(std::shared_ptr<TailShare> tail, const std::atomic<bool>& stop) {
    if (r_.reused != 0) return 0;
    TailJob job{.notice = r_.notice};
    job.api = &r_.api;
    job.facts = r_.facts;
    job.ticket = &r_.ticket;
    if (r_.ticket.download()) {
        const auto& down = files_of<DownloadEntry>(r_.entries);
        if (down.size() != 1) return 0;
        job.download = down.front();
        job.share = std::move(tail);
    } else {
        const auto& up = files_of<UploadEntry>(r_.entries);
        if (up.size() != 1) return 0;
        job.upload = up.front();
    }
    job.lanes = r_.opts.lanes;
    job.quiet = r_.quiet;
    const std::uint64_t moved = run_https_tail(job, stop);
    tail_moved_ += moved;
    return moved;
}

// The world of a real race: the ticket's own probe, notices on the race's sink, the stop call to
// its server, the server client's clock.
RouteWorld real_world(const RouteRace& race) {
    return RouteWorld{[&race] { return probe_routes(race.ticket); },
                      [&race](RouteNotice n, RouteKind k) { print_route_notice(race.quiet, n, k, race.notice); },
                      [&race] { send_stop_call(race.api, race.ticket); }, race.api.clock, race.retry, race.notice,
                      race.api.tries};
}

// The files no checksum of the server's confirmed: the first of them by name, and how many more.
std::string unchecked_files_text(const std::vector<std::filesystem::path>& unchecked) {
    const std::string first = clean_peer_text(unchecked.front().string());
    if (unchecked.size() == 1)
        return fmt::format("{} was not verified: the server gave no BLAKE3 checksum for it", first);
    return fmt::format("{} files were not verified, the server gave no BLAKE3 checksum for them: {} and {} more",
                       unchecked.size(), first, unchecked.size() - 1);
}

// The report of a transfer a direct leg completed: that leg's own, less what it found already
// there that the earlier legs of this run had moved (that is no resume).
RunReport direct_leg_report(RunReport report, RouteJob& job) {
    const std::uint64_t own = moved_bytes(report);
    report.resumed_bytes =
        less(report.resumed_bytes, job.https_bytes() + job.side_bytes() + less(job.direct_bytes(), own));
    return report;
}

// The report of a transfer HTTPS completed, or of one that failed.
RunReport https_report(const RouteRace& race, RouteJob& job, bool done) {
    RunReport report = new_run_report(race.mode, race.direction);
    report.bytes = done ? job.total() : job.transfer_progress().first;
    report.resumed_bytes = less(report.bytes, job.https_bytes() + job.side_bytes() + job.direct_bytes());
    report.transport = "https";
    report.transport_label = "HTTPS";
    // Said only when every file was read back against the server's checksum; a file it gave
    // none for is named, and the run counts as not verified.
    if (done && job.https_verified()) report.verified = true;
    if (done && !job.https_verified()) {
        if (auto unchecked = job.https_unchecked(); !unchecked.empty()) {
            report.verified = false;
            race.notice.warning(unchecked_files_text(unchecked));
        }
    }
    return report;
}

}  // namespace

std::chrono::seconds first_check_after(int failed) {
    if (failed <= 0) return 30s;
    return std::chrono::seconds(15 << std::min(failed - 1, 2));
}

Result<std::vector<RouteKind>> run_ticket_route(const Ticket& t, RouteKind preference, TransferRoute& job,
                                                const RouteWorld& world) {
    Race race{t, job, world, {}, {}, 0};
    switch (preference) {
    case RouteKind::Https: return race.https_only();
    case RouteKind::Udp:
    case RouteKind::Tcp:
        OST_TRY(job.run_direct_route(preference, {}, nullptr));
        return std::vector<RouteKind>{preference};
    case RouteKind::None: break;
    }
    if (t.version >= 2 && t.download()) return race.probe_first();
    if (left_of(job) >= kRaceThreshold) return race.race();
    return race.https_only();
}

bool is_retryable_error(const Error& e) { return !is_local(retry_class(e)); }

RouteChoice race_ticket_routes(RouteRace race) {
    // A transfer that is no part of a longer run is a run of its own, which ends by its limit.
    race.api.tries = in_a_run(race.api.tries, *race.api.clock, race.retry.limit);
    // The HTTPS legs' line, shown where the copy's live lines are.
    RouteJob job(race, phase_line_observer(!race.quiet && race.opts.interactive, race.notice));
    const auto began = std::chrono::steady_clock::now();
    auto routes = run_ticket_route(race.ticket, route_preference(transport_name(race.opts.transport)), job,
                                   real_world(race));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    RouteChoice out;
    std::optional<RunReport> direct = job.take_direct_report();
    const bool direct_finished = routes && !routes->empty() && routes->back() != RouteKind::Https && direct;
    out.report = direct_finished ? direct_leg_report(std::move(*direct), job) : https_report(race, job, routes.has_value());
    out.report.seconds = seconds;
    out.report.goodput_mbps = goodput_mbps(out.report.bytes, out.report.resumed_bytes, seconds);
    out.report.mode = race.mode;
    out.report.routes.clear();
    if (!routes) {
        out.error = std::move(routes).error();
        out.placed = job.only_done_left();
        return out;
    }
    for (RouteKind k : *routes) out.report.routes.emplace_back(route_report_name(k));
    // The tail beside a direct leg that finished moved part of the transfer over HTTPS too.
    if (job.side_bytes() != 0 && !out.report.routes.empty() && out.report.routes.back() != "https")
        out.report.routes.emplace_back("https");
    return out;
}

}  // namespace ostrand
