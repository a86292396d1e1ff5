#include "proto/peer_name.hpp"

#include <gtest/gtest.h>

namespace ostrand {
namespace {

using namespace std::string_literals;

TEST(PeerName, OnlyOnePlainNamePassesTheGate) {
    struct Case {
        std::string name;
        bool plain;
        std::string shown;  // the refusal's text
    } cases[] = {
        {"..\0"s, false, "bad file name '..?'"},
        {"a\0b"s, false, "bad file name 'a?b'"},
        {"\0"s, false, "bad file name '?'"},
        {"name\0"s, false, "bad file name 'name?'"},
        {"a/b", false, "bad file name 'a/b'"},
        {"/", false, "bad file name '/'"},
        {"..", false, "bad file name '..'"},
        {".", false, "bad file name '.'"},
        {"", false, "bad file name ''"},
        {"...", true, ""},
        {".hidden", true, ""},
        {std::string(255, 'x'), true, ""},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", true, ""},
        // Other control bytes are names the system keeps as they are; the terminal sees them cleaned.
        {"tab\there", true, ""},
        {"a\\b:c", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_plain_peer_name(c.name), c.plain) << c.shown;
        auto checked = check_peer_name(c.name);
        EXPECT_EQ(checked.has_value(), c.plain) << c.shown;
        if (checked) continue;
        EXPECT_EQ(checked.error().chain_text(), c.shown);
        EXPECT_TRUE(checked.error().has(ErrorKind::Final)) << "the same name is refused on every try";
    }
}

}  // namespace
}  // namespace ostrand
