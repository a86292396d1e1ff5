// The one voice: what each verb writes, and what --quiet keeps.
#include <string>

#include <gtest/gtest.h>

#include "platform/notices.hpp"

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
                               "row as it stands"
                               "\rostrand: 40% done"},
                          Case{true,
                               "ostrand: warning: small buffers\n"
                               "ostrand: error: refused\n"
                               "row as it stands"
                               "\rostrand: 40% done"}}) {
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
        // A row redrawn in place: its caller has already decided it is shown.
        sink.redraw("40% done");
        EXPECT_EQ(written, c.expected) << "quiet " << c.quiet;
        EXPECT_EQ(writes, c.quiet ? 4 : 5) << "one write per line, so other threads cannot cut into it";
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

// A program the far side runs says so in its errors alone, quiet or not.
TEST(Notices, RemoteSideNamesItselfInErrorsOnly) {
    std::string written;
    NoticeSink far = NoticeSink([&](std::string_view t) { written += t; }).on_remote_side().quieted(true);
    far.error("bad job");
    far.warning("slow disk");
    far.quieted(false).notice("opened");
    EXPECT_EQ(written,
              "ostrand (remote side): error: bad job\n"
              "ostrand: warning: slow disk\n"
              "ostrand: opened\n");
}

}  // namespace
}  // namespace ostrand
