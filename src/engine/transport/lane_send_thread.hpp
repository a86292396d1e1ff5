#pragma once
// A lane's send thread: it makes the socket sends of the lane's data trains, in the order the lane
// hands them, while the lane's own thread builds and seals the next ones. On loopback a 64 KB
// train's send costs the lane about a third of what sealing it does, and with the sealing spread
// over a crew the send is what holds the lane back. The lane keeps every decision; this thread
// only sends the bytes it was handed to the address named with them, and tells the first failure
// at the lane's next hand-off or wait.
//
// The lane sends nothing else on the socket while trains are with this thread (it drains it
// first), so the packets leave in their numbers' order: the receiver would read a reordering as
// loss. After a failure the trains still handed are dropped unsent; a thread stopped while trains
// wait (the lane ended) finishes the send in hand and drops the rest.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "engine/transport/cipher_crew.hpp"
#include "platform/error.hpp"
#include "platform/time_units.hpp"
#include "platform/udp.hpp"

namespace ostrand {

// How long the thread keeps looking for the next train after a send before it sleeps: a lane at
// full speed hands one every 20-60 us, and waking a sleeping thread takes longer than that on a
// virtual machine.
inline constexpr Duration kSendThreadSpin = 50 * kUs;
// How long a lane that waits for the thread looks before it sleeps: a train's send takes 10-30 us.
inline constexpr Duration kSendWaitSpin = 50 * kUs;

// Whether a lane of `lanes` on `processors` makes its sends on a thread of its own: only where a
// processor is left for it beside the lane's crew and the far side's threads (crew_helpers_for).
// Short of one, the three threads of a lane take turns on two processors: on a loopback copy
// pinned to two, one lane with it moved half of what it moved without.
bool send_thread_for(std::size_t lanes, std::size_t processors);

class LaneSendThread {
public:
    // Makes one send; called on the thread only, one at a time, in the order handed.
    using Send = std::function<Result<void>(const SockAddr& to, std::span<const std::uint8_t> train)>;
    // Trains handed and not yet sent, at most: the lane's buffers, and then some.
    static constexpr std::size_t kSlots = 4;

    explicit LaneSendThread(Send send);
    ~LaneSendThread();
    LaneSendThread(const LaneSendThread&) = delete;
    LaneSendThread& operator=(const LaneSendThread&) = delete;

    // Hands one train, whose bytes stay untouched until wait_sent(ticket) returns, and gives its
    // ticket; instead the failure of an earlier send, and then nothing is taken. Waits while
    // kSlots trains are unsent.
    Result<std::uint64_t> hand(std::span<const std::uint8_t> train, const SockAddr& to);
    // Returns once the train of `ticket` and every one before it has left (or was dropped after a
    // failure); the first failure, if any.
    Result<void> wait_sent(std::uint64_t ticket);
    // The same for every train handed so far.
    Result<void> drain();
    // Asks the thread to end after the send in hand, dropping the trains still waiting; the
    // destructor asks the same and waits for it.
    void stop();

private:
    struct Item {
        std::span<const std::uint8_t> train;
        SockAddr to;
    };
    void run();
    // Waits until fewer than `unsent` trains are left unsent.
    void wait_below(std::uint64_t unsent);
    Result<void> failure();

    Send send_;
    std::array<Item, kSlots> items_{};  // slot ticket % kSlots, written by the lane before handed_ names it
    // Apart, so that the lane's count and the thread's never share a cache line.
    alignas(64) std::atomic<std::uint64_t> handed_{0};  // written by the lane
    alignas(64) std::atomic<std::uint64_t> sent_{0};    // written by the thread
    alignas(64) std::atomic<bool> thread_sleeps_{false};
    std::atomic<bool> lane_sleeps_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    // The sleeps only: the trains themselves pass through the counts above.
    std::mutex mu_;
    std::condition_variable thread_wake_;
    std::condition_variable lane_wake_;
    std::optional<Error> error_;  // the first failure, under mu_
    std::jthread thread_;         // last: started once everything it reads is there
};

}  // namespace ostrand
