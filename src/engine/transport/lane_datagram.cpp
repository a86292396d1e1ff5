#include "engine/transport/lane_datagram.hpp"

namespace ostrand {

WireResult<OpenedPacket> open_lane_datagram(Conn& c, std::span<std::uint8_t> d) {
    auto h = parse_packet_header(d);
    if (!h) return std::unexpected(h.error());
    if (h->lane != c.lane_id) return std::unexpected(WireError("packet for another session"));
    if (h->type == static_cast<std::uint8_t>(PacketType::Hello) ||
        h->type == static_cast<std::uint8_t>(PacketType::HelloReply))
        return std::unexpected(WireError("hello on an open lane"));
    auto n = open_with_epoch_key(c.recv_keys, h->number, d);
    if (!n) return std::unexpected(n.error());
    return OpenedPacket{*h, std::span<const std::uint8_t>(d.data() + kHeaderLen, *n)};
}

}  // namespace ostrand
