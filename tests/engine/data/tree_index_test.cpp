#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/data/tree_index.hpp"
#include "platform/fs.hpp"
#include "platform/retry_class.hpp"
#include "sink_driver.hpp"
#include "support/peak_memory.hpp"

namespace ostrand {
namespace {

using testing_support::TempDirTest;

// What a received file or folder gets: the bits it was sent with less the umask, an old peer's
// fixed 420 giving 0644 as before, and no bits at all (an index entry's 0) the fallback's.
TEST(ReceivedMode, IsTheSentBitsUnderTheUmaskAndNeverSpecialOnes) {
    const std::uint32_t mask = process_umask();
    struct Case {
        std::optional<std::uint32_t> sent;
        std::uint32_t fallback, bits;
    };
    for (const auto& c : {Case{0600, 0666, 0600}, Case{0755, 0666, 0755}, Case{04755, 0666, 0755},
                          Case{kEntryMode, 0666, 0644}, Case{0500, 0777, 0500}, Case{std::nullopt, 0666, 0666},
                          Case{0, 0777, 0777}})
        EXPECT_EQ(received_mode(c.sent, c.fallback), c.bits & ~mask) << std::oct << c.sent.value_or(0);
}

TEST(CheckIndexPath, RefusesEveryPathThatCouldLeaveTheFolder) {
    const std::string nul_inside("a\0b", 3);
    for (std::string p : {std::string(""), std::string("/etc/passwd"), std::string("a//b"), std::string("a/"),
                          std::string("./a"), std::string("a/../b"), std::string(".."), std::string("."),
                          nul_inside}) {
        auto r = check_index_path(p);
        ASSERT_FALSE(r) << p;
        // A NUL, like every control character of the peer's name, is shown as '?'.
        EXPECT_EQ(r.error().chain_text(), "bad path in tree index: " + (p == nul_inside ? std::string("a?b") : p));
        EXPECT_TRUE(is_final(retry_class(r.error()))) << p;
    }
}

TEST(CheckIndexPath, AcceptsPlainNames) {
    struct Case {
        std::string p;
        std::filesystem::path local;
    } cases[] = {{"a", "a"},       {"a/b c/d.txt", "a/b c/d.txt"}, {"...", "..."}, {"a.b", "a.b"},
                 {".hidden", ".hidden"}, {"CON", "CON"},           {"x./y ", "x./y "},
                 // A separator or a drive elsewhere, plain bytes here.
                 {"logs/10:00.log", "logs/10:00.log"}, {"Maildir/cur/123.M1P2.host:2,S", "Maildir/cur/123.M1P2.host:2,S"},
                 {"back\\slash.txt", "back\\slash.txt"}, {"C:/x", "C:/x"}, {"..\\x", "..\\x"}};
    for (const auto& c : cases) {
        auto r = check_index_path(c.p);
        ASSERT_TRUE(r) << c.p;
        EXPECT_EQ(*r, c.local);
    }
}

TEST(TreeIndexFormat, WritesCompactJsonInKeyOrder) {
    TreeIndex idx{1, "photos", {{"photos", 0, 493, 100, true}, {"photos/a.jpg", 5, 420, 200, false}}};
    EXPECT_EQ(write_tree_index(idx),
              "{\"v\":1,\"name\":\"photos\",\"entries\":[{\"p\":\"photos\",\"s\":0,\"m\":493,\"t\":100,\"d\":true},"
              "{\"p\":\"photos/a.jpg\",\"s\":5,\"m\":420,\"t\":200,\"d\":false}]}\n");
    EXPECT_EQ(write_tree_index(TreeIndex{1, "q\"\\\x01", {}}), "{\"v\":1,\"name\":\"q\\\"\\\\\\u0001\",\"entries\":[]}\n");
}

TEST(TreeIndexFormat, WirePathsAndByteOrder) {
    EXPECT_EQ(wire_path_string(std::filesystem::path("sub") / "f.txt"), "sub/f.txt");
    EXPECT_EQ(wire_path_string(std::filesystem::path("a\xff")), "a\xEF\xBF\xBD");
    EXPECT_TRUE(path_less("B", "a"));
    EXPECT_TRUE(path_less("a", "ab"));
    EXPECT_TRUE(path_less("a/z", "a.b"));  // component order, not text order
    EXPECT_TRUE(path_less("z", "\xc3\xa9"));
    EXPECT_FALSE(path_less("a", "a"));
}

class ReadTreeIndex : public TempDirTest {};

// A peer's index never plants a part or record of the system's own beside or below the folder,
// nor a name the destination cannot hold: refused with the gate's words, before anything is made.
TEST_F(ReadTreeIndex, RefusesOwnNamesAndNamesTooLongForTheDestination) {
    const std::string hex16 = "0123456789abcdef";
    const std::string own = "the name is one ostrand keeps for its own files";
    struct Case {
        std::string path, error;
    } cases[] = {
        {".f.bin.ostrand-part", "bad tree index: bad file name '.f.bin.ostrand-part': " + own},
        {"sub/.f.bin.ostrand-part.resume", "bad tree index: bad file name '.f.bin.ostrand-part.resume': " + own},
        {"f.bin.ostrand-part.done", "bad tree index: bad file name 'f.bin.ostrand-part.done': " + own},
        {".ostrand-part." + std::string(32, 'c'), "bad tree index: bad file name '.ostrand-part.cccccccccccccccccccccccccc…': " + own},
        {"a/.ostrand-held/b", "bad tree index: bad file name '.ostrand-held': " + own},
        {".ostrand-index.4." + hex16 + ".tmp", "bad tree index: bad file name '.ostrand-index.4.0123456789abcdef.tmp': " + own},
        {std::string(256, 'm'), "bad tree index: bad file name '" + std::string(40, 'm') +
                                    "…': 256 bytes, longer than the 255 this file system allows"},
        {"sub/" + std::string(4000, 'm'), "bad tree index: bad file name '" + std::string(40, 'm') +
                                              "…': 4000 bytes, longer than the 255 this file system allows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 60));
        const std::string index = R"({"v":1,"name":"t","entries":[{"p":"keep","s":1},{"p":")" + c.path + R"(","s":1}]})";
        auto r = read_tree_index(index, dir_ / "d");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain_text(), c.error);
        EXPECT_TRUE(r.error().has(ErrorKind::Final)) << "the same index is refused on every try";
        EXPECT_FALSE(std::filesystem::exists(dir_ / "d")) << "refused before anything was made";
    }
    // 255 bytes is a name the destination holds.
    auto fits = read_tree_index(R"({"v":1,"name":"t","entries":[{"p":")" + std::string(255, 'm') + R"("}]})", dir_ / "d");
    ASSERT_TRUE(fits) << fits.error().chain_text();
    EXPECT_TRUE(std::filesystem::exists(dir_ / "d" / std::string(255, 'm')));
}

TEST_F(ReadTreeIndex, LaysOutSlotsAndCreatesFoldersAndEmptyFiles) {
    auto d = dir_ / "dest";
    std::string idx = R"({"v":1,"name":"t","entries":[{"p":"b","s":4},{"p":"x/y","d":true},{"p":"x/f","s":10},["e"],{"p":"a","s":3,"zz":[1]}]})"
                      "\r\n ";
    auto l = read_tree_index(idx, d, idx.size() + 17);
    ASSERT_TRUE(l) << l.error().chain_text();
    ASSERT_EQ(l->slots.size(), 4u);
    EXPECT_EQ(l->slots[0].start, 0u);
    EXPECT_EQ(l->slots[1].path, std::filesystem::path("x/f"));
    EXPECT_EQ(l->slots[1].start, 4u);
    EXPECT_EQ(l->slots[3].start, 14u);
    EXPECT_EQ(l->total, 17u);
    EXPECT_EQ(l->index, idx);
    EXPECT_TRUE(std::filesystem::is_directory(d / "x" / "y"));
    EXPECT_FALSE(std::filesystem::exists(d / "x" / "f"));
    EXPECT_TRUE(std::filesystem::is_regular_file(d / "e"));
}

TEST_F(ReadTreeIndex, RefusesWhatThePeerMustNotSend) {
    struct Case {
        std::string index;
        std::optional<std::uint64_t> size;
        std::string error;
    } cases[] = {
        {R"({"v":2,"name":"t","entries":[]})", {}, "unsupported tree index version 2"},
        {R"({"v":1,"name":"t","entries":[{"p":"../x"}]})", {}, "bad path in tree index: ../x"},
        {R"({"v":1,"name":"t","entries":[{"p":"a"},{"p":"a","d":true}]})", {}, "bad tree index: the path a is listed twice"},
        {R"({"v":1,"name":"t","entries":[{"p":"q/.ostrand-index"}]})", {}, "bad tree index: bad file name '.ostrand-index': the name is one ostrand keeps for its own files"},
        {R"({"v":1,"name":"t","entries":[{"p":"a","s":18446744073709551615},{"p":"b","s":1}]})", {}, "bad tree index: the file sizes overflow"},
        {R"({"v":1,"name":"t","entries":[{"p":"a","s":5}]})", 10, "bad tree index: 46 bytes of index and 5 bytes of files do not make the payload of 10 bytes"},
        {R"({"v":1,"name":"t","entries":[{"p":"a","s":-1}]})", {}, ""},
        {R"({"v":1,"name":"t","entries":[]}x)", {}, ""},
        {R"({"v":1,"v":1,"name":"t","entries":[]})", {}, ""},
    };
    for (const auto& c : cases) {
        auto r = read_tree_index(c.index, dir_ / "d", c.size);
        ASSERT_FALSE(r) << c.index;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().chain_text(), c.error);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "d" / "a"));  // refused before anything was created
    auto arr = read_tree_index(R"([1,"t",[{"p":"a"}, 5]])", dir_ / "d");
    ASSERT_FALSE(arr);
    EXPECT_NE(arr.error().chain_text().find("struct IndexEnt"), std::string::npos);
}

