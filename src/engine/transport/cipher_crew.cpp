#include "engine/transport/cipher_crew.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/thread.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

std::size_t crew_helpers_for(std::size_t lanes, std::size_t processors) {
    // Two threads per lane are taken already on a loopback copy (the lane on each side); a helper
    // is worth having only when a processor is left for it beside them.
    const std::size_t per_lane = processors / std::max<std::size_t>(lanes, 1);
    return per_lane >= 4 ? std::min<std::size_t>(per_lane / 2 - 1, kCrewMaxHelpers) : 0;
}

CipherCrew::CipherCrew(std::size_t helpers) : helpers_wanted_(helpers) {}

CipherCrew::~CipherCrew() {
    stop_.store(true);
    cursor_.store(pack(++generation_, 0, 0));
    cursor_.notify_all();
    threads_.clear();  // joins
}

void CipherCrew::start_helpers() {
    started_ = true;
    for (std::size_t p = 1; p <= helpers_wanted_; ++p) {
        try {
            threads_.emplace_back([this, p] { helper(p); });
        } catch (const std::system_error&) {
            break;  // fewer helpers: the caller takes what they would have
        }
    }
}

bool CipherCrew::work_once(std::size_t part) {
    std::uint64_t c = cursor_.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t n = c >> kIndexBits & kIndexMask;
        const std::uint64_t next = c & kIndexMask;
        if (next >= n) return false;
        const std::uint64_t end = std::min<std::uint64_t>(next + kCrewChunk, n);
        if (!cursor_.compare_exchange_weak(c, (c & ~kIndexMask) | end, std::memory_order_acquire))
            continue;
        // The claim holds the caller in its wait, so the batch's job stays as published.
        for (std::uint64_t i = next; i < end; ++i) job_(ctx_, part, static_cast<std::size_t>(i));
        done_.fetch_add(static_cast<std::size_t>(end - next), std::memory_order_release);
        return true;
    }
}

void CipherCrew::helper(std::size_t part) {
    set_thread_name("ostrand-crypt");
    raise_thread_priority();
    MonoTime last_work = MonoClock::now();
    Duration spin = kCrewSpin;
    bool woken = false;  // since the last batch found while looking
    unsigned looks = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
        if (work_once(part)) {
            last_work = MonoClock::now();
            spin = woken ? kCrewShortSpin : kCrewSpin;
            woken = false;
            continue;
        }
        // A short pause between looks, so a new batch is seen within a few hundred nanoseconds,
        // and the clock read only now and then.
        for (int i = 0; i < 8; ++i) spin_pause();
        if (++looks % 16 != 0 || MonoClock::now() - last_work < spin) continue;
        const std::uint64_t seen = cursor_.load();
        sleepers_.fetch_add(1);
        // A batch published after `seen` was read changes the cursor, and wait() then returns at
        // once; the caller sees this sleeper and wakes it.
        if (!stop_.load() && (seen & kIndexMask) >= (seen >> kIndexBits & kIndexMask)) cursor_.wait(seen);
        sleepers_.fetch_sub(1);
        woken = true;
        last_work = MonoClock::now();
    }
}

void CipherCrew::start(std::size_t n, Job job, void* ctx) {
    job_ = job;
    ctx_ = ctx;
    batch_ = n;
    spread_ = spreads(n);
    if (!spread_) return;
    if (!started_) start_helpers();
    done_.store(0, std::memory_order_relaxed);
    cursor_.store(pack(++generation_, n, 0));
    if (sleepers_.load() > 0) cursor_.notify_all();
}

void CipherCrew::finish() {
    const std::size_t n = std::exchange(batch_, 0);
    if (!spread_) {
        for (std::size_t i = 0; i < n; ++i) job_(ctx_, 0, i);
        return;
    }
    while (work_once(0)) {
    }
    while (done_.load(std::memory_order_acquire) < n) spin_pause();
    spread_ = false;
}

void CrewKeys::prepare(const PacketKey& key, std::uint64_t epoch, std::size_t parts) {
    if (copies_.size() != parts) copies_.resize(parts);
    if (epoch_ == epoch && source_) return;
    source_ = key.clone();
    epoch_ = epoch;
    ++version_;
}

}  // namespace ostrand
