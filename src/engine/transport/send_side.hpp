#pragma once
// The sending side of a transfer over its lanes: lane 0 on the caller's thread with the control
// dialogue, every further lane on its own thread, one shared record, and the merged report.

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/transport/conn.hpp"
#include "engine/transport/source.hpp"
#include "engine/transport/transfer.hpp"
#include "engine/transport/transfer_report.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

struct LaneStats {
    std::optional<Duration> rtt_min;
    std::uint64_t sent = 0, retransmitted = 0, tail_copies = 0, lost = 0, spurious = 0, bytes_on_wire = 0;
    double rtt_sum = 0;  // ns
    std::uint64_t rtt_samples = 0;
    Duration pacing_lag{}, blocked_time{};
    std::uint64_t local_send_drops = 0, delay_cuts = 0, loss_cuts = 0;
    std::optional<Error> error;

    // Takes in another lane's figures: counts add up, the smallest RTT stays, and of the time held
    // back (pacing lag, blocked) the longest stays, as the lanes run side by side. The error stays
    // this lane's own.
    LaneStats& operator+=(const LaneStats& o) {
        if (o.rtt_min) rtt_min = std::min(rtt_min.value_or(Duration::max()), *o.rtt_min);
        sent += o.sent;
        retransmitted += o.retransmitted;
        tail_copies += o.tail_copies;
        lost += o.lost;
        spurious += o.spurious;
        bytes_on_wire += o.bytes_on_wire;
        rtt_sum += o.rtt_sum;
        rtt_samples += o.rtt_samples;
        pacing_lag = std::max(pacing_lag, o.pacing_lag);
        blocked_time = std::max(blocked_time, o.blocked_time);
        local_send_drops += o.local_send_drops;
        delay_cuts += o.delay_cuts;
        loss_cuts += o.loss_cuts;
        return *this;
    }
};

std::pair<Result<SenderReport>, Conn> run_send_side(std::vector<Conn> lanes, Source& source, const SendParams& params);

}  // namespace ostrand
