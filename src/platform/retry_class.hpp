#pragma once
// The one reading of a failure that both retry decisions take: whether a new try of the same copy
// can help, and whether the other route of a ticket transfer can.

#include "platform/error.hpp"

namespace ostrand {

// A chain's verdict, never Unmarked. Final when any link is; Local when the far side reported the
// failure, when the server's first refusal in the chain has a status other than 408, 429 or 5xx,
// or, with neither in the chain, when any link is. An unmarked link counts as Again, whatever its
// words say: a failure that no retry can change is marked where it is made.
Retry retry_class(const Error& e);

// No new try of the same copy can change the outcome.
bool is_final(Retry r);
// The other route would meet the same failure.
bool is_local(Retry r);

}  // namespace ostrand
