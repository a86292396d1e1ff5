#pragma once
// The addresses a server's lane challenged to show that its client now sends from there, each with
// the token it was sent. Bookkeeping alone, on the caller's clock: PathRule sends the challenges and
// moves the lane.
//
// Anyone on the path can send copies of the client's packets from an address of its own, and a copy
// opens as well as the client's own. What only the client can do is answer, from where it is, a
// sealed challenge sent there: the lane moves to an address only once an answer carrying the token
// sent to that address comes from it. A copy of the client's answer sent from elsewhere carries
// another address's token and moves nothing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "engine/transport/net.hpp"
#include "platform/random.hpp"
#include "platform/time_units.hpp"
#include "proto/wire.hpp"

namespace ostrand {

// The addresses challenged at once: the client's new one among those of a few senders of copies.
inline constexpr std::size_t kMaxPathChecks = 4;
// The challenges in an interval beyond kMaxPathChecks, kept for the steadiest sender of the
// session's newest packets (the caller tells which it is): an observer that sends its copies from
// fresh addresses takes every other turn as it comes first, but never this one from the client.
inline constexpr std::size_t kKeptPathChecks = 1;
// The least time between two challenges to one address while its packets keep coming: an answer
// takes a round trip, and this covers those of most paths (a longer hello round trip takes its
// place), so copies that flood in cost a few small datagrams a round trip, never one each.
inline constexpr Duration kPathCheckInterval = 200 * kMs;

class PathChecks {
public:
    // Its tokens are drawn from `random`.
    explicit PathChecks(RandomSource random = random_bytes) : random_(std::move(random)) {}

    // The token to send to `at` now, or none while `at` was challenged within `interval`. An
    // address met first takes the place of the one challenged longest ago, unless every one was
    // challenged within `interval`: however many addresses send copies, and however soon they
    // answer, no more than kMaxPathChecks of them are challenged in an interval. A `steady` one
    // may take the kept turn once those are gone, and takes the place challenged longest ago.
    std::optional<PathToken> challenge(const SockAddr& at, MonoTime now, Duration interval, bool steady = false);
    // True when `token` is the one sent to `from`, which then leaves the set and counts as validated.
    bool answered(const SockAddr& from, const PathToken& token);
    // An address that answered its own challenge from there (the last kMaxPathChecks of them).
    bool validated(const SockAddr& at) const;
    std::size_t size() const { return challenged_.size(); }

private:
    struct Challenged {
        SockAddr at;
        PathToken token{};
        MonoTime sent{};
    };
    std::vector<Challenged> challenged_;
    std::vector<SockAddr> validated_;  // the newest last
    std::deque<MonoTime> met_;         // when each address met first was challenged, within an interval
    std::optional<MonoTime> kept_;     // when the kept turn was last taken
    RandomSource random_;
};

}  // namespace ostrand
