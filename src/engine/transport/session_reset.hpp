#pragma once
// A listener started afresh holds none of the sessions of its last run, and their clients keep
// sending: each such datagram is answered with a short reset that ends its client's try at once,
// so the client asks again within a second instead of waiting out its silence limit. A reset looks
// like any lane packet that does not open (an older client drops it unread); its last 16 bytes are
// the lane's token, drawn from the shared key and the lane id, which no packet carries before: an
// observer that saw every packet of a lane cannot make its reset. Each is smaller than the datagram
// that drew it, and only so many go a second, so a reset amplifies nothing and two listeners told
// to reset each other stop within a few turns.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/transport/conn.hpp"
#include "platform/error.hpp"
#include "platform/random.hpp"
#include "platform/time_units.hpp"
#include "proto/secret.hpp"

namespace ostrand {

inline constexpr std::size_t kResetTokenLen = 16;
using ResetToken = std::array<std::uint8_t, kResetTokenLen>;

ResetToken session_reset_token(const Key32& shared, std::uint32_t lane);
// The reset of `token` for the lane datagram `d`, on its lane, its other bytes drawn from `random`;
// empty when `d` is too short to be answered by anything smaller.
std::vector<std::uint8_t> session_reset_for(const ResetToken& token, std::span<const std::uint8_t> d,
                                            const RandomSource& random = random_bytes);
// True when `d`, a datagram on lane `lane` that did not open, is that lane's reset.
bool is_session_reset(const ResetToken& token, std::uint32_t lane, std::span<const std::uint8_t> d);

// True when `d`, a datagram of client lane `c` that did not open, is the lane's reset.
bool is_lane_reset(const Conn& c, std::span<const std::uint8_t> d);
// What a client makes of a reset: its session is gone, and a new try starts it afresh.
Error session_gone(const SockAddr& listener);

// The sessions a listener's run has granted, by their lane id blocks (each a multiple of `block`
// ids), and the resets it sends for datagrams of any other. Shared by the listener's turns and the
// port reader that meets those datagrams; every call is safe beside the others.
class StaleSessions {
public:
    // The resets' other bytes are drawn from `random`, which is called under the budget's lock.
    StaleSessions(const Key32& shared, std::uint32_t block, RandomSource random = random_bytes);
    // A session granted the block that `lane` is in: its datagrams are never answered with a reset.
    void know(std::uint32_t lane);
    // The reset to send for `d`, met at `now`: a lane's datagram (no hello, no reply) of a
    // block this run never granted, within this second's budget; none otherwise.
    std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> d, MonoTime now);

private:
    Key32 shared_;
    std::uint32_t block_;
    RandomSource random_;
    std::mutex mu_;
    std::vector<std::uint32_t> known_;  // block numbers, the oldest first; guarded by mu_
    std::uint64_t second_ = 0;          // the budget's second; guarded by mu_
    std::uint32_t spent_ = 0;           // resets sent in it; guarded by mu_
};

}  // namespace ostrand
