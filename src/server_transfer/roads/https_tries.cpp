#include "server_transfer/roads/https_tries.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

namespace ostrand {

CallTries call_tries(const RetryPolicy& policy, const WaitClock& clock) {
    return CallTries{.max_tries = policy.enabled ? std::max<std::uint32_t>(policy.max_tries, 1) : 1,
                     .limit = policy.limit,
                     .run = run_tries(clock, policy.limit)};
}

CallTries in_a_run(CallTries calls, const WaitClock& clock, std::chrono::nanoseconds limit) {
    if (!calls.run) calls.run = run_tries(clock, limit);
    return calls;
}

Result<void> https_tries(const RetryPolicy& policy, const CallTries& calls, const WaitClock& clock,
                         const NoticeSink& notice, std::string_view direction,
                         const std::function<Result<void>()>& attempt) {
    RetryWorld world = system_retry_world(notice);
    world.now = clock.steady;
    world.sleep = [&clock](double s) {
        clock.sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s)));
    };
    RetryPolicy within = policy;
    const RunTries* run = calls.run.get();
    if (run)
        within.limit = std::clamp<std::chrono::nanoseconds>(run->deadline() - clock.steady(),
                                                             std::chrono::nanoseconds::zero(), policy.limit);
    // The failure a call spent its tries on, as that call worded it: the loop ends with it.
    std::optional<Error> spent;
    RetryOutcome out = retry_with_backoff(
        within, "https", direction,
        [&](RunReport&) -> Result<void> {
            const std::uint64_t before = run ? run->spent() : 0;
            Result<void> r = attempt();
            if (r || !run || run->spent() == before || is_permanent_error(r.error())) return r;
            const std::uint32_t tries = run->last_tries();
            spent = tries > 1 ? std::move(r).error().context(fmt::format("gave up after {} tries", tries))
                              : std::move(r).error();
            return fail("a call spent its tries", Retry::Final);
        },
        world);
    if (spent) return std::unexpected(std::move(*spent));
    if (out.error) return std::unexpected(std::move(*out.error));
    return {};
}

}  // namespace ostrand
