#include <gtest/gtest.h>

#include "version/version.hpp"

namespace ostrand {
namespace {

TEST(ParseVersion, ReadsTriples) {
    struct Case {
        const char* text;
        std::optional<VersionTriple> want;
    };
    const Case cases[] = {
        {"2", VersionTriple{2, 0, 0}},
        {"2.16", VersionTriple{2, 16, 0}},
        {"  2.16.0 \t", VersionTriple{2, 16, 0}},
        {"2.16.0-rc.1.x", VersionTriple{2, 16, 0}},
        {"2.16.0+build.7", VersionTriple{2, 16, 0}},
        {"18446744073709551615.0.1", VersionTriple{UINT64_MAX, 0, 1}},
        {"", std::nullopt},
        {"v2.16.0", std::nullopt},
        {"2..0", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"123456789012345678901.0.0", std::nullopt},
        {"2.x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(ParseVersion, ComparesAsNumbers) {
    EXPECT_LT(*parse_version("2.9.0"), *parse_version("2.10.0"));
    EXPECT_LT(*parse_version("1.99.99"), *parse_version("2"));
}

TEST(LongVersionText, ShowsCommitAndSupportStatus) {
    EXPECT_EQ(long_version_text_for({"2.16.0", "", "abcdef1"}), "2.16.0 (abcdef1)\nSupport: Current.");
    EXPECT_EQ(long_version_text_for({"1.9.3", "", "abcdef1"}),
              "1.9.3 (abcdef1)\nSupport ended 2026-10-31. Upgrade to Ostrand 2.x.");
    EXPECT_EQ(long_version_text_for({"3.0.0", "", "abcdef1"}),
              "3.0.0 (abcdef1)\nSupport has ended. Upgrade to Ostrand 2.x.");
    EXPECT_EQ(long_version_text_for({"0.1.0", "", "abcdef1"}), "0.1.0 (abcdef1)");
    EXPECT_EQ(long_version_text_for({"x.1", "", "abcdef1"}), "x.1 (abcdef1)");
}

TEST(LongVersionText, ThisBuild) {
    const auto& b = build_version();
    EXPECT_EQ(this_version(), "2.16.0");
    ASSERT_EQ(b.commit.size(), 7u);
    EXPECT_EQ(b.commit.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(long_version_text(), "2.16.0 (" + b.commit + ")\nSupport: Current.");
    EXPECT_EQ(&long_version_text(), &long_version_text());
}

}  // namespace
}  // namespace ostrand
