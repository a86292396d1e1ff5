#pragma once
// The stretches a lane's loop itself was held up: stopped by a signal, on a machine that slept, or
// kept from running. A side that did not look at its socket then cannot call its peer silent over
// that time; when both ends were held together, the peer's packets only start again on release.

#include <cstdint>

namespace ostrand {

class OwnPause {
public:
    // Longer than any wait a lane's loop chooses, by far: what goes past it was not the loop's.
    static constexpr std::uint64_t kLongestOwnWait = 5'000'000'000ULL;

    // The time since the last look, past kLongestOwnWait, to be left out of the silence clocks.
    std::uint64_t held_since_last_look(std::uint64_t now) {
        const std::uint64_t gap = last_look_ != 0 && now > last_look_ ? now - last_look_ : 0;
        last_look_ = now;
        return gap > kLongestOwnWait ? gap - kLongestOwnWait : 0;
    }

private:
    std::uint64_t last_look_ = 0;
};

// `heard` moved on by `held`, never past `now`.
inline std::uint64_t heard_after_hold(std::uint64_t heard, std::uint64_t held, std::uint64_t now) {
    return heard + held < now ? heard + held : now;
}

}  // namespace ostrand
