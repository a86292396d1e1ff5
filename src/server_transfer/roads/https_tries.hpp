#pragma once
// The tries of an HTTPS road: the copy's retry loop around a transfer whose part files and records
// keep what arrived, so that each new try asks only for what is missing; its pauses run on the
// caller's clock, its lines go to the caller's notices.

#include <functional>
#include <string_view>

#include "engine/copy/retry.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "platform/wait_clock.hpp"
#include "server_wait/busy_wait.hpp"

namespace ostrand {

// The tries of each call of a run under `policy`: its tries and its time (one try when retrying
// is off).
CallTries call_tries(const RetryPolicy& policy);

// Runs `attempt` until it succeeds, fails for good, or `policy`'s tries or time run out, as
// retry_with_backoff does; the last failure, with the loop's words, when it never succeeded.
Result<void> https_tries(const RetryPolicy& policy, const WaitClock& clock, const NoticeSink& notice,
                         std::string_view direction, const std::function<Result<void>()>& attempt);

}  // namespace ostrand
