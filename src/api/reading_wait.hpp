#pragma once
// The wait while the server reads its copies to compare (`wait_while_reading`: asked again every
// 1 s, given up after 30 s without progress), on the one wait while a server's work moves. Each
// answer's reading goes to the caller, which shows it where it shows progress.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "api/ticket_calls.hpp"
#include "platform/error.hpp"
#include "platform/wait_clock.hpp"
#include "server_wait/work_wait.hpp"

namespace ostrand {

// One ask while the server reads its copies to compare: its reading while it still reads, nothing
// once it has answered. The asker keeps the answer itself.
using ReadingAsk = std::function<Result<std::optional<Checking>>()>;

// Asks `ask` until the server no longer reads or its reading has stood still for 30 s, 1 s apart
// on `clock`, giving each answer's reading to `shown` (when set). The first failure ends the wait
// and is returned.
Result<void> wait_while_reading(const WaitClock& clock, const CheckingShown& shown, const ReadingAsk& ask);

}  // namespace ostrand
