#pragma once
// The tries of an HTTPS road: the copy's retry loop around a transfer whose part files and records
// keep what arrived, so that each new try asks only for what is missing; its pauses run on the
// caller's clock, its lines go to the caller's notices. Each call inside a try has the command's
// tries of its own, all of them before the run's one deadline: the loop begins a new try only
// after a failure that no call spent its tries on (a body cut short, a spoiled range), so that a
// lasting fault is asked as often as --retry-max says, not that many times over.

#include <functional>
#include <string_view>

#include "engine/copy/retry.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "platform/wait_clock.hpp"
#include "server_wait/busy_wait.hpp"

namespace ostrand {

// The tries of each call of a run under `policy` (one try when retrying is off), the run beginning
// now on `clock`: its deadline is `policy`'s limit from now.
CallTries call_tries(const RetryPolicy& policy, const WaitClock& clock);

// `calls` with a run of their own when they have none: one that begins now and ends `limit` later.
CallTries in_a_run(CallTries calls, const WaitClock& clock, std::chrono::nanoseconds limit);

// Runs `attempt` until it succeeds, fails for good, or `policy`'s tries or time run out, as
// retry_with_backoff does, never past the deadline of `calls`' run; a failure that a call of the
// run spent its tries on ends the loop with that call's words. The last failure, with the loop's
// words, when it never succeeded.
Result<void> https_tries(const RetryPolicy& policy, const CallTries& calls, const WaitClock& clock,
                         const NoticeSink& notice, std::string_view direction,
                         const std::function<Result<void>()>& attempt);

}  // namespace ostrand
