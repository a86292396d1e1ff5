#include <gtest/gtest.h>

#include "proto/peer_text.hpp"

namespace ostrand {
namespace {

TEST(PeerText, ControlCharactersNeverReachTheTerminal) {
    struct Case { std::string in, out; };
    for (const auto& c : {Case{"plain", "plain"}, Case{"a\x1b[2Jb", "a?[2Jb"}, Case{"l1\nl2\r", "l1?l2?"},
                          Case{"\x7f", "?"}, Case{"caf\xC3\xA9", "caf\xC3\xA9"}, Case{"\xC2\x9B" "x", "?x"},
                          Case{"\xFF", "\xEF\xBF\xBD"}, Case{"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                          // Bytes that never start a sequence stay replaced even before continuation bytes.
                          Case{"\xFF\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                          Case{"\xF5\x80\x80\x80" "a", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "a"},
                          // A surrogate is no code point: one U+FFFD a byte.
                          Case{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                          // Bidirectional formatting would show what follows reversed or moved.
                          Case{"invoice\xE2\x80\xAE" "fdp.exe", "invoice?fdp.exe"},
                          Case{"\xE2\x80\x8E\xE2\x80\x8F\xE2\x81\xA6\xE2\x81\xA9\xD8\x9C", "?????"},
                          Case{"\xE2\x80\x8D", "\xE2\x80\x8D"}}) {
        EXPECT_EQ(clean_peer_text(c.in), c.out) << c.in;
    }
}

// Text of several lines keeps its line feeds and nothing else.
TEST(PeerText, LinesKeepTheirBreaks) {
    EXPECT_EQ(clean_peer_lines("a\x1b[2J\nb\r\n\n\xC2\x9B" "c\rd"), "a?[2J\nb\r\n\n?c?d");
    EXPECT_EQ(clean_peer_lines("\r\r\n"), "?\r\n");
    EXPECT_EQ(clean_peer_lines("\n"), "\n");
    EXPECT_EQ(clean_peer_lines(""), "");
}

}  // namespace
}  // namespace ostrand

namespace ostrand {
namespace {

// A name's stray bytes are shown as the bytes they are; what is UTF-8 stays, made safe as any
// peer text is.
TEST(PeerText, EscapedNamesShowTheBytesThatAreNotUtf8) {
    struct Case {
        std::string in, shown;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"bad\xff", "bad\\xff"},
        {"bad\xfe\xff", "bad\\xfe\\xff"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"half\xc3", "half\\xc3"},
        {"evil\x1b[2J\xff", "evil?[2J\\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped_name(c.in), c.shown) << c.shown;
}

}  // namespace
}  // namespace ostrand
