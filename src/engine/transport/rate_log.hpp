#pragma once
// The sender's reports on itself, driven from lane 0 once per pass: the sample for its watcher, the
// caller's progress record, the peak goodput, and the rate-control log line (one JSON object
// every 100 ms at most).

#include <cstdint>
#include <string>

#include "engine/transport/lane_sender.hpp"
#include "engine/transport/send_core.hpp"
#include "engine/transport/transfer.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

struct LogFigures {
    double t = 0;
    double rate_sum = 0, btl_sum = 0;
    std::uint64_t inflight = 0, acked = 0, sent = 0, retx = 0, lost = 0;
    Duration srtt{}, min_rtt{};
};

// The log line without the trailing line feed's absence: ends with "\n".
std::string rate_log_line(const RateState& cc, const LogFigures& f);
// The status text of the sender's line.
std::string sender_status_text(bool closing, bool all_acked, bool total_known, std::uint64_t p, std::uint64_t total,
                               std::optional<std::uint64_t> checking);
void status_tick(SendCore& c, SendShared& sh, const LaneSender& lane0, MonoTime now);

}  // namespace ostrand
