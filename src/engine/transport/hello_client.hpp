#pragma once
// The client's side of the hello handshake on a lane's socket: a short loop that drives the
// ConnectCore (connect_core), sending what it asks and handing it what arrives and the time.

#include <cstdint>
#include <stop_token>

#include "engine/transport/connect_core.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

// Client side of lane 0, or of any lane whose socket the caller opened. Takes the socket. A stop
// request ends the wait at once.
Result<HelloResult> udp_hello(LaneSocket socket, const SockAddr& server, const Key32& shared, std::uint64_t mtu,
                              Duration deadline, std::uint64_t lanes, bool first, std::uint32_t lane_id,
                              const HelloRequest& request, std::stop_token stop = {});

// One further lane on a socket of its own. `mtu`: lane 0's datagram size plus 28, a size the path
// carried both ways, at which every one of the lane's hellos goes.
Result<Conn> connect_further_lane(const SockAddr& server, const Key32& shared, std::uint64_t mtu,
                                  std::uint32_t lane_id, std::stop_token stop = {});

}  // namespace ostrand
