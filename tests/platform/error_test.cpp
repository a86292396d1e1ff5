#include <gtest/gtest.h>

#include "platform/error.hpp"

using namespace ostrand;

namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return failf("bad value {}", v);
    return v;
}

Result<int> doubled(int v) {
    int x = OST_TRY_CTX(parse_positive(v), "cannot double");
    return x * 2;
}

}  // namespace

TEST(Error, ChainIsOutermostFirstAndTypedCausesAreFoundDeep) {
    Error e = Error::mismatch("install the same version on both sides")
                  .context("version check")
                  .context("cannot start the far side");
    EXPECT_EQ(e.chain_text(), "cannot start the far side: version check: install the same version on both sides");
    ASSERT_TRUE(e.has(ErrorKind::Mismatch));
    EXPECT_EQ(e.find(ErrorKind::Mismatch)->message, "install the same version on both sides");
    EXPECT_FALSE(e.has(ErrorKind::Os));

    Error os = Error::os("cannot read key file k", ENOENT).context("session");
    EXPECT_EQ(os.os_errno(), ENOENT);
    EXPECT_EQ(os.chain_text(), "session: cannot read key file k: No such file or directory (os error 2)");

    Error r = Error::refused({403, "forbidden", "no access"}).context("upload");
    ASSERT_TRUE(r.find(ErrorKind::Refused)->refusal);
    EXPECT_EQ(r.find(ErrorKind::Refused)->refusal->status, 403);
}

TEST(Error, TryPropagatesWithContext) {
    EXPECT_EQ(doubled(4).value(), 8);
    auto r = doubled(-1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "cannot double: bad value -1");
}
