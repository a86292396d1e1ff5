#include "engine/transport/seen_nonces.hpp"

#include <algorithm>
#include <chrono>

namespace ostrand {

std::uint64_t SeenNonces::now_unix_s() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

SeenNonces::SeenNonces() : start_s_(now_unix_s()) {}

bool SeenNonces::covers(std::optional<std::uint64_t> unix_s) const {
    if (!unix_s) return false;
    const std::uint64_t now = now_unix_s();
    const std::uint64_t t = *unix_s;
    return t + kStartSlackS >= start_s_ && t + kClockWindowS >= now && t <= now + kClockWindowS;
}

bool SeenNonces::contains(std::span<const std::uint8_t, kNonce> nonce) const {
    Nonce n;
    std::copy(nonce.begin(), nonce.end(), n.begin());
    std::lock_guard lk(mu_);
    return set_.contains(n);
}

bool SeenNonces::add_locked(const Nonce& n) {
    if (!set_.insert(n).second) return false;
    order_.push_back(n);
    if (order_.size() > kKept) {
        set_.erase(order_.front());
        busy_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

bool SeenNonces::add(std::span<const std::uint8_t, kNonce> nonce) {
    Nonce n;
    std::copy(nonce.begin(), nonce.end(), n.begin());
    std::lock_guard lk(mu_);
    return add_locked(n);
}

bool SeenNonces::add_busy(std::span<const std::uint8_t, kNonce> nonce) {
    Nonce n;
    std::copy(nonce.begin(), nonce.end(), n.begin());
    std::lock_guard lk(mu_);
    if (!add_locked(n)) return false;
    busy_.emplace(n, 0);
    return true;
}

bool SeenNonces::repeat_busy(std::span<const std::uint8_t, kNonce> nonce) {
    Nonce n;
    std::copy(nonce.begin(), nonce.end(), n.begin());
    std::lock_guard lk(mu_);
    auto it = busy_.find(n);
    if (it == busy_.end() || it->second >= kBusyRepeats) return false;
    ++it->second;
    return true;
}

}  // namespace ostrand
