#include "engine/transport/close_wait.hpp"

#include <algorithm>

namespace ostrand {

namespace {

void send_and_wait(Conn& c, msg::Error message, std::uint64_t wait) {
    c.closing = true;
    c.ack_owed = false;
    queue_msg(c, Msg{std::move(message)});
    RecvBatch batch = new_recv_batch(c.socket.recv_segments, std::max<std::size_t>(c.datagram_size, 1500));
    std::uint64_t deadline = now_ns() + wait;
    c.resend_interval = std::min(c.resend_interval, kCloseResend);
    std::vector<std::uint64_t> sent;
    for (;;) {
        std::uint64_t now = now_ns();
        if (now >= deadline) return;
        if (!flush_control(c, now, sent)) return;
        if (!c.in_flight && c.control_queue.empty()) return;
        std::uint64_t left = deadline - now_ns();
        if (now_ns() >= deadline) return;
        (void)wait_input(c.socket, std::min<std::uint64_t>(20'000'000, left));
        auto got = udp_receive(c.socket, batch);
        if (!got) return;
        for (std::size_t i = 0; i < *got; ++i) {
            batch.each_datagram(i, [&](std::span<std::uint8_t> d) {
                auto h = parse_packet_header(d);
                if (!h || h->lane != c.lane_id) return;
                auto type = static_cast<PacketType>(h->type);
                if (type == PacketType::Hello || type == PacketType::HelloReply) return;
                auto opened = open_with_epoch_key(c.recv_keys, h->number, d);
                if (!opened) return;
                if (type == PacketType::Control) (void)decode_control_packet(c, d.subspan(kHeaderLen, *opened));
            });
        }
    }
}

}  // namespace

void send_error_and_wait(Conn& c, const std::string& text, std::uint64_t wait) {
    send_and_wait(c, msg::Error{.msg = tidy_error_chain(text)}, wait);
}

void send_error_and_wait(Conn& c, const Error& error, std::uint64_t wait) { send_and_wait(c, error_msg(error), wait); }

}  // namespace ostrand
