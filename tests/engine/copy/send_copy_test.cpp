#include <gtest/gtest.h>

#include "engine/copy/send_copy.hpp"

namespace ostrand {
namespace {

TEST(CopyDriver, LaneCountOfASource) {
    struct Case {
        std::optional<std::uint64_t> size;
        bool user;
        std::uint64_t tuned, expected;
    } cases[] = {
        {100 * 1024, false, 8, 1},
        {100 * 1024, true, 4, 4},
        {524'287, false, 4, 1},
        {524'288, false, 4, 4},
        {std::nullopt, false, 8, 8},
    };
    for (const auto& c : cases) EXPECT_EQ(lanes_for_source(c.size, c.user, c.tuned), c.expected);
}

TEST(CopyDriver, UnconfirmedSaveText) {
    EXPECT_EQ(err_save_not_confirmed().chain_text(),
              "the server did not confirm that it saved the file, so it may not be there; send it again");
}

}  // namespace
}  // namespace ostrand
