#include <gtest/gtest.h>

#include "engine/copy/copy_end.hpp"
#include "engine/copy/receive_copy.hpp"

namespace ostrand {
namespace {

TEST(ReceiveCopy, DisplayNameOfWhatIsFetched) {
    EXPECT_EQ(fetch_display_name("data/big.iso"), "big.iso");
    EXPECT_EQ(fetch_display_name("tree/"), "tree");
    EXPECT_EQ(fetch_display_name(".."), "");
    // A server's name that the system calls would cut at its NUL is refused, never shown as "..?".
    auto cut = fetch_display_name(std::string("pkg/..\0", 7));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().chain_text(), "bad file name '..?'");
}

TEST(ReceiveCopy, RouteRateOfAReceiveCountsPacketOverhead) {
    EXPECT_DOUBLE_EQ(received_wire_rate(1'000'000'000, 0, 10, 1452), 1e8 * 1480 / 1404);
    EXPECT_DOUBLE_EQ(received_wire_rate(1'000'000'000, 400'000'000, 10, 1452), 6e7 * 1480 / 1404);
    EXPECT_EQ(received_wire_rate(10, 20, 10, 1452), 0);
    EXPECT_EQ(received_wire_rate(10, 0, 0, 1452), 0);
}

Child start(const std::string& script) {
    Command c;
    c.program = "sh";
    c.args = {"-c", script};
    c.in = Stdio::Pipe;
    return spawn(c).value();
}

TEST(ReceiveCopy, FarSideEnding) {
    Child ok = start("exit 0");
    EXPECT_TRUE(finish_remote(ok, false));
    Child bad = start("exit 2");
    auto r = finish_remote(bad, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "the remote side failed (exit Some(2)); see its messages above");
    Child running = start("sleep 30");
    EXPECT_TRUE(finish_remote(running, true));
    running.kill();
}

}  // namespace
}  // namespace ostrand
