// The verdict of a chain comes from the marks set where its links were made: no link's words count,
// and a chain that nobody marked is final.

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/retry_class.hpp"

namespace ostrand {
namespace {

Error refusal(std::uint16_t status) { return Error::refused({status, "", "refused"}).context("cannot fetch f.bin"); }

TEST(RetryClass, OnlyAFailureMarkedAsPassingWhereItWasMadeIsTriedAgain) {
    struct Case {
        const char* name;
        Error error;
        Retry verdict;
    };
    const Case cases[] = {
        // Unmarked: a new refusal nobody has judged, or words that came without a mark.
        {"a new local refusal", Error::msg("two sources have the same name").context("cannot send"), Retry::Final},
        {"words of a passing failure", Error::msg("Connection reset by peer (os error 104)"), Retry::Final},
        {"an errno of no known kind", Error::os("cannot read f.bin", EIO), Retry::Final},
        {"an unknown errno in a context marked local", Error::os("write failed", EIO).context("cannot write f", Retry::Local),
         Retry::Local},
        // Marked where made.
        {"silence", Error::silent("h does not answer").context("cannot copy"), Retry::Again},
        {"a reset connection", Error::os("stream closed", ECONNRESET), Retry::Again},
        {"a network unreachable for now", Error::os("UDP send failed", ENETUNREACH).context("lane 2"), Retry::Again},
        {"a time-out", Error::os("cannot connect", ETIMEDOUT), Retry::Again},
        {"a denied access", Error::os("cannot open f.bin", EACCES), Retry::Final},
        {"a full disk under a local context",
         Error::os("write failed at byte 0", ENOSPC).context("cannot write f.bin", Retry::Local), Retry::LocalFinal},
        {"a passing cause under a final refusal", Error::os("x", ECONNRESET).context("bad name", Retry::Final),
         Retry::Final},
        // The server's status, when the refusal carries no mark of its own.
        {"408", refusal(408), Retry::Again},
        {"429", refusal(429), Retry::Again},
        {"500", refusal(500), Retry::Again},
        {"502", refusal(502), Retry::Again},
        {"503", refusal(503), Retry::Again},
        {"501", refusal(501), Retry::Final},
        {"505", refusal(505), Retry::Final},
        {"507", refusal(507), Retry::Final},
        {"403", refusal(403), Retry::LocalFinal},
        {"404", refusal(404), Retry::LocalFinal},
        {"a refusal marked where it was made", Error::refused({503, "", "held"}).retry(Retry::Final), Retry::Final},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_class(c.error), c.verdict) << c.name;
}

TEST(RetryClass, TheFarSidesMarkDecidesAndAnOlderFarSidesUnmarkedWordsAreFinal) {
    EXPECT_EQ(retry_class(Error::peer("cannot write f: Permission denied")), Retry::LocalFinal);
    EXPECT_EQ(retry_class(Error::peer("no packets from the client for 30 s").retry(Retry::Again)), Retry::Local);
    EXPECT_EQ(retry_class(Error::peer("another copy is writing f").retry(Retry::Local)), Retry::Local);
    EXPECT_EQ(retry_class(Error::peer("cannot write f", EDQUOT).retry(Retry::LocalFinal)), Retry::LocalFinal);
}

}  // namespace
}  // namespace ostrand
