/*
 * Sorts a lane's opened packets by number and type and carries data blocks through to the writer.
 * take_data checks a block against the window and the expected length, claims it in the bitmap all
 * lanes share, writes it, and counts it last. The counts stay with the lane until publish_counts
 * moves them into RecvShared, so all_held can turn true only after that call.
 */
#include "engine/transport/lane_receiver.hpp"

namespace ostrand {

void RecvShared::fail(Error e) {
    {
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error = std::move(e).passed_on();
    }
    // Set after the error is stored, so a lane that sees stop finds first_error filled in.
    stop.store(true);
}

LaneReceiver::Packet LaneReceiver::on_packet(const PacketHeader& h, std::span<const std::uint8_t> payload,
                                             std::size_t datagram_len, MonoTime now, std::uint32_t now_us,
                                             bool data_open, std::uint64_t progress, const BlockWrite& write) {
    if (acks.received().contains(h.number)) {
        ++counters.duplicate_packets;
        return Packet::Duplicate;
    }
    if (h.type == static_cast<std::uint8_t>(PacketType::Data)) {
        take_data(h, payload, datagram_len, now, now_us, data_open, progress, write);
        return Packet::Data;
    }
    acks.on_packet(h.number, now);
    ++counters.packets;
    return h.type == static_cast<std::uint8_t>(PacketType::Control) ? Packet::Control : Packet::Other;
}

void LaneReceiver::take_data(const PacketHeader& h, std::span<const std::uint8_t> payload, std::size_t datagram_len,
                             MonoTime now, std::uint32_t now_us, bool data_open, std::uint64_t progress,
                             const BlockWrite& write) {
    // Once an error is pending the lane only ends: after a failed write, a sink that failed or
    // made the write wait its limit would do the same to every further block.
    if (!data_open || pending_error) return;
    auto d = parse_data_payload(payload);
    if (!d) return;
    // Comes before the window and length checks, so a block turned away below still reports its
    // delay and size.
    acks.on_data(now_us - d->sender_clock, datagram_len);
    auto keep = [&] {
        acks.on_packet(h.number, now);
        ++counters.packets;
    };
    if (d->kind != 0) return keep();
    const std::uint64_t B = shared_.block_size;
    const std::uint64_t total_blocks = shared_.total_blocks.load();
    const std::uint64_t total_bytes = shared_.total_bytes.load();
    if (total_blocks != UINT64_MAX && d->block >= total_blocks) return;
    const std::uint64_t w = shared_.base_window;
    std::uint64_t reach = 2 * w + progress;
    // The division comes first, or a huge block number could wrap the product into a small offset.
    // With the default window and progress 0, reach is 536870912: at a block size of 65536, block
    // 8192 passes and 8193 does not.
    if (B != 0 && (d->block > UINT64_MAX / B || d->block * B > reach)) {
        ++counters.rejected;
        return;
    }
    std::uint64_t start = d->block * B;
    std::uint64_t expect = B;
    // Of 150000 bytes in blocks of 65536, block 2 starts at 131072 and must bring exactly 18928.
    if (total_bytes != UINT64_MAX) expect = start >= total_bytes ? 0 : std::min(B, total_bytes - start);
    if (d->data.size() != expect) {
        ++counters.rejected;
        return;
    }
    if (shared_.held.set(d->block)) {
        ++counters.duplicate_blocks;
        return keep();
    }
    if (auto r = write(start, d->data); !r) {
        // The bit stays set: the lane fails with this error and no other lane may claim the block.
        pending_error = std::move(r.error());
        return;
    }
    ++counters.blocks_written;
    counters.bytes_written += d->data.size();
    keep();
}

void LaneReceiver::publish_counts() {
    if (counters.blocks_written == 0) return;
    // Bytes go first, so whoever sees blocks_held reach the total finds these bytes already added.
    shared_.bytes_held.fetch_add(counters.bytes_written);
    shared_.blocks_held.fetch_add(counters.blocks_written);
    counters.blocks_written = counters.bytes_written = 0;
}

}  // namespace ostrand
