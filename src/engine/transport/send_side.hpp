#pragma once
// The sending side of a transfer over its lanes: lane 0 on the caller's thread with the control
// dialogue, every further lane on its own thread, one shared record, and the merged report.

#include <utility>
#include <vector>

#include "engine/transport/conn.hpp"
#include "engine/transport/source.hpp"
#include "engine/transport/transfer.hpp"
#include "engine/transport/transfer_report.hpp"

namespace ostrand {

struct LaneStats {
    std::optional<std::uint64_t> rtt_min;
    std::uint64_t sent = 0, retransmitted = 0, lost = 0, spurious = 0, bytes_on_wire = 0;
    double rtt_sum = 0;
    std::uint64_t rtt_samples = 0;
    std::uint64_t pacing_lag = 0, blocked_time = 0, local_send_drops = 0, delay_cuts = 0, loss_cuts = 0;
    std::optional<Error> error;
};

// The smallest datagram size of the lanes less the packet overhead.
std::uint64_t lanes_block_size(const std::vector<Conn>& lanes);

std::pair<Result<SenderReport>, Conn> run_send_side(std::vector<Conn> lanes, Source& source, const SendParams& params);

}  // namespace ostrand
