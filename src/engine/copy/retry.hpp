#pragma once
// Whole-session retry: a failed copy starts again as a new session after a growing, slightly
// randomised pause. Part files and resume records stay, so every new try resumes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/session/run_report.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"

namespace ostrand {

struct RetryPolicy {
    std::chrono::nanoseconds limit = std::chrono::hours(1);  // --retry-for
    std::uint32_t max_tries = 10;                            // tries in all; 0 counts as 1
    bool enabled = true;                                     // off with --no-retry or --no-resume
};

// A policy from the command line's whole seconds; a window too long for the clock saturates.
RetryPolicy retry_policy(bool enabled, std::uint32_t max_tries, std::uint64_t limit_seconds);

// What the loop needs of the world, replaceable so tests run without waiting.
struct RetryWorld {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(double seconds)> sleep;
    std::function<std::uint16_t()> random16;          // two bytes of the system random source
    NoticeSink notice;
};

// The real clock, sleep and random source; the lines go to `notice` whether it is quiet or not: a
// copy that waits to try again says so under --quiet too.
RetryWorld system_retry_world(NoticeSink notice);

struct RetryDelay {
    double seconds = 0;
    double base = 0;
};

// The pause after the failure of try n (from 1): base min(2^(n-1), 60) s for n up to 6 and 60 s
// after, times (1 - 0.25 r / 65535).
RetryDelay retry_delay_from(std::uint32_t n, std::uint16_t r);
// The same with r from the system random source.
RetryDelay retry_delay(std::uint32_t n);

// True when trying again cannot help: the chain's retry class is Final.
bool is_permanent_error(const Error& e);

// A ticket upload that never moved a byte and got no error from the far side most likely holds an
// expired or used ticket: says so in front of the chain, marked Final.
Error add_ticket_expiry_hint(Error e, std::uint64_t try_bytes, bool earlier_progress);

struct RetryOutcome {
    RunReport report;                     // the last try's; carries `attempts` when there were two or more
    std::vector<AttemptReport> attempts;  // one per try, in order
    std::optional<Error> error;           // none on success
    std::uint64_t moved = 0;              // what the tries moved, beyond what each found already there
};

// One whole session, writing its figures into the fresh report it is given.
using RetryTry = std::function<Result<void>(RunReport&)>;

// A host that never answered any try (every failure Silent) is tried again only while the tries
// stay within this many seconds: about as long as a user waits for a host that is down.
inline constexpr double kSilentHostWindowS = 30;

// Runs `attempt` until it succeeds, fails for good, or the policy's tries or time run out. Every
// try gets a fresh report of `mode` and `direction`.
RetryOutcome retry_with_backoff(const RetryPolicy& policy, std::string_view mode, std::string_view direction,
                                const RetryTry& attempt, const RetryWorld& world);

}  // namespace ostrand
