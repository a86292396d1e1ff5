#pragma once
// The client nonces a listener has answered with a session's reply, the newest of them: a hello
// (UDP or stream) whose nonce is here has had its answer, so one sent again, a replay for one, is
// not answered again. Safe to share between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <span>

namespace ostrand {

class SeenNonces {
public:
    static constexpr std::size_t kNonce = 16;
    bool contains(std::span<const std::uint8_t, kNonce> nonce) const;
    // True when the nonce was not here yet.
    bool add(std::span<const std::uint8_t, kNonce> nonce);

private:
    // A million bytes or so: more answered hellos than a listener meets in a long while.
    static constexpr std::size_t kKept = std::size_t{1} << 16;
    using Nonce = std::array<std::uint8_t, kNonce>;
    mutable std::mutex mu_;
    std::set<Nonce> set_;
    std::deque<Nonce> order_;
};

}  // namespace ostrand
