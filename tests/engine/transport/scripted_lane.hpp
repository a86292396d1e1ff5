#pragma once
// One lane's control dialogue spoken by the test itself, as the far side of a transfer under test:
// the test queues each message on the lane's connection and pumps the dialogue until the answer
// it waits for arrives.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/transport/conn.hpp"
#include "engine/transport/net.hpp"
#include "platform/poll.hpp"
#include "platform/time_units.hpp"
#include "proto/crypto.hpp"
#include "proto/msg.hpp"
#include "proto/wire.hpp"

namespace ostrand::testing_support {

struct ScriptedLane {
    explicit ScriptedLane(Conn& conn) : c(conn) {}
    Conn& c;
    RecvBatch batch = new_recv_batch(1, 2000);
    std::vector<std::uint64_t> scratch;

    // Flushes what is queued and takes messages until `want` arrives, and gives it (none: until
    // everything queued was acknowledged). Nothing is acknowledged after `want` arrived.
    std::optional<Msg> pump(std::string_view want, std::uint64_t wait = to_ns(5 * kSec)) {
        const std::uint64_t end = now_ns() + wait;
        while (now_ns() < end) {
            scratch.clear();
            (void)flush_control(c, MonoClock::now(), scratch);
            if (want.empty() && !c.in_flight && c.control_queue.empty()) return std::nullopt;
            wait_input(c.socket, 10 * kMs);
            auto n = udp_receive(c.socket, batch);
            if (!n) return std::nullopt;
            for (std::size_t i = 0; i < *n; ++i)
                if (auto m = take_control(std::span<std::uint8_t>(batch.buffers[i].data(), batch.meta[i].len));
                    m && msg_kind(*m) == want)
                    return m;
        }
        return std::nullopt;
    }

private:
    // The message of one control datagram, acknowledged; none for anything else.
    std::optional<Msg> take_control(std::span<std::uint8_t> d) {
        auto h = parse_packet_header(d);
        if (!h || h->type != static_cast<std::uint8_t>(PacketType::Control)) return std::nullopt;
        auto len = open_with_epoch_key(c.recv_keys, h->number, d);
        if (!len) return std::nullopt;
        auto cd = decode_control_packet(c, std::span<const std::uint8_t>(d.data() + kHeaderLen, *len));
        c.ack_owed = true;
        return cd.msg;
    }
};

}  // namespace ostrand::testing_support
