#pragma once
// The data path of one receiving lane as a transport core: opened packets and the time go in,
// blocks go out to a writer and acknowledgements come back from `build_ack`. A data packet's
// number joins the acknowledged set only once its block was written or was already held, so a
// block dropped here (no writer yet, beyond the window, wrong length) is never reported as
// delivered and the sender's loss recovery sends it again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/transport/bits.hpp"
#include "engine/transport/cipher_crew.hpp"
#include "engine/transport/ranges.hpp"
#include "platform/error.hpp"
#include "platform/time_units.hpp"
#include "platform/udp.hpp"
#include "proto/wire.hpp"

namespace ostrand {

struct RecvShared {
    std::uint64_t block_size = 0;
    std::uint64_t base_window = 268'435'456;
    CrewPlan crew;  // the threads each lane may start to open its batches beside it
    std::atomic<std::uint64_t> total_blocks{UINT64_MAX};
    std::atomic<std::uint64_t> total_bytes{UINT64_MAX};
    BlockBits held;
    std::atomic<std::uint64_t> blocks_held{0};
    std::atomic<std::uint64_t> bytes_held{0};
    std::atomic<bool> accepted{false};
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::optional<Error> first_error;  // as the other lanes pass it on
    std::mutex addr_mutex;
    std::vector<SockAddr> lane_addrs;

    // Stores the first failure and stops every lane.
    void fail(Error e);
    bool all_held() const {
        std::uint64_t t = total_blocks.load();
        return t != UINT64_MAX && blocks_held.load() >= t;
    }
};

struct ReceiveCounters {
    std::uint64_t packets = 0;
    std::uint64_t duplicate_packets = 0;
    std::uint64_t duplicate_blocks = 0;
    std::uint64_t rejected = 0;
    std::uint64_t blocks_written = 0;  // not yet added to RecvShared
    std::uint64_t bytes_written = 0;
};

using BlockWrite = std::function<Result<void>(std::uint64_t offset, std::span<const std::uint8_t> data)>;

class LaneReceiver {
public:
    LaneReceiver(RecvShared& shared, MonoTime now) : shared_(shared), acks(shared.base_window, now) {}

    enum class Packet { Duplicate, Data, Control, Other };
    // An opened packet. For data, `write` is called with the block when the lane may take data
    // (`data_open`: the offer is accepted and a writer is in hand); progress is the writer side's
    // progress value, the base of the receive window. now_us: the lane's microsecond clock.
    Packet on_packet(const PacketHeader& h, std::span<const std::uint8_t> payload, std::size_t datagram_len,
                     MonoTime now, std::uint32_t now_us, bool data_open, std::uint64_t progress,
                     const BlockWrite& write);
    // Adds this lane's written figures to the shared counts.
    void publish_counts();

    std::optional<Error> pending_error;
    ReceiveCounters counters;

private:
    void take_data(const PacketHeader& h, std::span<const std::uint8_t> payload, std::size_t datagram_len,
                   MonoTime now, std::uint32_t now_us, bool data_open, std::uint64_t progress,
                   const BlockWrite& write);

    RecvShared& shared_;

public:
    AckState acks;
};

}  // namespace ostrand
