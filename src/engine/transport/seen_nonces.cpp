#include "engine/transport/seen_nonces.hpp"

#include <algorithm>

namespace ostrand {

bool SeenNonces::contains(std::span<const std::uint8_t, kNonce> nonce) const {
    Nonce n;
    std::copy(nonce.begin(), nonce.end(), n.begin());
    std::lock_guard lk(mu_);
    return set_.contains(n);
}

bool SeenNonces::add(std::span<const std::uint8_t, kNonce> nonce) {
    Nonce n;
    std::copy(nonce.begin(), nonce.end(), n.begin());
    std::lock_guard lk(mu_);
    if (!set_.insert(n).second) return false;
    order_.push_back(n);
    if (order_.size() > kKept) {
        set_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

}  // namespace ostrand
