#include <algorithm>

#include <sys/stat.h>
#include <sys/vfs.h>

#include <gtest/gtest.h>

#include "engine/data/payload.hpp"
#include "engine/data/tree_list.hpp"
#include "sink_driver.hpp"

namespace ostrand {
namespace {

using testing_support::pattern;
using testing_support::read_file;
using testing_support::write_file;

class Payload : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        std::filesystem::create_directories(dir_ / "src" / "d");
        write_file(dir_ / "src" / "a", pattern(10, 1));
        write_file(dir_ / "src" / "d" / "b", pattern(7, 2));
        write_file(dir_ / "src" / "e", {});
        write_file(dir_ / "src" / "f", pattern(5, 3));
    }
    TreeListing listing() { return *list_tree({dir_ / "src"}, "src", false, stderr_notices()); }
};

TEST_F(Payload, ReadsAcrossTheIndexAndFiles) {
    auto l = listing();
    ASSERT_EQ(l.total, 22u);
    const std::uint64_t L = l.index_len();
    std::vector<std::uint8_t> want(l.index.begin(), l.index.end());
    for (auto n : {"a", "d/b", "f"}) {
        auto b = read_file(dir_ / "src" / n);
        want.insert(want.end(), b.begin(), b.end());
    }
    SlotCache c;
    std::vector<std::uint8_t> got(L + 22);
    ASSERT_TRUE(read_packed(l, c, got, 0));
    EXPECT_EQ(got, want);
    std::vector<std::uint8_t> mid(15);
    ASSERT_TRUE(read_packed(l, c, mid, L - 3));  // index tail, all of a, head of d/b
    EXPECT_EQ(mid, std::vector<std::uint8_t>(want.begin() + static_cast<long>(L) - 3, want.begin() + static_cast<long>(L) + 12));
    std::vector<std::uint8_t> one(1);
    EXPECT_TRUE(read_packed(l, c, one, L + 21));
    auto past = read_packed(l, c, one, L + 22);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().chain_text(), "past packed end");

    write_file(dir_ / "src" / "f", pattern(2, 3));  // shrank after listing
    SlotCache c2;
    auto shrunk = read_packed(l, c2, one, L + 21);
    ASSERT_FALSE(shrunk);
    EXPECT_EQ(shrunk.error().chain_text(), (dir_ / "src" / "f").string() + " changed while it was being sent");
}

TEST_F(Payload, RefusesALinkInPlaceOfAFile) {
    auto l = listing();
    std::filesystem::remove(dir_ / "src" / "a");
    std::filesystem::create_symlink(dir_ / "src" / "f", dir_ / "src" / "a");
    SlotCache c;
    std::vector<std::uint8_t> b(1);
    auto r = read_packed(l, c, b, l.index_len());
    ASSERT_FALSE(r);
    // The file is named: the packed offset alone tells the user nothing.
    EXPECT_EQ(r.error().chain_text(), "cannot read " + (dir_ / "src" / "a").string() + ": refusing a reparse point as a part file");
    std::filesystem::remove(dir_ / "src" / "d" / "b");
    std::filesystem::remove(dir_ / "src" / "d");
    std::filesystem::create_directory_symlink(dir_, dir_ / "src" / "d");  // a folder on the way
    EXPECT_FALSE(read_packed(l, c, b, l.index_len() + 10));
}

