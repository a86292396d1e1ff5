// The one voice: what each verb writes, and what --quiet keeps.
#include "platform/notices.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrand {
namespace {

TEST(Notices, EachVerbWritesOneWholeLineAndQuietKeepsOnlyWarningsAndErrors) {
    struct Case {
        bool quiet;
        std::string expected;
    };
    for (const Case& c : {Case{false,
                               "ostrand: copied\n"
                               "ostrand: warning: small buffers\n"
                               "ostrand: error: refused\n"
                               "row as it stands"},
                          Case{true,
                               "ostrand: warning: small buffers\n"
                               "ostrand: error: refused\n"
                               "row as it stands"}}) {
        std::string written;
        int writes = 0;
        NoticeSink sink([&](std::string_view t) {
            written += t;
            ++writes;
        }, c.quiet);
        sink.notice("copied");
        // A line that brings its own newline does not get a second one.
        sink.warning("small buffers\n");
        sink.error("refused");
        sink("row as it stands");
        EXPECT_EQ(written, c.expected) << "quiet " << c.quiet;
        EXPECT_EQ(writes, c.quiet ? 3 : 4) << "one write per line, so other threads cannot cut into it";
    }
}

TEST(Notices, QuietedKeepsTheDestination) {
    std::string written;
    NoticeSink loud([&](std::string_view t) { written += t; });
    NoticeSink quiet = loud.quieted(true);
    quiet.notice("hidden");
    quiet.error("shown");
    loud.notice("also shown");
    EXPECT_TRUE(quiet.quiet());
    EXPECT_FALSE(loud.quiet());
    EXPECT_EQ(written, "ostrand: error: shown\nostrand: also shown\n");
}

}  // namespace
}  // namespace ostrand
