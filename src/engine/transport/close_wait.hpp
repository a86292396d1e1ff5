#pragma once
// After a failure: tell the peer in one error message over the lead lane and linger briefly
// (at most 600 ms) for its acknowledgement. Nothing that goes wrong here is reported.

#include <string>

#include "engine/transport/conn.hpp"

namespace ostrand {

inline constexpr std::uint64_t kCloseWait = 600'000'000;
inline constexpr std::uint64_t kCloseResend = 150'000'000;

// `wait` bounds the wait for the acknowledgement; tests on a loaded machine give it longer.
void send_error_and_wait(Conn& conn, const std::string& text, std::uint64_t wait = kCloseWait);
// The same for an error that crosses whole, its marks with it.
void send_error_and_wait(Conn& conn, const Error& error, std::uint64_t wait = kCloseWait);

}  // namespace ostrand
