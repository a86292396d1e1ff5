#pragma once
// What the lanes of one transfer tell each other: each lane's recent send rate, whether it is
// in Compete, and whether its Startup is still growing. A lane's share probe measures only the lanes that probe with it; to judge whether
// the queue is the transfer's own it needs what the lanes outside Compete send beside them. The
// lanes run on threads of their own, so every field is atomic; readings may be a round old.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/time_units.hpp"

namespace ostrand {

class LaneGroup {
public:
    explicit LaneGroup(std::size_t lanes) : lanes_(lanes), slots_(std::make_unique<Slot[]>(lanes)) {}

    // The index of the lane that joins; none (`npos`) once every lane has joined.
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t join() {
        const std::size_t i = joined_.fetch_add(1, std::memory_order_relaxed);
        return i < lanes_ ? i : npos;
    }

    void publish(std::size_t lane, double sent_rate, bool competing, bool growing = false) {
        if (lane >= lanes_) return;
        slots_[lane].rate.store(sent_rate, std::memory_order_relaxed);
        slots_[lane].competing.store(competing, std::memory_order_relaxed);
        slots_[lane].growing.store(growing, std::memory_order_relaxed);
    }

    // The round trip the first lane measured before data, for the lanes that measured none.
    void set_first_rtt(Duration rtt) { first_rtt_.store(to_ns(rtt), std::memory_order_relaxed); }
    Duration first_rtt() const { return duration_from_ns(first_rtt_.load(std::memory_order_relaxed)); }

    // The path's rate the first lane's first train showed (bytes/s; 0 = none yet).
    void set_path_rate(double rate) { path_rate_.store(rate, std::memory_order_relaxed); }
    double path_rate() const { return path_rate_.load(std::memory_order_relaxed); }

    // Another lane's Startup grew its rate lately: the queue it fills is the transfer's own.
    bool sibling_growing(std::size_t lane) const {
        for (std::size_t i = 0; i < lanes_; ++i)
            if (i != lane && slots_[i].growing.load(std::memory_order_relaxed)) return true;
        return false;
    }

    struct Rates {
        double all = 0, competing = 0;  // bytes/s
    };
    Rates rates() const {
        Rates r;
        for (std::size_t i = 0; i < lanes_; ++i) {
            const double x = slots_[i].rate.load(std::memory_order_relaxed);
            r.all += x;
            if (slots_[i].competing.load(std::memory_order_relaxed)) r.competing += x;
        }
        return r;
    }

private:
    struct Slot {
        std::atomic<double> rate{0};
        std::atomic<bool> competing{false};
        std::atomic<bool> growing{false};
    };
    std::size_t lanes_;
    std::atomic<std::size_t> joined_{0};
    std::atomic<std::uint64_t> first_rtt_{0};
    std::atomic<double> path_rate_{0};
    std::unique_ptr<Slot[]> slots_;
};

}  // namespace ostrand
