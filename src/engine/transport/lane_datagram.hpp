#pragma once
// Where every datagram that reaches an open lane is opened, whichever side of a transfer the lane
// serves.

#include <cstdint>
#include <span>

#include "engine/transport/conn.hpp"
#include "proto/wire.hpp"

namespace ostrand {

// Checks and opens one received datagram of a lane in place: the header, the lane id, the type
// (hellos are refused) and the seal. The payload lies between the header and the tag.
struct OpenedPacket {
    PacketHeader header;
    std::span<const std::uint8_t> payload;
};
WireResult<OpenedPacket> open_lane_datagram(Conn& c, std::span<std::uint8_t> d);

}  // namespace ostrand
