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
// packet that opened before the batch was started. Opening in turn never drops that epoch's key
// while a packet of it is still in the window, and take() checks the window again when the lane
// reaches the datagram, so opening ahead decides exactly what opening in turn would, whatever came
// before or comes after it. Every other datagram is opened in turn by open_lane_datagram.
//
// Two batches may be in hand: the crew opens one (start) while the lane receives the next, and
// the lane takes the first once finish() returned. One batch is started at a time.
class LaneOpener {
public:
    static constexpr std::size_t kSlots = 2;

    explicit LaneOpener(const CrewPlan& plan) : crew_(plan.helpers), gate_(plan.min_packet_rate) {}
    ~LaneOpener() { finish(); }
    LaneOpener(const LaneOpener&) = delete;
    LaneOpener& operator=(const LaneOpener&) = delete;

    // Hands the batch's datagrams (in the order the lane takes them; `behind` when more were
    // waiting than the batch could take) to the crew under `slot`, and returns at once; true when
    // the crew took them, false when they will all be opened in turn. Any batch started before
    // is finished first. The datagrams stay in place until the slot's batch is taken.
    bool start(std::size_t slot, Conn& c, std::span<const std::span<std::uint8_t>> datagrams, bool behind = false);
    // Returns once the started batch is opened, the caller's thread taking part; nothing when none is.
    void finish();
    // start and finish at once.
    void open_ahead(Conn& c, std::span<const std::span<std::uint8_t>> datagrams, bool behind = false) {
        (void)start(0, c, datagrams, behind);
        finish();
    }
    // What open_lane_datagram gives for datagram k (d) of the batch under `slot`, opened ahead or
    // now. A slot's batch is taken only after finish().
    WireResult<OpenedPacket> take(std::size_t slot, Conn& c, std::size_t k, std::span<std::uint8_t> d);
    WireResult<OpenedPacket> take(Conn& c, std::size_t k, std::span<std::uint8_t> d) { return take(0, c, k, d); }

private:
    struct Ahead {
        enum class State : std::uint8_t { InTurn, Opened, Failed };
        State state = State::InTurn;
        std::size_t len = 0;  // Opened: the payload's bytes
        PacketHeader header{};
    };
    struct Slot {
        std::span<const std::span<std::uint8_t>> grams;
        std::vector<std::size_t> picked;  // the batch's datagrams opened ahead
        std::vector<Ahead> ahead;         // per datagram of the batch
    };
    static void open_one(void* slot, std::size_t part, std::size_t i);
    void pick(Slot& s, Conn& c, std::uint64_t epoch);

    CipherCrew crew_;
    CrewKeys keys_;
    CrewGate gate_;
    bool running_ = false;  // a batch is with the crew
    Slot slots_[kSlots];
    // What open_one reaches through its context: the slot and the keys.
    struct Run {
        Slot* slot = nullptr;
        CrewKeys* keys = nullptr;
    } run_;
};

}  // namespace ostrand
