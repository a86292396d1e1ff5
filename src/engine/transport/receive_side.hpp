#pragma once
// The receiving side of a transfer over its lanes: the lead lane accepts the offer into a sink,
// hands writers to the further lanes, checks the file and confirms it with `done`; every lane
// writes blocks and acknowledges them.

#include <utility>
#include <vector>

#include "engine/transport/conn.hpp"
#include "engine/transport/transfer.hpp"
#include "engine/transport/transfer_report.hpp"

namespace ostrand {

std::pair<Result<ReceiverReport>, Conn> run_receive_side(std::vector<Conn> lanes, RecvParams params);

}  // namespace ostrand
