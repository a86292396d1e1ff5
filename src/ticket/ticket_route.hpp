#pragma once
// The route runner of a ticket transfer: which route carries it (HTTPS, or the direct route to the
// server's data port over UDP or TCP) and when to change. In the automatic mode HTTPS races the
// direct route: probe first, HTTPS while no direct route answers, a switch at a later check when
// HTTPS still has much to do, and HTTPS again when the direct route fails in a way that retrying
// can help (at most three times). Also the test for such errors and the call that tells the
// server an HTTPS lane pauses.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/api_client.hpp"
#include "ticket/ticket.hpp"
#include "ticket/ticket_endpoint.hpp"
#include "engine/transport/transfer.hpp"
#include "platform/error.hpp"
#include "platform/wait_clock.hpp"

namespace ostrand {

inline constexpr std::uint64_t kRaceThreshold = 64ull << 20;
inline constexpr double kSwitchTimeTestS = 3.0;
inline constexpr int kDirectAttempts = 3;

// What the direct route shares with the HTTPS tail beside it.
using TailShare = OtherRouteRanges;

struct HttpsOutcome {
    std::vector<std::string> names;  // upload files completed by this leg
    std::uint64_t bytes = 0;
    bool finished = false;  // the whole transfer is done and the server told
};

// One ticket transfer as the runner drives it; every leg shares it.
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
};

enum class RouteNotice : std::uint8_t { OverHttps, Switched, Stopped };

// What the runner does outside the transfer: probes, notices, the stop call, its clock.
struct RouteWorld {
    std::function<RouteKind()> probe;
    std::function<void(RouteNotice, RouteKind)> notice;
    std::function<void()> stop_call;
    const WaitClock* clock = &system_wait_clock();
};

// `preference`: Https, Udp or Tcp for that route alone, None for automatic. The routes used, in
// order (never empty on success), or the error that ended the transfer.
Result<std::vector<RouteKind>> run_ticket_route(const Ticket& t, RouteKind preference, TransferRoute& job,
                                                const RouteWorld& world);

// Whether a failure of one route leaves the other worth trying: the chain's retry class is not Local.
bool is_retryable_error(const Error& e);

// POST /api/v1/transfers/ticket/stop {"lane":first lane,"reason":"paused"} (5 s); only when the
// ticket names a lane. Every failure is dropped.
void send_stop_call(const ApiClient& api, const Ticket& t);

// The first check of an HTTPS leg after `failed` direct attempts: 30 s, then 15 s, 30 s.
std::chrono::seconds first_check_after(int failed);

}  // namespace ostrand
