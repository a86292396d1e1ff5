#pragma once
// The one reading of a failure that every retry decision takes: whether a new try of the same copy
// can help, and whether the other route of a ticket transfer can.

#include <cstdint>

#include "platform/error.hpp"

namespace ostrand {

// A chain's verdict, never Unmarked. Final when any link is, and when no link is marked at all: a
// failure that may pass is marked Again where it is made, whatever its words say. Local when the
// far side reported the failure, when the server's first refusal in the chain has a status other
// than 408, 429 or 5xx, or, with neither in the chain, when any link is. A refusal that carries no
// mark of its own is judged by its status (http_status_retry).
Retry retry_class(const Error& e);

// Again for a server's answer that may pass (408, 429, and 5xx but 501, 505 and 507, which say the
// same on every try), Final for any other status of 300 and above, Unmarked below.
Retry http_status_retry(std::uint16_t status);

// No new try of the same copy can change the outcome.
bool is_final(Retry r);
// The other route would meet the same failure.
bool is_local(Retry r);

}  // namespace ostrand
