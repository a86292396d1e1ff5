// The verdict of a chain comes from the marks set where its links were made: no link's words count.

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/retry_class.hpp"

namespace ostrand {
namespace {

TEST(RetryClass, WordsWithoutAMarkAreJudgedAgainWhileTheSameFailureMadeByTheCodeIsFinal) {
    struct Case {
        const char* name;
        Error words;  // the failure's text alone, as an older far side or a chain turned into text gives it
        Error made;   // the same failure as the code makes it
        Retry made_verdict;
    };
    const Case cases[] = {
        {"a denied access", Error::msg("cannot open f.bin: Permission denied (os error 13)"),
         Error::os("cannot open f.bin", EACCES), Retry::Final},
        {"a full disk", Error::msg("write failed at byte 0: No space left on device (os error 28)"),
         Error::os("write failed at byte 0", ENOSPC).context("cannot write f.bin", Retry::Local), Retry::LocalFinal},
        {"a bad name", Error::msg("bad file name '..'"), Error::final_refusal("bad file name '..'"), Retry::Final},
        {"a version mismatch", Error::msg("ostrand 1.0 on h does not match ostrand 2.0 here; protocol version"),
         Error::mismatch("ostrand 1.0 on h does not match ostrand 2.0 here"), Retry::Final},
        {"a check that failed", Error::msg("the file check failed: its BLAKE3 hash differs from the sender's"),
         Error::msg("the file check failed: its BLAKE3 hash differs from the sender's").retry(Retry::Final),
         Retry::Final},
        {"the far side's disk", Error::msg("receiver: cannot write f: quota is full"),
         Error::peer("cannot write f", EDQUOT).retry(Retry::LocalFinal), Retry::LocalFinal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_class(c.words), Retry::Again) << c.name;
        EXPECT_EQ(retry_class(c.made), c.made_verdict) << c.name;
    }
}

TEST(RetryClass, AnUnmarkedFarFailureIsTheFarSidesToRetry) {
    EXPECT_EQ(retry_class(Error::peer("the other side reported an error: permission denied")), Retry::Local);
}

}  // namespace
}  // namespace ostrand
