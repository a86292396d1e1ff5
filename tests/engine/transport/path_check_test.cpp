#include <gtest/gtest.h>

#include "engine/transport/path_check.hpp"

namespace ostrand {
namespace {

SockAddr loopback_port(std::uint16_t p) { return SockAddr::loopback(AF_INET, p); }

// Each address its own token, and an answer moves nothing unless it carries the token sent to the
// address it came from: a copy of the client's answer sent from elsewhere carries another's.
TEST(PathChecks, AnAnswerCountsOnlyFromTheAddressItsTokenWasSentTo) {
    PathChecks checks;
    const std::optional<PathToken> client = checks.challenge(loopback_port(1), 0, kPathCheckInterval);
    const std::optional<PathToken> observer = checks.challenge(loopback_port(2), 0, kPathCheckInterval);
    ASSERT_TRUE(client && observer);
    EXPECT_NE(*client, *observer);
    EXPECT_FALSE(checks.answered(loopback_port(2), *client));
    EXPECT_FALSE(checks.answered(loopback_port(1), *observer));
    EXPECT_FALSE(checks.answered(loopback_port(3), *client));
    EXPECT_TRUE(checks.answered(loopback_port(1), *client));
    // Once taken, the same answer again takes nothing.
    EXPECT_FALSE(checks.answered(loopback_port(1), *client));
    EXPECT_TRUE(checks.answered(loopback_port(2), *observer));
    EXPECT_EQ(checks.size(), 0u);
}

// While an address's packets keep coming it is challenged once an interval, each time with its
// token, so that a late answer to an earlier challenge still counts.
TEST(PathChecks, AnAddressIsChallengedAgainOnlyOnceAnIntervalPassedWithTheSameToken) {
    PathChecks checks;
    const std::optional<PathToken> first = checks.challenge(loopback_port(1), 1000, kPathCheckInterval);
    ASSERT_TRUE(first);
    EXPECT_FALSE(checks.challenge(loopback_port(1), 1000 + kPathCheckInterval - 1, kPathCheckInterval));
    EXPECT_EQ(checks.challenge(loopback_port(1), 1000 + kPathCheckInterval, kPathCheckInterval), first);
    EXPECT_FALSE(checks.challenge(loopback_port(1), 1000 + 2 * kPathCheckInterval - 1, kPathCheckInterval));
    EXPECT_EQ(checks.challenge(loopback_port(1), 1000 + 2 * kPathCheckInterval + 5, kPathCheckInterval), first);
    EXPECT_EQ(checks.size(), 1u);
}

// However many addresses send copies, no more than the set holds are challenged in an interval; a
// newcomer then takes the place of the address challenged longest ago, whose answer no longer counts.
TEST(PathChecks, TheSetIsBoundedAndANewcomerWaitsForTheOldestChallengesInterval) {
    PathChecks checks;
    std::vector<PathToken> tokens;
    for (std::uint16_t p = 1; p <= kMaxPathChecks; ++p) tokens.push_back(checks.challenge(loopback_port(p), p, kPathCheckInterval).value());
    const auto newcomer = static_cast<std::uint16_t>(kMaxPathChecks + 1);
    EXPECT_FALSE(checks.challenge(loopback_port(newcomer), kPathCheckInterval, kPathCheckInterval));
    EXPECT_EQ(checks.size(), kMaxPathChecks);
    const std::optional<PathToken> late = checks.challenge(loopback_port(newcomer), 1 + kPathCheckInterval, kPathCheckInterval);
    ASSERT_TRUE(late);
    EXPECT_EQ(checks.size(), kMaxPathChecks);
    EXPECT_FALSE(checks.answered(loopback_port(1), tokens[0]));
    EXPECT_TRUE(checks.answered(loopback_port(2), tokens[1]));
    EXPECT_TRUE(checks.answered(loopback_port(newcomer), *late));
}

}  // namespace
}  // namespace ostrand
