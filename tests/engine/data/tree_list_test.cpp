#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include "engine/data/tree_list.hpp"
#include "sink_driver.hpp"

namespace ostrand {
namespace {

using testing_support::write_file;

class TreeList : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        std::filesystem::create_directories(dir_ / "photos");
        write_file(dir_ / "photos" / "b.txt", {1, 2});
        write_file(dir_ / "photos" / "A.txt", {1, 2, 3});
        std::filesystem::create_directories(dir_ / "photos" / "e");
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        TempDirTest::TearDown();
    }
    static std::vector<IndexEnt> entries(const TreeListing& l) { return json::from_json<TreeIndex>(l.index)->entries; }
    std::filesystem::path old_;
};

TEST_F(TreeList, OneFolderListsItsContentsInByteOrder) {
    auto l = list_tree({"photos/"}, tree_root_name({"photos/"}), false);
    ASSERT_TRUE(l) << l.error().chain_text();
    EXPECT_EQ(l->name, "photos");
    auto e = entries(*l);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].p, "A.txt");
    EXPECT_EQ(e[1].p, "b.txt");
    EXPECT_EQ(e[2].p, "e");
    EXPECT_TRUE(e[2].d);
    EXPECT_EQ(e[2].m, 420u);
    EXPECT_EQ(l->roots, std::vector<std::filesystem::path>{"photos/"});
    EXPECT_EQ(l->slots[1].start, 3u);
    EXPECT_EQ(l->total, 5u);
    EXPECT_EQ(l->index.back(), '\n');
}

TEST_F(TreeList, TopNameModeAndSeveralPaths) {
    auto l = list_tree({"photos"}, "photos", true);
    ASSERT_TRUE(l);
    auto e = entries(*l);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].p, "photos");
    EXPECT_EQ(e[0].m, 493u);
    EXPECT_EQ(e[1].p, "photos/A.txt");
    EXPECT_EQ(l->roots, std::vector<std::filesystem::path>{"."});

    write_file("g.txt", {9});
    std::vector<std::filesystem::path> two{"photos", "g.txt"};
    EXPECT_EQ(tree_root_name(two), "files");
    auto m = list_tree(two, "files", false);
    ASSERT_TRUE(m);
    auto em = entries(*m);
    EXPECT_EQ(em.back().p, "g.txt");
    EXPECT_EQ(m->slots.back().start, 5u);

    std::filesystem::create_directories("x/photos");
    auto dup = list_tree({"photos", "x/photos"}, "files", false);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().chain_text(), "duplicate name photos in the transfer");
}

TEST_F(TreeList, SkipsLinksAndSpecialFilesWithALine) {
    std::filesystem::create_symlink("A.txt", "photos/l");
    ASSERT_EQ(::mkfifo("photos/fifo", 0600), 0);
    ::testing::internal::CaptureStderr();
    auto l = list_tree({"photos"}, "photos", false);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(l);
    EXPECT_NE(err.find("ostrand: skip symlink photos/l\n"), std::string::npos) << err;
    EXPECT_NE(err.find("ostrand: skip photos/fifo: not a regular file\n"), std::string::npos) << err;
    EXPECT_EQ(entries(*l).size(), 3u);

    auto top = list_tree({"photos/l"}, "l", false);
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().chain_text(), "photos/l is a symlink; copy the target by name");
    std::filesystem::create_directory_symlink("photos", "J");
    auto via = list_tree({"J/A.txt", "photos/b.txt"}, "files", false);
    ASSERT_FALSE(via);
    EXPECT_EQ(via.error().os_errno(), ENOTDIR);
}

TEST_F(TreeList, ReservedNamesAreRefusedBeforeAnythingTravels) {
    std::filesystem::create_directories("photos/sub/.ostrand-index");
    auto l = list_tree({"photos"}, "photos", false);
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().chain_text().find("reserved"), std::string::npos);
}

TEST_F(TreeList, SkipPathsRenumberTheSlotsAndOldTimesReadAsZero) {
    struct timeval tv[2] = {{-100, 0}, {-100, 0}};
    ASSERT_EQ(::utimes("photos/b.txt", tv), 0);
    auto l = list_tree({"photos"}, "photos", true, {"photos/A.txt"});
    ASSERT_TRUE(l);
    auto e = entries(*l);
    ASSERT_EQ(e.size(), 3u);  // photos, b.txt, e
    EXPECT_EQ(e[1].p, "photos/b.txt");
    EXPECT_EQ(e[1].t, 0);
    ASSERT_EQ(l->slots.size(), 1u);
    EXPECT_EQ(l->slots[0].start, 0u);
    EXPECT_EQ(l->total, 2u);
    auto sf = list_send_files({"photos"});
    ASSERT_TRUE(sf);
    EXPECT_EQ(sf->files.size(), 2u);
    EXPECT_EQ(sf->folders, 2u);
    EXPECT_FALSE(list_send_files({}));
}

TEST_F(TreeList, ScanTreeAndRootNames) {
    std::filesystem::create_symlink("A.txt", "photos/l");
    auto r = scan_tree({"photos/.", "other", "photos/"});
    ASSERT_TRUE(r);
    std::vector<std::filesystem::path> want{"photos/./A.txt", "photos/./b.txt", "photos/./e", "other", "photos/"};
    EXPECT_EQ(*r, want);
    std::vector<std::string> files;
    scan_dir_recursive("photos", std::nullopt, files);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"A.txt", "b.txt"}));
    auto nameless = list_tree({".", "photos"}, "files", false);
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().chain_text(), ". has no name to send it under; name the folder itself");
    EXPECT_TRUE(list_tree({"."}, "tree", false));
    EXPECT_EQ(tree_root_name({"."}), "tree");
    EXPECT_EQ(tree_root_name({"/"}), "tree");
    EXPECT_EQ(tree_root_name({"a/b/."}), "b");
    EXPECT_EQ(tree_root_name({"a/b//"}), "b");
}

}  // namespace
}  // namespace ostrand
