// The if-exists mode, the description of a copy and its row, and the answers to the replace
// question.

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "server_transfer/vocab/if_exists.hpp"
#include "tools/testserver/harness.hpp"

namespace {

using namespace ostrand;

TEST(IfExistsMode, OptionThenEnvironmentThenReplace) {
    struct Case {
        const char* env;  // nullptr: unset
        IfExists want;
    } cases[] = {
        {nullptr, IfExists::replace}, {"", IfExists::replace},         {" \t", IfExists::replace},
        {" compare ", IfExists::compare}, {"ask", IfExists::ask},       {"replace", IfExists::replace},
        {"\xFF", IfExists::replace},
    };
    for (const auto& c : cases) {
        if (c.env) ::setenv("OSTRAND_IF_EXISTS", c.env, 1);
        else ::unsetenv("OSTRAND_IF_EXISTS");
        auto m = resolve_if_exists_mode(std::nullopt);
        ASSERT_TRUE(m.has_value()) << (c.env ? c.env : "unset");
        EXPECT_EQ(*m, c.want);
    }
    ::setenv("OSTRAND_IF_EXISTS", " Ask ", 1);
    auto bad = resolve_if_exists_mode(std::nullopt);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().chain_text(), "OSTRAND_IF_EXISTS=Ask is not ask, replace or compare");
    EXPECT_EQ(*resolve_if_exists_mode(IfExists::compare), IfExists::compare) << "the option wins";
    ::unsetenv("OSTRAND_IF_EXISTS");
}

TEST(DescribeFile, SizeAndChangeTime) {
    EXPECT_EQ(describe_file(999, std::nullopt), "999 bytes");
    EXPECT_EQ(describe_file(1000, std::nullopt), "1.0 KB");
    EXPECT_EQ(describe_file(1500000, std::string("2026-05-04T10:22:01.250Z")), "1.5 MB, changed 2026-05-04 10:22 UTC");
    EXPECT_EQ(describe_file(std::nullopt, std::string("2026-05-04T10:22:01")), "changed 2026-05-04T10:22:01");
    EXPECT_EQ(describe_file(std::nullopt, std::string("yesterday Z")), "changed yesterday Z");
    EXPECT_EQ(describe_file(std::nullopt, std::nullopt), "not shown");

    testserver::TempDir tmp;
    auto f = tmp / "f";
    std::ofstream(f) << std::string(1234, 'x');
    utimbuf times{1777890121, 1777890121};  // 2026-05-04T10:22:01Z
    ASSERT_EQ(::utime(f.c_str(), &times), 0);
    EXPECT_EQ(describe_local_file(f), "1.2 KB, changed 2026-05-04 10:22 UTC");
    EXPECT_EQ(describe_local_file(tmp / "absent"), "not shown");
}

TEST(DescribeFile, RowsIndentTheLabelPaddedTo14) {
    EXPECT_EQ(clash_row("yours", "1.5 MB"), "  yours         1.5 MB");
    EXPECT_EQ(clash_row("on the server", "not shown", true), "    on the server not shown");
}

TEST(ReplaceQuestion, Answers) {
    struct Case {
        const char* line;
        ReplaceAnswer want;
    } cases[] = {
        {"Y", ReplaceAnswer::Replace}, {"  yes \t", ReplaceAnswer::Replace}, {"r", ReplaceAnswer::Replace},
        {"REPLACE", ReplaceAnswer::Replace}, {"C", ReplaceAnswer::Compare},  {"compare", ReplaceAnswer::Compare},
        {"n", ReplaceAnswer::Keep},          {"no", ReplaceAnswer::Keep},    {"keep", ReplaceAnswer::Keep},
        {"", ReplaceAnswer::Keep},
    };
    for (const auto& c : cases) EXPECT_EQ(replace_answer_of(c.line), c.want) << c.line;
}

}  // namespace
