#pragma once
// The client's side of the hello handshake: its hellos with their size schedule, the wait for the
// reply (and a busy listener's word), and on a listener's first lane the proof of the session's keys
// until the listener confirms it.

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/transport/hello.hpp"

namespace ostrand {

// What a client's first hello asks of a lab listener.
struct HelloRequest {
    std::vector<std::string> want;
    std::uint64_t max = 0;
    std::optional<std::string> to;
    // Set once an answer sealed under the shared key came (a reply, or word that the listener is
    // busy): a listener is there, whatever becomes of the session.
    std::atomic<bool>* answered = nullptr;
};

// The datagram sizes of each attempt, with the ceiling that refusals lower.
class HelloSchedule {
public:
    // `mtu` 0: 1472 for an IPv4 peer, 1452 for IPv6.
    HelloSchedule(std::uint64_t mtu, const SockAddr& peer);
    // The sizes of attempt k under the current ceiling.
    std::vector<std::size_t> attempt(std::uint64_t k) const;
    void lower_ceiling(std::size_t s) { ceiling_ = s; }

private:
    std::size_t full_ = 0;
    std::vector<std::size_t> entries_;
    std::size_t ceiling_ = SIZE_MAX;
};

// Client side of lane 0, or of any lane whose socket the caller opened. Takes the socket. A stop
// request ends the wait within one attempt's window.
Result<HelloResult> udp_hello(LaneSocket socket, const SockAddr& server, const Key32& shared, std::uint64_t mtu,
                              std::uint64_t deadline_ns, std::uint64_t lanes, bool first, std::uint32_t lane_id,
                              const HelloRequest& request, std::stop_token stop = {});

// One further lane on a socket of its own.
Result<Conn> connect_further_lane(const SockAddr& server, const Key32& shared, std::uint64_t mtu,
                                  std::uint32_t lane_id, std::stop_token stop = {});

}  // namespace ostrand