// The peer's names reach the user's terminal only cleaned, and an index refused once is refused
// again on every try.
TEST_F(ReadTreeIndex, RefusalsAreFinalAndShowNoControlCharacters) {
    const std::string shown = "report:?]0;PWNED??[8m";
    struct Case {
        std::string index;
        std::string error;
    } cases[] = {
        {R"({"v":1,"name":"t","entries":[{"p":"d/report:\u001b]0;PWNED\u0007\u001b[8m/.."}]})",
         "bad path in tree index: d/" + shown + "/.."},
        {R"({"v":1,"name":"t","entries":[{"p":"\u001b[8m/.ostrand-part"}]})",
         "bad tree index: bad file name '.ostrand-part': the name is one ostrand keeps for its own files"},
        {R"({"v":1,"name":"t","entries":[{"p":"\u001b[8m/.\u001b[8m.ostrand-part"}]})",
         "bad tree index: bad file name '.?[8m.ostrand-part': the name is one ostrand keeps for its own files"},
        {R"({"v":1,"name":"t","entries":[{"p":"\u009b2J"},{"p":"\u009b2J"}]})",
         "bad tree index: the path ?2J is listed twice"},
        {R"({"v":3,"name":"t","entries":[]})", "unsupported tree index version 3"},
    };
    for (const auto& c : cases) {
        auto r = read_tree_index(c.index, dir_ / "d");
        ASSERT_FALSE(r) << c.index;
        EXPECT_EQ(r.error().chain_text(), c.error);
        EXPECT_TRUE(is_final(retry_class(r.error()))) << c.error;
    }
}

TEST_F(ReadTreeIndex, NeverCreatesThroughALinkInTheDestination) {
    auto d = dir_ / "dest";
    auto outside = dir_ / "outside";
    std::filesystem::create_directories(d);
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, d / "sub");
    auto r = read_tree_index(R"({"v":1,"name":"t","entries":[{"p":"sub/x","d":true},{"p":"sub/e"}]})", d);
    EXPECT_FALSE(r);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    std::filesystem::create_directory_symlink(outside, dir_ / "linkdest");
    auto r2 = read_tree_index(R"({"v":1,"name":"t","entries":[]})", dir_ / "linkdest");
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().os_errno(), ENOTDIR);
}

// A large index costs a small multiple of its own size at its peak, whatever the count of its
// entries: the entries go straight into the listing, which holds the index text once.
TEST_F(ReadTreeIndex, PeakMemoryIsASmallMultipleOfTheIndex) {
    if (ostrand::testing::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's redzones and quarantine set the peak";
    std::string idx = R"({"v":1,"name":"t","entries":[)";
    for (int f = 0; f < 40; ++f) idx += fmt::format(R"({{"p":"f{:02}","d":true,"m":493}},)", f);
    for (int i = 0; idx.size() < (12u << 20); ++i)
        idx += fmt::format(R"({{"p":"f{:02}/file-{:07}.bin","s":{},"m":420,"t":1700000000}},)", i % 40, i, 4096 + i);
    idx.back() = ']';
    idx += "}\n";
    const auto dest = dir_ / "dest";
    auto growth = ostrand::testing::peak_memory_growth([&] {
        if (!read_tree_index(idx, dest)) std::abort();
    });
    ASSERT_TRUE(growth.has_value());
    // What the listing keeps of each entry (its path and slot) is several times the entry's text.
    const double times = static_cast<double>(*growth) / static_cast<double>(idx.size());
    std::printf("peak growth %.2f times the %zu bytes of the index\n", times, idx.size());
    EXPECT_LT(times, 8.0);
}

}  // namespace
}  // namespace ostrand
