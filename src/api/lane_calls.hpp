#pragma once
// The ticket calls that tell the server how the transfer goes: that a download has every file, how
// a lane ended, and that an HTTPS lane pauses while the direct route takes over. The last two are
// best effort: a failure is dropped.

#include <cstdint>
#include <string_view>

#include "api/api_client.hpp"
#include "api/ticket.hpp"
#include "platform/error.hpp"

namespace ostrand {

// POST /api/v1/transfers/ticket/done with no body (30 s): every file of a download is in place.
Result<void> finish_ticket_transfer(const ApiClient& api, const Ticket& t);

// POST /api/v1/transfers/ticket/outcome (30 s): how a lane ended; best effort, never fails.
void report_lane_outcome(const ApiClient& api, const Ticket& t, std::string_view outcome, std::uint64_t bytes);

// POST /api/v1/transfers/ticket/stop {"lane":first lane,"reason":"paused"} (5 s); only when the
// ticket names a lane. Every failure is dropped.
void send_stop_call(const ApiClient& api, const Ticket& t);

}  // namespace ostrand
