#include "ticket/ticket_route.hpp"

#include <optional>
#include <thread>

#include "api/answers.hpp"
#include "platform/retry_class.hpp"
#include "proto/json.hpp"
#include "ticket/ticket_calls.hpp"

namespace ostrand {

using namespace std::chrono_literals;

namespace {

constexpr auto kWatchStep = 100ms;
constexpr auto kLaterChecks = 30s;

std::uint64_t left_of(const TransferRoute& job) {
    auto [done, total] = job.transfer_progress();
    return total > done ? total - done : 0;
}

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

struct Runner {
    const Ticket& t;
    TransferRoute& job;
    const RouteWorld& world;
    std::vector<RouteKind> routes;
    std::vector<std::string> skip;
    int failed = 0;

    struct Leg {
        Result<HttpsOutcome> result = HttpsOutcome{};
        RouteKind chosen = RouteKind::None;
    };

    Leg https_leg(std::chrono::seconds first_wait) {
        const WaitClock& clock = *world.clock;
        std::atomic<bool> stop{false};
        std::atomic<bool> ended{false};
        const auto start = clock.steady();
        const std::uint64_t start_count = job.transfer_progress().first;
        Leg leg;
        std::thread worker([&] {
            try {
                leg.result = job.run_https_transfer(stop);
            } catch (...) {
                leg.result = fail("the HTTPS transfer stopped unexpectedly");
            }
            ended = true;
        });
        auto next_check = start + first_wait;
        for (;;) {
            if (failed > 2 || ended.load()) break;
            if (clock.steady() < next_check) {
                clock.sleep(kWatchStep);
                continue;
            }
            auto measure = [&](std::uint64_t& remaining, std::uint64_t& progress, double& elapsed) {
                auto [done, total] = job.transfer_progress();
                remaining = total > done ? total - done : 0;
                progress = done > start_count ? done - start_count : 0;
                elapsed = seconds_between(start, clock.steady());
            };
            std::uint64_t remaining = 0, progress = 0;
            double elapsed = 0;
            measure(remaining, progress, elapsed);
            if (remaining < kRaceThreshold) break;
            if (progress > 0 && elapsed > 0 &&
                static_cast<double>(remaining) / (static_cast<double>(progress) / elapsed) <= kSwitchTimeTestS)
                break;
            const RouteKind r = world.probe();
            if (r == RouteKind::None) {
                next_check = clock.steady() + kLaterChecks;
                continue;
            }
            measure(remaining, progress, elapsed);
            const bool slow = progress == 0 || elapsed <= 0 ||
                              static_cast<double>(remaining) / (static_cast<double>(progress) / elapsed) > kSwitchTimeTestS;
            if (remaining >= kRaceThreshold && slow) {
                stop = true;
                leg.chosen = r;
                break;
            }
            next_check = clock.steady() + kLaterChecks;
        }
        worker.join();
        return leg;
    }

    Result<void> direct_leg(RouteKind r) {
        if (r == RouteKind::Udp && t.v < 2) {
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

    Result<std::vector<RouteKind>> race() {
        RouteKind candidate = world.probe();
        std::optional<std::chrono::seconds> wait;
        if (candidate == RouteKind::None) {
            world.notice(RouteNotice::OverHttps, RouteKind::Https);
            wait = first_check_after(0);
        }
        for (;;) {
            if (!wait) {
                if (!routes.empty() && routes.back() == RouteKind::Https) {
                    world.stop_call();
                    world.notice(RouteNotice::Switched, candidate);
                }
                routes.push_back(candidate);
                auto r = direct_leg(candidate);
                if (r) return routes;
                if (!is_retryable_error(r.error())) return std::unexpected(std::move(r).error());
                world.notice(RouteNotice::Stopped, candidate);
                ++failed;
                wait = first_check_after(failed);
            }
            Leg leg = https_leg(*wait);
            wait.reset();
            routes.push_back(RouteKind::Https);
            if (leg.result) {
                if (leg.result->finished) return routes;
                skip.insert(skip.end(), leg.result->names.begin(), leg.result->names.end());
                if (leg.chosen == RouteKind::None) return fail("the HTTPS transfer stopped before it finished");
                candidate = leg.chosen;
                continue;
            }
            if (failed >= kDirectAttempts || !is_retryable_error(leg.result.error()))
                return std::unexpected(std::move(leg.result).error());
            const RouteKind r = world.probe();
            if (r == RouteKind::None) return std::unexpected(std::move(leg.result).error());
            candidate = r;
        }
    }

    Result<std::vector<RouteKind>> https_only() {
        std::atomic<bool> stop{false};
        OST_TRY(job.run_https_transfer(stop));
        return std::vector<RouteKind>{RouteKind::Https};
    }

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

struct StopBody {
    std::uint64_t lane = 0;
    std::string reason;
    static auto json_members() {
        using namespace json;
        return record<StopBody>("StopBody", field("lane", &StopBody::lane), field("reason", &StopBody::reason));
    }
};

struct Stopped {
    bool stopped = false;
    static auto json_members() {
        using namespace json;
        return record<Stopped>("Stopped", field("stopped", &Stopped::stopped));
    }
};

}  // namespace

std::chrono::seconds first_check_after(int failed) {
    if (failed <= 0) return 30s;
    return std::chrono::seconds(15 << std::min(failed - 1, 2));
}

Result<std::vector<RouteKind>> run_ticket_route(const Ticket& t, RouteKind preference, TransferRoute& job,
                                                const RouteWorld& world) {
    Runner runner{t, job, world, {}, {}, 0};
    switch (preference) {
    case RouteKind::Https: return runner.https_only();
    case RouteKind::Udp:
    case RouteKind::Tcp:
        OST_TRY(job.run_direct_route(preference, {}, nullptr));
        return std::vector<RouteKind>{preference};
    case RouteKind::None: break;
    }
    if (t.v >= 2 && t.download()) return runner.probe_first();
    if (left_of(job) >= kRaceThreshold) return runner.race();
    return runner.https_only();
}

bool is_retryable_error(const Error& e) { return !is_local(retry_class(e)); }

void send_stop_call(const ApiClient& api, const Ticket& t) {
    if (t.i.empty()) return;
    HttpRequest r = ticket_request(api, "POST", "/api/v1/transfers/ticket/stop");
    set_ticket_header(r, t.s);
    set_json_body(r, json::to_json(StopBody{t.i.front(), "paused"}));
    r.timeout = 5s;
    (void)send_api_call<Stopped>(api, r);
}

}  // namespace ostrand
