#pragma once
// One ticket transfer as the route runner drives it (`RouteJob`): the whole transfer over HTTPS
// (ranged downloads or part uploads, resuming from what the destination holds), the direct route
// through the caller's engine session, and the counters the run report is made from.

#include <atomic>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "engine/copy/retry.hpp"
#include "ticket/ticket.hpp"
#include "engine/session/boot.hpp"
#include "engine/session/run_report.hpp"
#include "ticket/ticket_entries.hpp"
#include "ticket/ticket_route.hpp"
#include "ticket/ticket_world.hpp"

namespace ostrand {

// The engine session of the direct route, run with options whose transport names the route and
// told the names HTTPS legs already completed.
using DirectRunner = std::function<RetryOutcome(const XferOpts& opts, const std::vector<std::string>& names_done,
                                                std::shared_ptr<TailShare> tail)>;

struct RouteJobSetup {
    ApiClient api;
    Ticket ticket;
    std::vector<DownloadEntry> downloads;  // a download ticket's files
    std::vector<UploadEntry> uploads;      // an upload ticket's files
    std::string name;                      // shown on the status line
    XferOpts opts;
    DirectRunner direct;
    std::uint64_t total = 0;
    std::uint64_t tail_off = 0;  // not 0: the tail never runs
    bool quiet = false;
    NoticeSink notice = stderr_notices();
};

class RouteJob final : public TransferRoute {
public:
    explicit RouteJob(RouteJobSetup setup) : s_(std::move(setup)) {}

    Result<HttpsOutcome> run_https_transfer(const std::atomic<bool>& stop) override;
    Result<void> run_direct_route(RouteKind kind, const std::vector<std::string>& names_done,
                                  std::shared_ptr<TailShare> tail) override;
    std::uint64_t multi_route_https_tail(std::shared_ptr<TailShare> tail, const std::atomic<bool>& stop) override;
    std::pair<std::uint64_t, std::uint64_t> transfer_progress() const override { return {https_done_.load(), s_.total}; }

    const RouteJobSetup& setup() const { return s_; }
    std::uint64_t https_bytes() const { return https_moved_.load(); }
    std::uint64_t side_bytes() const { return tail_moved_.load(); }
    // Whether the HTTPS leg that finished the transfer checked every file against the server's
    // checksum.
    bool https_verified() const { return https_verified_.load(); }
    // The files that leg brought that no checksum of the server's confirmed.
    std::vector<std::filesystem::path> https_unchecked();
    // Bytes every direct leg so far moved (its report's bytes less what it found held).
    std::uint64_t direct_bytes() const { return direct_moved_.load(); }
    std::optional<RunReport> take_direct_report();

    // HTTPS connections for --lanes: 8 when not given, at most 16.
    static std::uint64_t https_connections(std::uint64_t lanes);

private:
    RouteJobSetup s_;
    std::atomic<std::uint64_t> https_done_{0};
    std::atomic<std::uint64_t> https_moved_{0};
    std::atomic<std::uint64_t> tail_moved_{0};
    std::atomic<std::uint64_t> direct_moved_{0};
    std::atomic<bool> https_verified_{false};
    std::mutex report_mu_;
    std::optional<RunReport> direct_report_;
    std::vector<std::filesystem::path> https_unchecked_;  // under report_mu_
};

}  // namespace ostrand
