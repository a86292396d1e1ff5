#include <gtest/gtest.h>

#include "proto/own_names.hpp"
#include "proto/peer_name.hpp"

namespace ostrand {
namespace {

using namespace std::string_literals;

TEST(PeerName, OnlyOnePlainNamePassesTheGate) {
    struct Case {
        std::string name;
        bool plain;
        std::string shown;  // the refusal's text; empty: the gate lets it pass
    } cases[] = {
        {"..\0"s, false, "bad file name '..?'"},
        {"a\0b"s, false, "bad file name 'a?b'"},
        {"\0"s, false, "bad file name '?'"},
        {"name\0"s, false, "bad file name 'name?'"},
        {"a/b", false, "bad file name 'a/b'"},
        {"a/../b", false, "bad file name 'a/../b'"},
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
        // A separator or a drive elsewhere, plain bytes here.
        {"10:00.log", true, ""},
        {"123.M1P2.host:2,S", true, ""},
        {"back\\slash.txt", true, ""},
        {"C:", true, ""},
        {"..\\x", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_plain_peer_name(c.name), c.plain) << c.shown;
        auto checked = check_peer_name(c.name);
        EXPECT_EQ(checked.has_value(), c.shown.empty()) << c.shown;
        if (checked) continue;
        EXPECT_EQ(checked.error().chain_text(), c.shown);
        EXPECT_TRUE(checked.error().has(ErrorKind::Final)) << "the same name is refused on every try";
    }
}

// Every name the system gives its own files beside a destination, whatever the entry's name: a
// peer that offers one would plant a part or record the next copy takes for its own.
TEST(PeerName, EveryNameOstrandGivesItsOwnFilesIsRefused) {
    const std::string hex32(32, 'a'), hex16 = "0123456789abcdef";
    const std::string own[] = {
        ".f.bin.ostrand-part",                             // a part file or folder
        ".f.bin.ostrand-part.resume",                      // its records
        ".f.bin.ostrand-part.seed",
        "f.bin.ostrand-part",                              // where a package is fetched
        "f.bin.ostrand-part.done",
        ".f.bin.ostrand-part.resume.12345." + hex16 + ".tmp",  // a record being replaced
        "f.bin.ostrand-part.done.7." + hex16 + ".tmp",
        ".ostrand-set." + hex32,                           // a set of files' part folder
        ".ostrand-set." + hex32 + ".resume",
        ".ostrand-part",                                   // the same, of an older version
        ".ostrand-part.resume",
        ".ostrand-part." + hex32,                          // the hashed form of a long name
        ".ostrand-part." + hex32 + ".resume",
        ".ostrand-part." + hex32 + ".seed.99." + hex16 + ".tmp",
        "ostrand-part." + hex32,
        ".ostrand-index",                                  // inside a part folder
        ".ostrand-index.1." + hex16 + ".tmp",
        ".ostrand-held",                                   // the hold folder
        ".ostrand-held." + hex32,                          // one stood aside to
        ".f.bin." + hex16 + ".tmp",                        // a file moved across file systems
        ".ostrand-" + hex16 + ".tmp",
        move_temp_name("f.bin", hex16),
        move_temp_name(std::string(250, 'm'), hex16),
    };
    for (const auto& name : own) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(is_own_name(name));
        EXPECT_EQ(peer_name_fault(name), PeerNameFault::own);
        auto checked = check_peer_name(name);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().chain_text(),
                  "bad file name '" + shown_peer_name(name) + "': the name is one ostrand keeps for its own files");
        EXPECT_TRUE(checked.error().has(ErrorKind::Final));
    }
}

TEST(PeerName, OrdinaryNamesWithOstrandInThemPass) {
    const std::string hex32(32, 'a'), hex16 = "0123456789abcdef";
    for (const std::string& name :
         {"ostrand"s, "ostrand-part"s, ".ostrand"s, ".ostrand-partial"s, "notes.ostrand-part.txt"s,
          ".f.ostrand-part.bak"s, ".ostrand-held2"s, ".ostrand-held." + hex16, "ostrand-index"s, ".ostrand-index.old"s, "f.resume"s, "f.seed"s,
          "f.done"s, "ostrand-" + hex32, ".ostrand-" + hex32 + ".ostrand-parts", ".ostrand-part." + hex32 + "0",
          ".ostrand-part." + std::string(32, 'g'), ".ostrand-set." + hex32 + "0", ".ostrand-set." + hex16,
          "ostrand-set." + hex32, ".f." + hex16.substr(1) + ".tmp", "." + hex16 + ".tmp",
          "f.1." + hex16 + ".tmp"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_own_name(name));
        EXPECT_TRUE(check_peer_name(name));
    }
}

// A name longer than the destination takes is refused before any byte moves, in a few words
// however long it is.
TEST(PeerName, ANameLongerThanTheDestinationTakesIsRefusedShortly) {
    struct Case {
        std::size_t length, name_max;
        bool passes;
    } cases[] = {{255, 255, true}, {256, 255, false}, {300, 255, false}, {4000, 255, false}, {143, 143, true},
                 {144, 143, false}, {4000, kAnyNameLength, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, " + std::to_string(c.name_max) + " allowed");
        const std::string name(c.length, 'm');
        auto checked = check_peer_name(name, c.name_max);
        ASSERT_EQ(checked.has_value(), c.passes);
        if (c.passes) continue;
        EXPECT_EQ(peer_name_fault(name, c.name_max), PeerNameFault::too_long);
        EXPECT_EQ(checked.error().chain_text(),
                  "bad file name '" + std::string(40, 'm') + "\u2026': " + std::to_string(c.length) +
                      " bytes, longer than the " + std::to_string(c.name_max) + " this file system allows");
        EXPECT_TRUE(checked.error().has(ErrorKind::Final));
    }
}

TEST(PeerName, AShownNameIsCutBetweenCharactersAndCleaned) {
    EXPECT_EQ(shown_peer_name("short\x1b"), "short?");
    EXPECT_EQ(shown_peer_name(std::string(40, 'a')), std::string(40, 'a'));
    // 39 bytes and a two-byte character across the cut: the character goes whole.
    EXPECT_EQ(shown_peer_name(std::string(39, 'a') + "\xC3\xA9" + "zzz"), std::string(39, 'a') + "\u2026");
}

}  // namespace
}  // namespace ostrand
