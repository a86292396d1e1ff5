#pragma once
// After a failure: tell the peer in one error message over the lead lane and linger briefly
// (at most 600 ms) for its acknowledgement. Nothing that goes wrong here is reported. A stop signal
// is such a failure: a transfer's lead lane hears of it here, so that the peer ends its session at
// once rather than wait out its silence (a listener would stay busy for the user's rerun).

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "engine/transport/conn.hpp"
#include "platform/stop_signals.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

inline constexpr Duration kCloseWait = 600 * kMs;
inline constexpr Duration kCloseResend = 150 * kMs;

// `wait` bounds the wait for the acknowledgement; tests on a loaded machine give it longer.
void send_error_and_wait(Conn& conn, const std::string& text, Duration wait = kCloseWait);
// The same for an error that crosses whole, its marks with it.
void send_error_and_wait(Conn& conn, const Error& error, Duration wait = kCloseWait);

// When the peer's error ended the session: the acknowledgement it waits for, so that it ends at
// once too rather than linger for it.
void acknowledge_peer_error(Conn& conn);

// Held by a transfer's lead lane for as long as it runs. On a stop signal its work asks the lane
// to end with stopped_error() (the lane's end tells the peer as it tells any failure) and holds
// the process's end until the lane has done so, or for a bounded while.
class StopTelling {
public:
    StopTelling();
    // The lane's end: the peer was told, or the lane ended without a word owed.
    ~StopTelling();
    StopTelling(const StopTelling&) = delete;
    StopTelling& operator=(const StopTelling&) = delete;

    bool asked() const { return asked_.load(); }
    // The failure the lane ends with once asked.
    static Error stopped_error();
    // Called once the peer was told: the stop signal's work may let the process end.
    void told();

private:
    std::atomic<bool> asked_{false};
    std::mutex mutex_;
    std::condition_variable done_;
    bool told_ = false;
    StopWork work_;  // last: dropped first, so that its work never runs on a half-gone object
};

}  // namespace ostrand
