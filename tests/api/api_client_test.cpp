// The API client's checks of its base address and the identity read back from a user agent.

#include <gtest/gtest.h>

#include "api/api_client.hpp"

namespace {

using namespace ostrand;

const std::string kCli = "ostrand-cli/2.16.0 (linux; x86_64)";

TEST(ApiClientBase, AcceptedAndRefusedAddresses) {
    struct Case {
        std::string base;
        std::string label;  // empty: refused
    } cases[] = {
        {"https://files.example.org", "files.example.org"},
        {"https://files.example.org:8443", "files.example.org:8443"},
        {"https://[::1]:8443", "[::1]:8443"},
        {"https://files.example.org/", ""},
        {"https://files.example.org/api", ""},
        {"HTTPS://files.example.org", ""},
        {"http://files.example.org", ""},
        {"https://", ""},
        {"https://fil\xC3\xA9s.example.org", ""},
        {"https://a b", ""},
    };
    for (const auto& c : cases) {
        auto api = build_api_client(c.base, false, kCli);
        if (c.label.empty()) {
            ASSERT_FALSE(api.has_value()) << c.base;
            EXPECT_EQ(api.error().chain_text(), c.base + " is not a server address");
        } else {
            ASSERT_TRUE(api.has_value()) << c.base;
            EXPECT_EQ(api->host_label, c.label);
            EXPECT_EQ(api->base, c.base);
        }
    }
}

TEST(ApiClientBase, UserAgentThatIsNoHeaderValue) {
    auto api = build_api_client("https://h", false, "ostrand-cli/2.16.0\n");
    ASSERT_FALSE(api.has_value());
    EXPECT_TRUE(api.error().chain_text().starts_with("could not set up HTTPS: ")) << api.error().chain_text();
}

TEST(ClientIdentity, ReadBackFromTheUserAgent) {
    auto id = identity_from_user_agent(kCli);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, (ClientIdentity{ClientKind::CommandLine, "2.16.0", "linux", "x86_64"}));

    struct Case {
        std::string agent;
        std::optional<ClientIdentity> id;
    } cases[] = {
        {"  OSTRAND-Desktop/3.0.1-beta+7  ", ClientIdentity{ClientKind::Desktop, "3.0.1-beta+7", {}, {}}},
        {"ostrand/1 (a; b; c)", ClientIdentity{ClientKind::CommandLine, "1", "a", "b"}},
        {"ostrand/1 ( win 10 ;)", ClientIdentity{ClientKind::CommandLine, "1", {}, {}}},
        {"ostrand/1 (" + std::string(33, 'x') + ";arm64)", ClientIdentity{ClientKind::CommandLine, "1", {}, "arm64"}},
        {"ostrand/1 (linux", ClientIdentity{ClientKind::CommandLine, "1", {}, {}}},
        {"ostrand-cli", std::nullopt},
        {"curl/8.0", std::nullopt},
        {"ostrand-cli/v2", std::nullopt},
        {"ostrand-cli/" + std::string(65, '1'), std::nullopt},
        {"ostrand-cli/" + std::string(64, '1'), ClientIdentity{ClientKind::CommandLine, std::string(64, '1'), {}, {}}},
        {"ostrand-cli/2.16_0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(identity_from_user_agent(c.agent), c.id) << c.agent;
}

}  // namespace
