#include "engine/transport/session_reset.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "platform/time_units.hpp"
#include "proto/crypto.hpp"
#include "proto/wire.hpp"

namespace ostrand {

namespace {

// The least a reset is: a header and a token, as any packet's header and tag.
constexpr std::size_t kResetLeast = kHeaderLen + kResetTokenLen + 1;
// No more: a reset says nothing beyond its token.
constexpr std::size_t kResetMost = 64;
// Resets a second: a client's lanes each meet one within a second of asking.
constexpr std::uint32_t kResetsPerSecond = 64;
// Blocks remembered: far more sessions than one run of a listener serves in the minutes a client
// may keep sending after its session ended.
constexpr std::size_t kKnownBlocks = 4096;

bool is_lane_packet(const PacketHeader& h) {
    return h.type != static_cast<std::uint8_t>(PacketType::Hello) &&
           h.type != static_cast<std::uint8_t>(PacketType::HelloReply) && (h.flags & 1) != 0;
}

}  // namespace

ResetToken session_reset_token(const Key32& shared, std::uint32_t lane) {
    Key32 prk = hkdf_extract(as_bytes("ostrand session reset"), {shared.span()});
    std::array<std::uint8_t, 4> id{static_cast<std::uint8_t>(lane >> 24), static_cast<std::uint8_t>(lane >> 16),
                                   static_cast<std::uint8_t>(lane >> 8), static_cast<std::uint8_t>(lane)};
    ResetToken t{};
    hkdf_expand(prk.span(), {as_bytes("lane reset token"), id}, t);
    return t;
}

std::vector<std::uint8_t> session_reset_for(const ResetToken& token, std::span<const std::uint8_t> d,
                                            const RandomSource& random) {
    auto h = parse_packet_header(d);
    if (!h || d.size() <= kResetLeast) return {};
    std::vector<std::uint8_t> out(std::min(d.size() - 1, kResetMost));
    random(out);
    std::uint64_t number = 0;
    for (std::size_t i = 8; i < 16; ++i) number = (number << 8) | out[i];
    write_packet_header(make_header(number & kMaxPacketNumber, h->lane, PacketType::Control), out);
    std::copy(token.begin(), token.end(), out.end() - static_cast<std::ptrdiff_t>(kResetTokenLen));
    return out;
}

bool is_session_reset(const ResetToken& token, std::uint32_t lane, std::span<const std::uint8_t> d) {
    if (d.size() < kResetLeast || d.size() > kResetMost) return false;
    auto h = parse_packet_header(d);
    if (!h || h->lane != lane || !is_lane_packet(*h)) return false;
    return CRYPTO_memcmp(d.data() + d.size() - kResetTokenLen, token.data(), kResetTokenLen) == 0;
}

bool is_lane_reset(const Conn& c, std::span<const std::uint8_t> d) {
    return !c.is_server && c.reset_token && is_session_reset(*c.reset_token, c.lane_id, d);
}

Error session_gone(const SockAddr& listener) {
    return Error::msg(fmt::format("the listener at {} no longer holds this session: it was started again",
                                  listener.unmapped().to_string()))
        .retry(Retry::Again);
}

StaleSessions::StaleSessions(const Key32& shared, std::uint32_t block, RandomSource random)
    : shared_(shared), block_(std::max<std::uint32_t>(block, 1)), random_(std::move(random)) {}

void StaleSessions::know(std::uint32_t lane) {
    std::lock_guard lk(mu_);
    const std::uint32_t b = lane / block_;
    if (std::find(known_.begin(), known_.end(), b) != known_.end()) return;
    if (known_.size() >= kKnownBlocks) known_.erase(known_.begin());
    known_.push_back(b);
}

std::optional<std::vector<std::uint8_t>> StaleSessions::answer(std::span<const std::uint8_t> d, MonoTime now) {
    auto h = parse_packet_header(d);
    if (!h || !is_lane_packet(*h) || d.size() <= kResetLeast) return std::nullopt;
    {
        std::lock_guard lk(mu_);
        if (std::find(known_.begin(), known_.end(), h->lane / block_) != known_.end()) return std::nullopt;
        if (now.time_since_epoch() / kSec != second_) {
            second_ = now.time_since_epoch() / kSec;
            spent_ = 0;
        }
        if (spent_ >= kResetsPerSecond) return std::nullopt;
        ++spent_;
        // Drawn under the lock, so that a source need not be safe across threads.
        return session_reset_for(session_reset_token(shared_, h->lane), d, random_);
    }
}

}  // namespace ostrand
