// Lines read from an input that later reads share: nothing past a line end is taken.

#include "platform/pty.hpp"

#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace ostrand {
namespace {

TEST(InputLine, LinesEmptyLinesAndTheEnd) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::string text = "first\r\n\nlong line\nlast without end";
    ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(p[1]);
    EXPECT_EQ(read_input_line(p[0]).value(), "first\r");
    EXPECT_EQ(read_input_line(p[0]).value(), "");
    // Past the limit the rest of the line is dropped, and the next line is whole.
    EXPECT_EQ(read_input_line(p[0], 4).value(), "long");
    EXPECT_EQ(read_input_line(p[0]).value(), "last without end");
    EXPECT_EQ(read_input_line(p[0]).value(), std::nullopt);
    ::close(p[0]);
    EXPECT_FALSE(read_input_line(p[0]).has_value());
}

}  // namespace
}  // namespace ostrand
