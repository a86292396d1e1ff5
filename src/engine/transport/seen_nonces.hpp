#pragma once
// The client nonces a listener has answered (with a session's reply, a refusal or word that it is
// busy), the newest of them, and the times of the hellos that record covers: a hello (UDP or
// stream) whose nonce is here has had its answer, so one sent again, a replay for one, is not
// answered again. The record lives in memory from the listener's start on, so a hello sealed
// before then, or longer ago than a hello is believed, is not answered either: a capture from
// before a restart opens nothing. Safe to share between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>

namespace ostrand {

class SeenNonces {
public:
    static constexpr std::size_t kNonce = 16;
    // How far a hello's sealed time may lie from this side's clock either way: the clocks of two
    // hosts kept by NTP agree far better, and a capture is of no use after it.
    static constexpr std::uint64_t kClockWindowS = 120;
    // How far before this record's start a hello may be sealed: a client clock a little behind.
    // A capture taken that shortly before a restart is the whole exposure.
    static constexpr std::uint64_t kStartSlackS = 1;

    SeenNonces();
    bool contains(std::span<const std::uint8_t, kNonce> nonce) const;
    // True when the nonce was not here yet.
    bool add(std::span<const std::uint8_t, kNonce> nonce);
    // The same for a nonce answered "busy": its client asks again with a fresh nonce once it hears
    // that, so a repeat of it means the answer was lost, and it may be answered "busy" again.
    bool add_busy(std::span<const std::uint8_t, kNonce> nonce);
    // True, and counted, when `nonce` was answered "busy" and has had fewer than kBusyRepeats
    // answers since: a capture gets no more than that, and never a session.
    bool repeat_busy(std::span<const std::uint8_t, kNonce> nonce);
    // True when a hello sealed at `unix_s` falls within what this record answers for: none, a
    // time from before its start or outside the clock window, is not.
    bool covers(std::optional<std::uint64_t> unix_s) const;

    static std::uint64_t now_unix_s();

private:
    // A million bytes or so: more answered hellos than a listener meets in a clock window.
    static constexpr std::size_t kKept = std::size_t{1} << 16;
    // As many as a lost reply's session hello is repeated (kMaxReplyRepeats).
    static constexpr std::uint32_t kBusyRepeats = 8;
    using Nonce = std::array<std::uint8_t, kNonce>;
    bool add_locked(const Nonce& n);
    const std::uint64_t start_s_;
    mutable std::mutex mu_;
    std::set<Nonce> set_;
    std::deque<Nonce> order_;
    std::map<Nonce, std::uint32_t> busy_;  // nonces answered "busy", with their repeats since
};

}  // namespace ostrand
