#include "engine/transport/close_wait.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/time_units.hpp"

namespace ostrand {

namespace {

void send_and_wait(Conn& c, msg::Error message, Duration wait) {
    c.closing = true;
    c.ack_owed = false;
    queue_msg(c, Msg{std::move(message)});
    RecvBatch batch = new_recv_batch(c.socket.recv_segments, std::max<std::size_t>(c.datagram_size, 1500));
    MonoTime deadline = MonoClock::now() + wait;
    c.resend_interval = std::min(c.resend_interval, kCloseResend);
    std::vector<std::uint64_t> sent;
    for (;;) {
        MonoTime now = MonoClock::now();
        if (now >= deadline) return;
        if (!flush_control(c, now, sent)) return;
        if (!c.in_flight && c.control_queue.empty()) return;
        Duration left = deadline - MonoClock::now();
        if (MonoClock::now() >= deadline) return;
        (void)wait_input(c.socket, std::min(Duration(20 * kMs), left));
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

void send_error_and_wait(Conn& c, const std::string& text, Duration wait) {
    send_and_wait(c, msg::Error{.msg = tidy_error_chain(text)}, wait);
}

void send_error_and_wait(Conn& c, const Error& error, Duration wait) { send_and_wait(c, error_msg(error), wait); }

void acknowledge_peer_error(Conn& c) {
    if (!c.ack_owed) return;
    // Nothing of ours is owed to a peer that has ended: the packet carries the acknowledgement alone.
    c.control_queue.clear();
    c.in_flight.reset();
    std::vector<std::uint64_t> sent;
    (void)flush_control(c, MonoClock::now(), sent);
}

namespace {

// The lane sees the request within a turn, then waits at most kCloseWait for the acknowledgement.
constexpr Duration kStopTellingWait = 2 * kCloseWait;

}  // namespace

StopTelling::StopTelling()
    : work_([this] {
          asked_.store(true);
          std::unique_lock lock(mutex_);
          done_.wait_for(lock, std::chrono::nanoseconds(kStopTellingWait), [this] { return told_; });
      },
            StopWork::When::Last) {}

StopTelling::~StopTelling() { told(); }

// A peer that hears of the stop may try again: the user's rerun is how a stopped copy resumes.
Error StopTelling::stopped_error() { return Error::msg("the copy was stopped").retry(Retry::Again); }

void StopTelling::told() {
    {
        std::lock_guard lock(mutex_);
        told_ = true;
    }
    done_.notify_all();
}

}  // namespace ostrand
