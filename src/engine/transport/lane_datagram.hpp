#pragma once
// Where every datagram that reaches an open lane is opened, whichever side of a transfer the lane
// serves: one at a time, or a received batch at once over the lane's crew.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/transport/cipher_crew.hpp"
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

// Opens a received batch ahead of the lane, which then takes its datagrams in order as before.
// Ahead, over the crew, go only the datagrams of this lane sealed in the epoch of the highest
// packet that opened so far: whatever came before or comes after them in the batch, that epoch's
// key stays cached and in the window, so opening them ahead decides exactly what opening them in
// turn would. Every other datagram is opened in turn by open_lane_datagram.
class LaneOpener {
public:
    explicit LaneOpener(const CrewPlan& plan) : crew_(plan.helpers), gate_(plan.min_packet_rate) {}

    // The batch's datagrams, in the order the lane takes them; `behind` when more were waiting
    // than the batch could take.
    void open_ahead(Conn& c, std::span<const std::span<std::uint8_t>> datagrams, bool behind = false);
    // What open_lane_datagram gives for datagram k of the batch (d), opened ahead or now.
    WireResult<OpenedPacket> take(Conn& c, std::size_t k, std::span<std::uint8_t> d);

private:
    struct Ahead {
        enum class State : std::uint8_t { InTurn, Opened, Failed };
        State state = State::InTurn;
        std::size_t len = 0;  // Opened: the payload's bytes
        PacketHeader header{};
    };
    static void open_one(void* self, std::size_t part, std::size_t i);

    CipherCrew crew_;
    CrewKeys keys_;
    CrewGate gate_;
    std::span<const std::span<std::uint8_t>> grams_;
    std::vector<std::size_t> picked_;  // the batch's datagrams opened ahead
    std::vector<Ahead> ahead_;         // per datagram of the batch
};

}  // namespace ostrand
