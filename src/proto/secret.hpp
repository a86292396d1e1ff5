#pragma once
// Fixed-size key material that wipes itself when released. It has no text form on purpose:
// keys never appear in traces or error messages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrand {

void secure_wipe(void* p, std::size_t n);

template <std::size_t N>
class SecretBytes {
public:
    SecretBytes() { bytes_.fill(0); }
    explicit SecretBytes(std::span<const std::uint8_t, N> b) {
        for (std::size_t i = 0; i < N; ++i) bytes_[i] = b[i];
    }
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    ~SecretBytes() { secure_wipe(bytes_.data(), N); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
    std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(bytes_); }

private:
    std::array<std::uint8_t, N> bytes_;
};

// The 32-byte shared key, session secret and session master.
using Key32 = SecretBytes<32>;

}  // namespace ostrand
