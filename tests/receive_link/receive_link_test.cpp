// The words of `send`: a receive link read as pasted, the scan state and the receipt.

#include <gtest/gtest.h>

#include "receive_link/receive_link.hpp"

namespace ostrand {
namespace {

TEST(ReceiveLinkText, AcceptedAndRefusedLinks) {
    const std::string whole = "give the whole link, starting with https://";
    const std::string not_link = "this is not a link to send files to";
    const std::string example = not_link + "; it should look like https://files.example.org/send/\u2026";
    struct Case {
        std::string text;
        ReceiveLink link;   // origin empty: refused
        std::string error;
    } cases[] = {
        {"https://files.example.org/send/Ab-9_x", {"https://files.example.org", "files.example.org", "files.example.org", "Ab-9_x"}, ""},
        {"  'https://h/send/t//'  ", {"https://h", "h", "h", "t"}, ""},
        {"\"\"https://h/send/t\"'", {"https://h", "h", "h", "t"}, ""},
        {"https://h:8443/send/t?x=1#f", {"https://h:8443", "h", "h:8443", "t"}, ""},
        {"https://[::1]:8443/send/t", {"https://[::1]:8443", "[::1]", "[::1]:8443", "t"}, ""},
        {"https://[::1]/send/t", {"https://[::1]", "[::1]", "[::1]", "t"}, ""},
        {"https://h:443/send/t", {"https://h:443", "h", "h", "t"}, ""},
        {"HTTPS://h/send/t", {}, whole},
        {"h/send/t", {}, whole},
        {"http://h/send/t", {}, whole},
        {"https://h", {}, not_link},
        {"https:///send/t", {}, not_link},
        {"https://us@r/send/t", {}, not_link},
        {"https://h/send/", {}, example},
        {"https://h/send/a.b", {}, example},
        {"https://h/r/t", {}, example},
        {"https://h/x/send/t", {}, example},
        {"https://h/send/t/more", {}, example},
    };
    for (const auto& c : cases) {
        auto got = parse_receive_link(c.text);
        if (c.link.origin.empty()) {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().chain_text(), c.error) << c.text;
        } else {
            ASSERT_TRUE(got) << c.text << ": " << got.error().chain_text();
            EXPECT_EQ(*got, c.link) << c.text;
        }
    }
}

TEST(ReceiveLinkText, ScanStatesAndTheReceipt) {
    EXPECT_EQ(scan_state_text(""), "not scanned");
    EXPECT_EQ(scan_state_text("notScanned"), "not scanned");
    EXPECT_EQ(scan_state_text("clean"), "clean");
    EXPECT_EQ(scan_state_text("pending"), "still checking");
    EXPECT_EQ(scan_state_text("scanning"), "still checking");
    EXPECT_EQ(scan_state_text("blocked"), "a file was not accepted");
    EXPECT_EQ(scan_state_text("odd\x1b[2J"), "odd?[2J");

    receive_link::Receipt r;
    r.bytes = 1500;
    r.scan_state = "clean";
    r.files = {{"a/b.pdf", 1000, "ab12", std::nullopt}, {"evil\x1b]0;x\a", 500, "cd\n34", "blocked"}};
    r.emailed_to = "me@x.org";
    EXPECT_EQ(receipt_text(r, "Ann"),
              "Sent 2 files (1.5 KB) to Ann. Scan: clean.\n"
              "  a/b.pdf  1 KB  blake3:ab12\n"
              "  evil?]0;x?  500 bytes  blake3:cd?34  [not accepted]\n"
              "A receipt was emailed to me@x.org.\n");
    EXPECT_TRUE(receipt_blocked(r));

    receive_link::Receipt one;
    one.files = {{"x", 1, "c", "clean"}};
    one.bytes = 1;
    EXPECT_EQ(receipt_text(one, "h"), "Sent 1 file (1 bytes) to h. Scan: not scanned.\n  x  1 bytes  blake3:c\n");
    EXPECT_FALSE(receipt_blocked(one));
    one.scan_state = "blocked";
    EXPECT_TRUE(receipt_blocked(one));
}

}  // namespace
}  // namespace ostrand
