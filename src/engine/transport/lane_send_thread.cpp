/*
 * Runs one lane's sends on a second thread, fed through a small ring between two counters. The
 * lane fills a slot and then raises handed_; the thread sends it and then raises sent_, so their
 * difference is what is still unsent. Each side spins briefly before it sleeps, and shows a flag
 * that the other checks after raising its count. hand, wait_sent and drain are for one thread
 * only, as they treat handed_ as the caller's own.
 */
#include "engine/transport/lane_send_thread.hpp"

#include <algorithm>
#include <utility>

#include "platform/thread.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

namespace {

// Spins until `ready` or `spin` passed, reading the clock only now and then; true when ready.
template <class Ready>
bool spin_until(Ready&& ready, Duration spin) {
    const MonoTime start = MonoClock::now();
    for (unsigned looks = 1;; ++looks) {
        if (ready()) return true;
        for (int i = 0; i < 8; ++i) spin_pause();
        // The clock is read at each 16th look, after 128 pauses, so a spin can overrun its limit
        // slightly.
        if (looks % 16 == 0 && MonoClock::now() - start >= spin) return false;
    }
}

}  // namespace

bool send_thread_for(std::size_t lanes, std::size_t processors) {
    // Half of a lane's processors are its side's on a loopback copy: the lane, its crew and this.
    const std::size_t per_lane = processors / std::max<std::size_t>(lanes, 1);
    // With 2 lanes on 16 processors a lane's side has 4, which allows the thread if the crew has
    // at most 2 helpers.
    return per_lane / 2 >= crew_helpers_for(lanes, processors) + 2;
}

LaneSendThread::LaneSendThread(Send send) : send_(std::move(send)), thread_([this] { run(); }) {}

LaneSendThread::~LaneSendThread() {
    stop();
    thread_.join();
}

void LaneSendThread::stop() {
    stop_.store(true);
    // Without the lock the notify could fall between the thread's test of stop_ and its sleep, and
    // be lost.
    std::lock_guard lock(mu_);
    thread_wake_.notify_all();
}

void LaneSendThread::run() {
    set_thread_name("ostrand-send");
    raise_thread_priority();
    for (;;) {
        const std::uint64_t s = sent_.load(std::memory_order_relaxed);
        const auto pending = [&] { return handed_.load() > s; };
        if (stop_.load()) return;
        if (pending() || spin_until([&] { return pending() || stop_.load(std::memory_order_relaxed); },
                                    kSendThreadSpin)) {
            if (stop_.load()) return;
            const Item& item = items_[s % kSlots];
            if (!failed_.load(std::memory_order_relaxed)) {
                if (Result<void> r = send_(item.to, item.train); !r) {
                    std::lock_guard lock(mu_);
                    error_ = std::move(r.error());
                    failed_.store(true);
                }
            }
            // Raised for a dropped train too, or a lane in wait_below would wait forever after a
            // failure. It follows the store of error_, so wait_sent finds its own train's failure.
            sent_.store(s + 1);
            if (lane_sleeps_.load()) {
                std::lock_guard lock(mu_);
                lane_wake_.notify_all();
            }
            continue;
        }
        // The lane's store of handed_ and this flag are ordered against each other: either the
        // wait below sees the new train, or the lane sees this flag and wakes the thread.
        std::unique_lock lock(mu_);
        thread_sleeps_.store(true);
        thread_wake_.wait(lock, [&] { return pending() || stop_.load(); });
        thread_sleeps_.store(false);
    }
}

Result<void> LaneSendThread::failure() {
    std::lock_guard lock(mu_);
    if (error_) return std::unexpected(*error_);
    return {};
}

void LaneSendThread::wait_below(std::uint64_t unsent) {
    const auto ready = [&] { return handed_.load(std::memory_order_relaxed) - sent_.load() < unsent; };
    if (ready() || spin_until(ready, kSendWaitSpin)) return;
    std::unique_lock lock(mu_);
    lane_sleeps_.store(true);
    lane_wake_.wait(lock, ready);
    lane_sleeps_.store(false);
}

Result<std::uint64_t> LaneSendThread::hand(std::span<const std::uint8_t> train, const SockAddr& to) {
    if (failed_.load()) return std::unexpected(failure().error());
    wait_below(kSlots);
    const std::uint64_t ticket = handed_.load(std::memory_order_relaxed);
    // The slot is free: for ticket 6 the wait above ended with sent_ at 3 or more, so ticket 2,
    // its former user, is done.
    items_[ticket % kSlots] = Item{train, to};
    handed_.store(ticket + 1);
    if (thread_sleeps_.load()) {
        std::lock_guard lock(mu_);
        thread_wake_.notify_all();
    }
    return ticket;
}

Result<void> LaneSendThread::wait_sent(std::uint64_t ticket) {
    const std::uint64_t h = handed_.load(std::memory_order_relaxed);
    // With 7 handed and ticket 4, this waits for fewer than 3 unsent, which means sent_ is at
    // least 5.
    if (ticket < h) wait_below(h - ticket);
    return failure();
}

Result<void> LaneSendThread::drain() {
    wait_below(1);
    return failure();
}

}  // namespace ostrand
