#pragma once
// The one way a server call waits while the server is busy: the statuses a call sits out, how long
// it waits between asks (the answer's Retry-After, else the call's own pause), how long it keeps
// asking, and the line said on the notices before each wait. Every wait runs on the caller's
// WaitClock, so that a test drives it without sleeping.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "platform/wait_clock.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

// Whole seconds from the answer's Retry-After, 1 to 120; nothing when absent or not a number.
std::optional<std::uint64_t> retry_after_seconds(const HttpResponse& answer);
std::optional<std::uint64_t> retry_after_value(std::string_view value);

// One status a call waits out.
struct BusyStatus {
    std::uint16_t status = 503;
    // The pause when the answer gives no usable Retry-After; none: such an answer ends the wait and
    // goes back to the caller as it is.
    std::optional<std::chrono::seconds> pause;
    // Asked again while at most this many whole seconds have passed since the first ask.
    std::uint64_t last_second = 0;
};

struct BusyRules {
    std::span<const BusyStatus> statuses;
    // A row on the notices before each wait (none when they are quiet), with the wait's seconds for
    // "{}"; empty: the waits are silent.
    std::string_view line;
};

// Where a call's waits and their lines go.
struct BusyWorld {
    const WaitClock& clock;
    const NoticeSink& notice;
};

// Sends with `send` until the answer is none of the busy statuses of `rules` or they no longer
// wait; that last answer goes back as it is (the caller words a busy one). A busy answer is
// dropped before its wait, so that no connection is held through it.
Result<HttpResponse> send_while_busy(const BusyRules& rules, const BusyWorld& world,
                                     const std::function<Result<HttpResponse>()>& send);

}  // namespace ostrand
