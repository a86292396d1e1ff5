#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "engine/transport/path_check.hpp"

namespace ostrand {
namespace {

constexpr Duration kCheckEvery = kPathCheckInterval;
// The test's clock: instants as nanosecond counts, through the engine's type.
constexpr MonoTime at_ns(std::uint64_t ns) { return time_from_ns(ns); }

SockAddr path_check_addr(std::uint16_t port) { return SockAddr::loopback(AF_INET, port); }

// Each address its own token, and an answer moves nothing unless it carries the token sent to the
// address it came from: a copy of the client's answer sent from elsewhere carries another's.
TEST(PathChecks, AnAnswerCountsOnlyFromTheAddressItsTokenWasSentTo) {
    PathChecks checks;
    const std::optional<PathToken> client = checks.challenge(path_check_addr(1), at_ns(0), kCheckEvery);
    const std::optional<PathToken> observer = checks.challenge(path_check_addr(2), at_ns(0), kCheckEvery);
    ASSERT_TRUE(client && observer);
    EXPECT_NE(*client, *observer);
    EXPECT_FALSE(checks.answered(path_check_addr(2), *client));
    EXPECT_FALSE(checks.answered(path_check_addr(1), *observer));
    EXPECT_FALSE(checks.answered(path_check_addr(3), *client));
    EXPECT_TRUE(checks.answered(path_check_addr(1), *client));
    // Once taken, the same answer again takes nothing.
    EXPECT_FALSE(checks.answered(path_check_addr(1), *client));
    EXPECT_TRUE(checks.answered(path_check_addr(2), *observer));
    EXPECT_EQ(checks.size(), 0u);
}

// While an address's packets keep coming it is challenged once an interval, each time with its
// token, so that a late answer to an earlier challenge still counts.
TEST(PathChecks, AnAddressIsChallengedAgainOnlyOnceAnIntervalPassedWithTheSameToken) {
    PathChecks checks;
    const std::optional<PathToken> first = checks.challenge(path_check_addr(1), at_ns(1000), kCheckEvery);
    ASSERT_TRUE(first);
    EXPECT_FALSE(checks.challenge(path_check_addr(1), at_ns(1000) + kCheckEvery - kNs, kCheckEvery));
    EXPECT_EQ(checks.challenge(path_check_addr(1), at_ns(1000) + kCheckEvery, kCheckEvery), first);
    EXPECT_FALSE(checks.challenge(path_check_addr(1), at_ns(1000) + 2 * kCheckEvery - kNs, kCheckEvery));
    EXPECT_EQ(checks.challenge(path_check_addr(1), at_ns(1000) + 2 * kCheckEvery + 5 * kNs, kCheckEvery), first);
    EXPECT_EQ(checks.size(), 1u);
}

// However many addresses send copies, no more than the set holds are challenged in an interval; a
// newcomer then takes the place of the address challenged longest ago, whose answer no longer counts.
TEST(PathChecks, TheSetIsBoundedAndANewcomerWaitsForTheOldestChallengesInterval) {
    PathChecks checks;
    std::vector<PathToken> tokens;
    for (std::uint16_t port = 1; port <= kMaxPathChecks; ++port)
        tokens.push_back(checks.challenge(path_check_addr(port), at_ns(port), kCheckEvery).value());
    const SockAddr newcomer = path_check_addr(static_cast<std::uint16_t>(kMaxPathChecks + 1));
    EXPECT_FALSE(checks.challenge(newcomer, MonoTime(kCheckEvery), kCheckEvery));
    EXPECT_EQ(checks.size(), kMaxPathChecks);
    const std::optional<PathToken> late = checks.challenge(newcomer, at_ns(1) + kCheckEvery, kCheckEvery);
    ASSERT_TRUE(late);
    EXPECT_EQ(checks.size(), kMaxPathChecks);
    EXPECT_FALSE(checks.answered(path_check_addr(1), tokens[0]));
    EXPECT_TRUE(checks.answered(path_check_addr(2), tokens[1]));
    EXPECT_TRUE(checks.answered(newcomer, *late));
}

// Addresses that answer at once free their places but not their turns: however many hand the
// challenges on, no more than the set holds are met and challenged in an interval, and the tokens
// are drawn from the source the set was given.
TEST(PathChecks, AddressesThatAnswerAtOnceAreChallengedNoFaster) {
    std::uint8_t next = 0;
    PathChecks checks([&](std::span<std::uint8_t> out) {
        for (auto& b : out) b = next++;
    });
    std::uint16_t port = 1;
    for (; port <= kMaxPathChecks; ++port) {
        const std::optional<PathToken> t = checks.challenge(path_check_addr(port), at_ns(port), kCheckEvery);
        ASSERT_TRUE(t);
        EXPECT_EQ((*t)[0], static_cast<std::uint8_t>((port - 1) * t->size()));
        EXPECT_TRUE(checks.answered(path_check_addr(port), *t));
    }
    EXPECT_EQ(checks.size(), 0u);
    EXPECT_FALSE(checks.challenge(path_check_addr(port), MonoTime{} + kCheckEvery, kCheckEvery));
    EXPECT_TRUE(checks.challenge(path_check_addr(port), MonoTime{} + kCheckEvery + kNs, kCheckEvery));
}

// Once the turns of an interval are taken, one more challenge is kept for a steady asker, and only
// one an interval however many steady ones come; it takes the place challenged longest ago.
TEST(PathChecks, OneTurnAnIntervalIsKeptForASteadyAsker) {
    PathChecks checks;
    std::vector<PathToken> tokens;
    std::uint16_t port = 1;
    for (; port <= kMaxPathChecks; ++port)
        tokens.push_back(checks.challenge(path_check_addr(port), at_ns(port), kCheckEvery).value());
    const SockAddr steady = path_check_addr(port);
    EXPECT_FALSE(checks.challenge(steady, at_ns(10), kCheckEvery)) << "not steady";
    const std::optional<PathToken> kept = checks.challenge(steady, at_ns(10), kCheckEvery, true);
    ASSERT_TRUE(kept);
    EXPECT_EQ(checks.size(), kMaxPathChecks);
    EXPECT_FALSE(checks.challenge(path_check_addr(port + 1), at_ns(11), kCheckEvery, true)) << "one an interval";
    EXPECT_FALSE(checks.answered(path_check_addr(1), tokens[0])) << "its place was taken";
    EXPECT_TRUE(checks.answered(path_check_addr(2), tokens[1]));
    // Known, it is challenged again with its token when due, as any address is.
    EXPECT_FALSE(checks.challenge(steady, at_ns(10) + kCheckEvery - kNs, kCheckEvery, true));
    EXPECT_EQ(checks.challenge(steady, at_ns(10) + kCheckEvery, kCheckEvery, true), kept);
    EXPECT_TRUE(checks.answered(steady, *kept));
    EXPECT_TRUE(checks.validated(steady));
}

}  // namespace
}  // namespace ostrand