TEST_F(Payload, WritesSpanningFilesCreatingFoldersAndLengths) {
    auto l = listing();
    auto out = dir_ / "out";
    l.roots = {out};
    std::filesystem::create_directories(out);
    SlotCache c;
    ASSERT_TRUE(write_packed(l, c, pattern(13, 9), 5));  // tail of a, then d/b, into f
    EXPECT_EQ(std::filesystem::file_size(out / "a"), 10u);
    EXPECT_EQ(std::filesystem::file_size(out / "d" / "b"), 7u);
    EXPECT_EQ(std::filesystem::file_size(out / "f"), 5u);
    auto bad = write_packed(l, c, pattern(1, 9), 22);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain_text(), "write past packed end");

    // A peer cannot make a write follow a link planted in the part folder.
    auto outside = dir_ / "outside";
    std::filesystem::create_directories(outside);
    std::filesystem::remove_all(out / "d");
    std::filesystem::create_directory_symlink(outside, out / "d");
    SlotCache c2;
    EXPECT_FALSE(write_packed(l, c2, pattern(1, 9), 10));
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// A folder's larger file has its blocks set aside at its first write, as a single file's part
// has; a small one, written in one go, is left to the file system.
TEST_F(Payload, ALargerFileHasItsBlocksFromItsFirstWrite) {
    struct statfs fs_st {};
    ASSERT_EQ(::statfs(dir_.c_str(), &fs_st), 0);
    const auto kind = static_cast<std::uint32_t>(fs_st.f_type);
    if (kind != 0xEF53u && kind != 0x58465342u) GTEST_SKIP() << "blocks are not set aside on this file system";
    auto src = dir_ / "big";
    std::filesystem::create_directories(src);
    constexpr std::uint64_t kBig = (3u << 20) + 7;
    write_file(src / "big", pattern(kBig, 4));
    write_file(src / "small", pattern(4000, 5));
    TreeListing l = *list_tree({src}, "big", false, stderr_notices());
    auto out = dir_ / "out";
    l.roots = {out};
    std::filesystem::create_directories(out);
    SlotCache c;
    for (const auto& slot : l.slots) ASSERT_TRUE(write_packed(l, c, pattern(1, 9), slot.start));
    struct stat big {}, small {};
    ASSERT_EQ(::stat((out / "big").c_str(), &big), 0);
    ASSERT_EQ(::stat((out / "small").c_str(), &small), 0);
    EXPECT_EQ(big.st_size, static_cast<off_t>(kBig));
    EXPECT_GE(static_cast<std::uint64_t>(big.st_blocks) * 512, kBig);
    EXPECT_LE(static_cast<std::uint64_t>(small.st_blocks) * 512, 8192u);
}

TEST_F(Payload, AcceptHoldsFileBytesUntilTheIndexIsComplete) {
    auto src = listing();
    const std::uint64_t L = src.index_len();
    std::vector<std::uint8_t> payload(src.index.begin(), src.index.end());
    payload.resize(L + 22);
    SlotCache rc;
    ASSERT_TRUE(read_packed(src, rc, std::span(payload).subspan(L), L));

    TreeRecvState st;
    st.index_len = L;
    st.payload_size = L + 22;
    st.part_folder = dir_ / "part";
    st.index_file = dir_ / "part" / ".ostrand-index";
    SlotCache c;
    auto span = std::span<const std::uint8_t>(payload);
    // Nothing counts as written while it waits in memory.
    auto first = accept_tree_bytes(st, span.subspan(L + 10), L + 10, c);  // file bytes first
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, ByteRanges{});
    auto head = accept_tree_bytes(st, span.subspan(0, 4), 0, c);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, ByteRanges{});
    EXPECT_FALSE(st.current());
    EXPECT_EQ(st.pending_bytes, 12u);
    std::vector<std::uint8_t> probe(3);
    auto early = read_tree_payload_range(st, L, probe, c);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().chain_text(), "tree index not ready");
    // The last index bytes and the first file bytes in one run.
    auto rest = accept_tree_bytes(st, span.subspan(4, L + 6), 4, c);
    ASSERT_TRUE(rest);
    ByteRanges written = *rest;
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (ByteRanges{{0, L}, {L, L + 10}, {L + 10, L + 22}}));
    EXPECT_EQ(st.take_dirty().size(), 3u);  // a, d/b and f: every slot that got bytes
    ASSERT_TRUE(st.current());
    EXPECT_EQ(st.pending_bytes, 0u);
    ASSERT_TRUE(accept_tree_bytes(st, span.subspan(0, 4), 0, c));  // index bytes again: harmless
    EXPECT_EQ(read_file(st.index_file), std::vector<std::uint8_t>(src.index.begin(), src.index.end()));
    EXPECT_EQ(read_file(dir_ / "part" / "a"), read_file(dir_ / "src" / "a"));
    EXPECT_EQ(read_file(dir_ / "part" / "f"), read_file(dir_ / "src" / "f"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "part" / "e"));
    std::vector<std::uint8_t> all(L + 22);
    ASSERT_TRUE(read_tree_payload_range(st, 0, all, c));
    EXPECT_EQ(all, payload);
}

TEST_F(Payload, EarlyFileBytesAreBounded) {
    TreeRecvState st;
    st.index_len = 100;
    st.payload_size = 100 + (1ull << 40);
    st.part_folder = dir_ / "part";
    st.index_file = dir_ / "part" / ".ostrand-index";
    SlotCache c;
    std::vector<std::uint8_t> big(64u << 20);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(accept_tree_bytes(st, big, 100 + big.size() * static_cast<unsigned>(i), c));
    auto r = accept_tree_bytes(st, big, 100 + big.size() * 4, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "too many file bytes arrived before the tree index");
}

}  // namespace
}  // namespace ostrand
