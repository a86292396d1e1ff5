#include "server_transfer/roads/https_tries.hpp"

#include <algorithm>
#include <chrono>

namespace ostrand {

CallTries call_tries(const RetryPolicy& policy) {
    return CallTries{.max_tries = policy.enabled ? std::max<std::uint32_t>(policy.max_tries, 1) : 1, .limit = policy.limit};
}

Result<void> https_tries(const RetryPolicy& policy, const WaitClock& clock, const NoticeSink& notice,
                         std::string_view direction, const std::function<Result<void>()>& attempt) {
    RetryWorld world = system_retry_world(notice);
    world.now = clock.steady;
    world.sleep = [&clock](double s) {
        clock.sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s)));
    };
    RetryOutcome out = retry_with_backoff(policy, "https", direction, [&](RunReport&) { return attempt(); }, world);
    if (out.error) return std::unexpected(std::move(*out.error));
    return {};
}

}  // namespace ostrand
