#pragma once
// The race of a ticket transfer's routes: HTTPS against the direct route to the server's data port
// (UDP or TCP), which carries the transfer and when to change. In the automatic mode the direct
// route is probed first; HTTPS carries the transfer while no direct route answers, a later check
// switches when HTTPS still has much to do, and HTTPS takes over again when the direct route fails
// in a way that retrying can help (at most three direct attempts). `run_ticket_route` is the race
// over any `TransferRoute`; `race_ticket_routes` runs it over a real transfer (the HTTPS legs here,
// the direct route through the caller's engine session) and makes the run report. The clock, the
// probes and the notices come from outside through a `RouteWorld`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api_client.hpp"
#include "api/ticket.hpp"
#include "engine/copy/retry.hpp"
#include "engine/session/boot.hpp"
#include "engine/session/run_report.hpp"
#include "engine/transport/transfer.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "platform/wait_clock.hpp"
#include "server_transfer/race/https_tail.hpp"
#include "server_transfer/race/route_names.hpp"
#include "server_transfer/race/ticket_endpoint.hpp"
#include "server_transfer/vocab/server_facts.hpp"
#include "server_transfer/vocab/ticket_listing.hpp"

namespace ostrand {

// A transfer with less than this left is finished over the route it is on: a switch would cost
// more than it saves.
inline constexpr std::uint64_t kRaceThreshold = 64ull << 20;
// Nor is a transfer switched whose HTTPS leg, at its pace so far, ends within this many seconds.
inline constexpr double kSwitchTimeTestS = 3.0;
// Direct legs a race tries before HTTPS carries the rest alone.
inline constexpr int kDirectAttempts = 3;

struct HttpsOutcome {
    std::vector<std::string> names;  // upload files completed by this leg
    std::uint64_t bytes = 0;
    bool finished = false;  // the whole transfer is done and the server told
};

// One ticket transfer as the race drives it; every leg shares it.
class TransferRoute {
public:
    virtual ~TransferRoute() = default;
    // Ends early without an error once `stop` is set.
    virtual Result<HttpsOutcome> run_https_transfer(const std::atomic<bool>& stop) = 0;
    virtual Result<void> run_direct_route(RouteKind kind, const std::vector<std::string>& names_done,
                                          std::shared_ptr<TailShare> tail) = 0;
    // Bytes the tail moved; never fails its caller.
    virtual std::uint64_t multi_route_https_tail(std::shared_ptr<TailShare> tail, const std::atomic<bool>& stop) = 0;
    // (done, total); done is written by HTTPS legs as they go.
    virtual std::pair<std::uint64_t, std::uint64_t> transfer_progress() const = 0;
    // Whether an HTTPS leg moved every file whole, checked and in place, so that only the server's
    // word that the transfer is done is left: no leg moves those files again.
    virtual bool only_done_left() const { return false; }
};

// What the race does outside the transfer: probes, notices, the stop call, its clock.
struct RouteWorld {
    std::function<RouteKind()> probe;
    std::function<void(RouteNotice, RouteKind)> notice;
    std::function<void()> stop_call;
    const WaitClock* clock = &system_wait_clock();
    // A transfer HTTPS carries alone is tried again within these limits, each try resuming from
    // what the earlier ones left; the lines of its tries go to `tries`.
    RetryPolicy retry;
    NoticeSink tries = silent_notices();
    // The tries of every call of the transfer, and their run, whose deadline ends those tries too.
    CallTries calls{};
};

// `preference`: Https, Udp or Tcp for that route alone, None for automatic. The routes used, in
// order (never empty on success), or the error that ended the transfer.
Result<std::vector<RouteKind>> run_ticket_route(const Ticket& t, RouteKind preference, TransferRoute& job,
                                                const RouteWorld& world);

// Whether a failure of one route leaves the other worth trying: the chain's retry class is not Local.
bool is_retryable_error(const Error& e);

// The first check of an HTTPS leg after `failed` direct attempts: 30 s, then 15 s, 30 s.
std::chrono::seconds first_check_after(int failed);

// The engine session of the direct route, run with options whose transport names the route and
// told the names HTTPS legs already completed.
using DirectRunner = std::function<RetryOutcome(const XferOpts& opts, const std::vector<std::string>& names_done,
                                                std::shared_ptr<TailShare> tail)>;

// What a race of a real transfer is given.
struct RouteRace {
    ApiClient api;          // the ticket's server, which the HTTPS legs and the stop call use
    Ticket ticket;
    XferOpts opts;          // its transport is the route preference (--transport); direct legs run with them
    TicketEntries entries;  // the files the HTTPS legs move
    DirectRunner direct;
    std::string mode;       // the run report's mode and direction
    std::string direction;
    RetryPolicy retry;  // the tries of a transfer HTTPS carries alone
    std::uint64_t reused = 0;  // bytes a comparison with the server's copy reused; not 0: no HTTPS tail
    ServerFactsOnce facts;     // the run's: an HTTPS tail only when the server offers "multi-route"
    bool quiet = false;
    NoticeSink notice;  // the caller's
};

struct RouteChoice {
    std::optional<Error> error;
    RunReport report;  // also when the transfer failed
    // With an error: every file had arrived whole, checked and in place before it came.
    bool placed = false;
};

// Runs the race over `race`'s transfer, times it and makes its run report: the direct route's own
// report when a direct leg completed it, else a report of the HTTPS transfer; `routes` names the
// legs. `resumed_bytes` never counts what any route moved during this run.
RouteChoice race_ticket_routes(RouteRace race);

}  // namespace ostrand
