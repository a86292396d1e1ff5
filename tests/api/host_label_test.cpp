#include <gtest/gtest.h>

#include "api/host_label.hpp"

namespace ostrand {
namespace {

// Every road names its server by this one rule, from a URL or an authority alone.
TEST(HostLabel, TheAuthorityAsWrittenLessTheUsualPort) {
    struct Case {
        const char* address;
        const char* label;
    } cases[] = {
        {"https://files.example.org", "files.example.org"},
        {"https://files.example.org/", "files.example.org"},
        {"https://files.example.org:443/r/TOK", "files.example.org"},
        {"https://files.example.org:8443/api/v1?x#y", "files.example.org:8443"},
        {"files.example.org:8443", "files.example.org:8443"},
        {"https://127.0.0.1:40947", "127.0.0.1:40947"},
        {"https://[::1]:8443/r/TOK", "[::1]:8443"},
        {"https://[::1]:443", "[::1]"},
        {"https://[2001:db8::443]", "[2001:db8::443]"},
        {"https://user@h.example:443/x", "h.example"},
        // A mistaken scheme is named by its server all the same.
        {"http://127.0.0.1:8080/api/v1/home", "127.0.0.1:8080"},
        {"files.example.org/a://b", "files.example.org"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_label_of(c.address), c.label) << c.address;
}

}  // namespace
}  // namespace ostrand
