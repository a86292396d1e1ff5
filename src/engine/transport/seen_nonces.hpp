#pragma once
// The client nonces a listener has answered (with a session's reply, a refusal or word that it is
// busy), the newest of them, and the times of the hellos that record covers: a hello (UDP or
// stream) whose nonce is here has had its answer, so one sent again, a replay for one, is not
// answered again. A hello sealed longer ago than a hello is believed is not answered either. A
// listener keeps the nonces of its timed hellos in a file as well, for as long as their hellos are
// believed, and reads it when it starts: a capture from before a restart opens nothing, while a
// client whose clock is behind is served however recently the listener started. Safe to share
// between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace ostrand {

class SeenNonces {
public:
    static constexpr std::size_t kNonce = 16;
    // How far a hello's sealed time may lie from this side's clock either way: the clocks of two
    // hosts kept by NTP agree far better, and a capture is of no use after it.
    static constexpr std::uint64_t kClockWindowS = 120;

    SeenNonces();
    // Also kept in the file `record`, read here and written again with each timed nonce added. A
    // record that cannot be read or written costs only what it would have kept after a restart.
    explicit SeenNonces(std::optional<std::filesystem::path> record);
    bool contains(std::span<const std::uint8_t, kNonce> nonce) const;
    // True when the nonce was not here yet. `sealed_s`: when its hello was sealed, which keeps it
    // in the record for as long as that hello is believed.
    bool add(std::span<const std::uint8_t, kNonce> nonce, std::optional<std::uint64_t> sealed_s = std::nullopt);
    // The same for a nonce answered "busy": its client asks again with a fresh nonce once it hears
    // that, so a repeat of it means the answer was lost, and it may be answered "busy" again. One
    // already here (answered with a session's reply, then told it lost the race) becomes so too.
    bool add_busy(std::span<const std::uint8_t, kNonce> nonce, std::optional<std::uint64_t> sealed_s = std::nullopt);
    // Takes back a nonce added for an answer that then could not leave: its client asks again with it.
    void forget(std::span<const std::uint8_t, kNonce> nonce);
    // True, and counted, when `nonce` was answered "busy" and has had fewer than kBusyRepeats
    // answers since: a capture gets no more than that, and never a session.
    bool repeat_busy(std::span<const std::uint8_t, kNonce> nonce);
    // True when a hello sealed at `unix_s` falls within the clock window around `now_s` (this side's
    // clock when none); none does not.
    static bool covers(std::optional<std::uint64_t> unix_s);
    static bool covers(std::optional<std::uint64_t> unix_s, std::uint64_t now_s);
    // Why a hello sealed at `unix_s`, outside the window, is refused, in its client's words.
    static std::string clock_refusal(std::uint64_t unix_s);
    // The same, as a listener whose clock read `listener_s` tells it.
    static std::string clock_refusal(std::uint64_t unix_s, std::uint64_t listener_s);

    static std::uint64_t now_unix_s();

private:
    // A million bytes or so: more answered hellos than a listener meets in a clock window.
    static constexpr std::size_t kKept = std::size_t{1} << 16;
    // As many as a lost reply's session hello is repeated (kMaxReplyRepeats).
    static constexpr std::uint32_t kBusyRepeats = 8;
    using Nonce = std::array<std::uint8_t, kNonce>;
    bool add_locked(const Nonce& n, std::optional<std::uint64_t> sealed_s);
    void write_record_locked();
    mutable std::mutex mu_;
    std::set<Nonce> set_;
    std::deque<Nonce> order_;
    std::map<Nonce, std::uint32_t> busy_;  // nonces answered "busy", with their repeats since
    std::map<Nonce, std::uint64_t> sealed_;  // the nonces of timed hellos, with their sealed times
    std::optional<std::filesystem::path> record_;
};

}  // namespace ostrand
