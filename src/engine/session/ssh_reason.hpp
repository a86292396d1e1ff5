#pragma once
// What an ssh child's end says about trying again: its exit status and its own last line (the
// reason ssh or the far shell gave), read by one classifier, and the error made from them. Pure:
// nothing here runs a process.

#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace ostrand {

// The far shell's codes for a command it did not find (127) or could not run (126).
inline constexpr int kShellCannotRun = 126;
inline constexpr int kShellNotFound = 127;
// From here on the far shell's code says its command was ended by a signal (128 + its number).
inline constexpr int kShellSignalBase = 128;
// ssh's own failure: it ends with 255 whatever went wrong before the far command ran.
inline constexpr int kSshFailed = 255;

// Final for what no new try changes: a refused key or password, a failed host-key check, a name
// that does not resolve, a port where nothing listens, ssh's refusal of its own options, and a
// far command the shell did not find or could not run. Again for what may pass: time-outs, an
// unreachable network or host, a connection cut during the exchange, a busy server, ssh ended by a
// signal, and anything not recognised.
Retry ssh_retry_class(std::optional<int> exit_code, std::string_view reason);

// `what` over ssh's reason (its last line, already cleaned; left out when empty), both marked with
// the class ssh_retry_class gives, so that no word of the reason is read again elsewhere; a reason
// saying the host did not answer (a time-out, no route to it) is a Silent link.
Error ssh_failure(std::string what, const ExitStatus& status, std::string_view reason);

}  // namespace ostrand
