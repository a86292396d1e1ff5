#include <gtest/gtest.h>

#include "platform/build_version.hpp"

namespace ostrand {
namespace {

TEST(UserAgent, NamesProductVersionSystemAndMachine) {
    const std::string& ua = user_agent();
    EXPECT_TRUE(ua.starts_with("ostrand-cli/2.16.0 (linux; ")) << ua;
    EXPECT_TRUE(ua.ends_with(")")) << ua;
    std::string machine = ua.substr(27, ua.size() - 28);
    EXPECT_FALSE(machine.empty());
    for (char c : machine) EXPECT_FALSE(c >= 'A' && c <= 'Z') << ua;
}

TEST(ClientName, IsSetOnce) {
    // The one test in this program that touches the process-wide slot.
    EXPECT_EQ(client_name(), std::nullopt);
    set_client_name("first");
    set_client_name("second");
    EXPECT_EQ(client_name(), "first");
}

}  // namespace
}  // namespace ostrand
