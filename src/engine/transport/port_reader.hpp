#pragma once
// A far side's shared UDP port: one reader thread takes every datagram and hands it to its lane's
// bounded queue; each lane sends on its own duplicate of the socket. The port's one socket is
// bound alone, without SO_REUSEPORT, so no other socket, whatever its user, can bind beside it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "engine/transport/busy_answer.hpp"
#include "engine/transport/net.hpp"
#include "engine/transport/session_reset.hpp"

namespace ostrand {

// What the reader answers itself instead of handing on: set once a session holds the port. Other
// clients' first hellos cost a key derivation each and anyone can send them without a key, so the
// reader only sorts them out and queues a bounded number after each batch's lanes are served; a
// thread of their own judges them within a budget, below the lanes, and the rest are dropped.
class PortBusy {
public:
    // `replies`: the busy answers leave from it (a duplicate of the port's socket).
    explicit PortBusy(LaneSocket replies);
    ~PortBusy();
    PortBusy(const PortBusy&) = delete;
    PortBusy& operator=(const PortBusy&) = delete;

    void turn_away(std::shared_ptr<BusyAnswer> answer);
    // While no session holds the port, datagrams of sessions `stale` never granted draw its reset.
    void reset_stale(std::shared_ptr<StaleSessions> stale);
    std::shared_ptr<StaleSessions> stale() const;
    // None: every datagram goes to its lane.
    std::shared_ptr<BusyAnswer> answer() const;
    // How many more hellos the queue takes now.
    std::size_t room() const;
    // Queues what room there is for; the rest, and `dropped` the reader had no room for, are
    // dropped. Empties `hellos`.
    void queue(std::vector<Datagram>& hellos, std::uint64_t dropped);
    // Hellos dropped unjudged so far.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    void judge_loop(std::stop_token stop);

    mutable std::mutex mu_;
    std::condition_variable_any wake_;
    std::shared_ptr<BusyAnswer> answer_;  // guarded by mu_
    std::shared_ptr<StaleSessions> stale_;  // guarded by mu_
    std::deque<Datagram> queue_;          // guarded by mu_
    std::atomic<std::uint64_t> dropped_{0};
    LaneSocket replies_;
    std::jthread judge_;  // last: stopped and joined before the rest goes
};

struct PortReader {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<PortBusy> busy;
    std::shared_ptr<std::atomic<std::uint64_t>> drops;
    std::thread thread;
    bool empty() const { return !thread.joinable(); }

    PortReader() = default;
    PortReader(PortReader&&) = default;
    PortReader& operator=(PortReader&&) = default;
    // An owner that never stopped the reader still ends it rather than leaving it running.
    ~PortReader() {
        if (thread.joinable()) {
            stop->store(true);
            thread.join();
        }
    }
};

struct LanePort {
    std::vector<LaneSocket> lanes;  // in lane order
    PortReader reader;
};

// Per-lane ends the reader keeps.
struct PortLaneEnds {
    QueueTx<Datagram> queue_tx;
    QueueRx<std::vector<std::uint8_t>> pool_rx;
    std::shared_ptr<LaneQueueShare> share;
};

// How thin the kernel makes a flood of `per_s` first hellos a second once a session holds the
// port: keep about one in this many (a power of two), as many as still brings the hello judge its
// full budget; 1, all of them, below that.
std::uint32_t hello_thinning_for(std::uint64_t per_s);

// The lane a datagram belongs to: lane 0 for a client's first hello (type 1, flags bit 0
// clear), else lane id mod n. Nothing for datagrams shorter than a header.
std::optional<std::size_t> route_datagram(std::span<const std::uint8_t> d, std::size_t n);

// `[::]:port`, then `0.0.0.0:port`; "cannot open UDP port {}" over the last failure.
Result<LanePort> bind_udp_port(std::uint16_t port, std::size_t lanes);
Result<LanePort> open_lane_port(const SockAddr& local, std::size_t lanes);
// The same over a socket already bound (the reader takes it; the lanes get duplicates).
Result<LanePort> lane_port_over(LaneSocket port, std::size_t lanes);
std::uint16_t local_port(int socket);
void stop_port_reader(PortReader&& reader);
// From now on the reader answers other clients' first hellos itself, as `answer` says.
void turn_away_others(PortReader& reader, std::unique_ptr<BusyAnswer> answer);

}  // namespace ostrand
