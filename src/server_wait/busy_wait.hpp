#pragma once
// The one loop every HTTPS call rides: it sends, judges what came back, and asks again while the
// failure may pass and the call's tries allow. One judgement for all of them: no answer for now
// (a reset, a refused connection, a time-out: a failure marked Again) and the statuses that say
// "later" (408, 429, and every 5xx but 501, 505 and 507, which say the same on every try) are asked
// again; anything else goes back to the caller at once, who reads or words it. The pause before a
// new ask is the answer's Retry-After, in either of its forms, else a pause that doubles from 1 s up
// to 60 s; a call's tries are bounded by a count and a time since its first ask (a command's
// --retry-max and --retry-for, or the default policy), and a wait that would end past that time is
// not begun. Each wait is said on the caller's notices: "server busy, trying again in 8 s" when the
// server said it is busy (503, 429 or a Retry-After; with its message when it sent one), else the
// call and how it failed ("the list of spaces failed (500 Internal Server Error), trying again in
// 2 s"), and a call that got no answer says the host and why ("could not reach files.example:443:
// connection refused, trying again in 1 s"). The waits run on the caller's WaitClock, so that a test
// drives them without sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "platform/wait_clock.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

// What the calls of one run share: the run's one deadline (its --retry-for, counted from its
// start), and how many of them spent their tries on a failure that may pass, so that a loop
// around the run never asks again what one call already asked as often as it may.
class RunTries {
public:
    explicit RunTries(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

    std::chrono::steady_clock::time_point deadline() const { return deadline_; }
    // How many calls so far spent their tries; a loop compares it before and after a try.
    std::uint64_t spent() const { return spent_.load(); }
    // The tries the last of them had taken.
    std::uint32_t last_tries() const { return last_tries_.load(); }
    void spend(std::uint32_t tries) {
        last_tries_ = tries;
        spent_.fetch_add(1);
    }

private:
    const std::chrono::steady_clock::time_point deadline_;
    std::atomic<std::uint64_t> spent_{0};
    std::atomic<std::uint32_t> last_tries_{0};
};

// A run that begins now on `clock` and may try for `limit` (one too long for the clock saturates).
std::shared_ptr<RunTries> run_tries(const WaitClock& clock, std::chrono::nanoseconds limit);

// How long and how often one call is tried: tries in all, the first one counted, within `limit`
// of the first ask and before the deadline of its run, when it belongs to one.
struct CallTries {
    std::uint32_t max_tries = 10;
    std::chrono::nanoseconds limit = std::chrono::minutes(15);
    std::shared_ptr<RunTries> run{};
};

// The policy of a command without --retry-max and --retry-for: ten tries within a quarter of an
// hour, as long as a busy server was always waited for.
inline const CallTries kDefaultCallTries{};

// A call that has had no answer at all (a host down, or a firewall that drops what is sent) is
// asked again only while its tries stay within this long: about as long as a user waits for a
// host that is down.
inline constexpr std::chrono::seconds kSilentCallWindow{30};

// A status a call treats otherwise than the one judgement does.
struct BusyStatus {
    std::uint16_t status = 503;
    // The pause when the answer gives no usable Retry-After; none: such an answer goes back to the
    // caller as it is.
    std::optional<std::chrono::seconds> pause;
    // Asked again while at most this many whole seconds have passed since the first ask.
    std::uint64_t last_second = 0;
};

struct BusyRules {
    // Statuses waited out by their own rule (a range's 409 while the server writes its copy, a
    // 503 that without a Retry-After says "go another way"), whether they pass or not.
    std::span<const BusyStatus> statuses = {};
    // Statuses that go back to the caller at once though they may pass (a 429 that may be about
    // a passcode: asking again would count as another guess).
    std::span<const std::uint16_t> settled = {};
};

// Where a call's waits and their lines go, and the tries it may take.
struct BusyWorld {
    const WaitClock& clock;
    const NoticeSink& notice;
    CallTries tries = kDefaultCallTries;
    // A worker's stop: once set, a wait before the next try ends and the call gives up with what it
    // last got, so a stopped worker never sits out a backoff.
    const std::atomic<bool>* stop = nullptr;
};

// Whether a server's answer with `status` is asked again: 408, 429, and 5xx but 501, 505, 507.
bool passing_status(std::uint16_t status);

// Whether a call that got no answer is asked again: its failure is marked Again.
bool passing_failure(const Error& e);

// The pause after the `n`th failed try (from 1) without a Retry-After: 2^(n-1) s up to 60 s, less
// up to a quarter at random (`r` of 65535), so that many clients do not come back at once.
std::chrono::milliseconds call_backoff(std::uint32_t n, std::uint16_t r);

// Sends with `send` until an answer or a failure that does not pass comes, or the tries of
// `world` are spent (its run, when it has one, is told); that last answer or failure goes back as
// it is. A busy answer is dropped
// before its wait, so that no connection is held through it. A Retry-After longer than the call's
// whole time fails at once, marked Final: "the server is busy and asks to be asked again in 24 h,
// later than the time given to try"; one that only passes the time left ends the tries there.
Result<HttpResponse> send_while_busy(const BusyRules& rules, const BusyWorld& world,
                                     const std::function<Result<HttpResponse>()>& send);

}  // namespace ostrand
