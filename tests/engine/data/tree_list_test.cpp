#include <map>

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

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
    auto l = list_tree({"photos/"}, tree_root_name({"photos/"}), false, stderr_notices());
    ASSERT_TRUE(l) << l.error().chain_text();
    EXPECT_EQ(l->name, "photos");
    auto e = entries(*l);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].p, "A.txt");
    EXPECT_EQ(e[1].p, "b.txt");
    EXPECT_EQ(e[2].p, "e");
    EXPECT_TRUE(e[2].d);
    EXPECT_EQ(l->roots, std::vector<std::filesystem::path>{"photos/"});
    EXPECT_EQ(l->slots[1].start, 3u);
    EXPECT_EQ(l->total, 5u);
    EXPECT_EQ(l->index.back(), '\n');
}

TEST_F(TreeList, TopNameModeAndSeveralPaths) {
    auto l = list_tree({"photos"}, "photos", true, stderr_notices());
    ASSERT_TRUE(l);
    auto e = entries(*l);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].p, "photos");
    EXPECT_EQ(e[1].p, "photos/A.txt");
    EXPECT_EQ(l->roots, std::vector<std::filesystem::path>{"."});

    write_file("g.txt", {9});
    std::vector<std::filesystem::path> two{"photos", "g.txt"};
    EXPECT_EQ(tree_root_name(two), "files");
    auto m = list_tree(two, "files", false, stderr_notices());
    ASSERT_TRUE(m);
    auto em = entries(*m);
    EXPECT_EQ(em.back().p, "g.txt");
    EXPECT_EQ(m->slots.back().start, 5u);

    std::filesystem::create_directories("x/photos");
    auto dup = list_tree({"photos", "x/photos"}, "files", false, stderr_notices());
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().chain_text(), "duplicate name photos in the transfer");
}

// A copy is no more open than its source: every file and folder is listed with its own permission
// bits, never the setuid, setgid or sticky bit, and so is the folder whose contents are listed.
TEST_F(TreeList, EntriesCarryTheirOwnPermissionBitsWithoutSpecialOnes) {
    write_file("photos/secret.txt", {1});
    write_file("photos/run.sh", {2});
    std::filesystem::create_directories("photos/private");
    write_file("photos/private/key", {3});
    const std::vector<std::pair<std::string, mode_t>> set{
        {"photos/secret.txt", 0600}, {"photos/run.sh", 04755}, {"photos/private/key", 02640},
        {"photos/private", 0700},    {"photos/e", 01777},      {"photos", 0750}};
    for (const auto& [p, m] : set) ASSERT_EQ(::chmod(p.c_str(), m), 0) << p;
    const std::map<std::string, std::uint32_t> want{{"secret.txt", 0600}, {"run.sh", 0755}, {"private/key", 0640},
                                                    {"private", 0700},    {"e", 0777}};

    auto l = list_tree({"photos"}, "photos", false, stderr_notices());
    ASSERT_TRUE(l) << l.error().chain_text();
    EXPECT_EQ(l->root_mode, 0750u);
    for (const auto& e : entries(*l))
        if (want.contains(e.p)) EXPECT_EQ(e.m, want.at(e.p)) << e.p;
    for (const auto& s : l->slots)
        if (want.contains(s.path.generic_string())) EXPECT_EQ(s.mode, want.at(s.path.generic_string())) << s.path;
    for (const auto& f : l->folders)
        if (want.contains(f.path.generic_string())) EXPECT_EQ(f.mode, want.at(f.path.generic_string())) << f.path;

    auto top = list_tree({"photos", "photos/run.sh"}, "files", true, stderr_notices());
    ASSERT_TRUE(top) << top.error().chain_text();
    EXPECT_EQ(top->root_mode, std::nullopt);
    auto e = entries(*top);
    EXPECT_EQ(e.front().p, "photos");
    EXPECT_EQ(e.front().m, 0750u);
    EXPECT_EQ(e.back().p, "run.sh");
    EXPECT_EQ(e.back().m, 0755u);
}

TEST_F(TreeList, SkipsLinksAndSpecialFilesWithALine) {
    std::filesystem::create_symlink("A.txt", "photos/l");
    ASSERT_EQ(::mkfifo("photos/fifo", 0600), 0);
    ::testing::internal::CaptureStderr();
    auto l = list_tree({"photos"}, "photos", false, stderr_notices());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(l);
    EXPECT_NE(err.find("ostrand: skip symlink photos/l\n"), std::string::npos) << err;
    EXPECT_NE(err.find("ostrand: skip photos/fifo: not a regular file\n"), std::string::npos) << err;
    EXPECT_EQ(entries(*l).size(), 3u);

    auto top = list_tree({"photos/l"}, "l", false, stderr_notices());
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().chain_text(), "photos/l is a symlink; copy the target by name");
    std::filesystem::create_directory_symlink("photos", "J");
    auto via = list_tree({"J/A.txt", "photos/b.txt"}, "files", false, stderr_notices());
    ASSERT_FALSE(via);
    EXPECT_EQ(via.error().os_errno(), ENOTDIR);
}

TEST_F(TreeList, ReservedNamesAreRefusedBeforeAnythingTravels) {
    std::filesystem::create_directories("photos/sub/.ostrand-index");
    auto l = list_tree({"photos"}, "photos", false, stderr_notices());
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().chain_text().find("reserved"), std::string::npos);
}

TEST_F(TreeList, SkipPathsRenumberTheSlotsAndOldTimesReadAsZero) {
    struct timeval tv[2] = {{-100, 0}, {-100, 0}};
    ASSERT_EQ(::utimes("photos/b.txt", tv), 0);
    auto l = list_tree({"photos"}, "photos", true, stderr_notices(), {"photos/A.txt"});
    ASSERT_TRUE(l);
    auto e = entries(*l);
    ASSERT_EQ(e.size(), 3u);  // photos, b.txt, e
    EXPECT_EQ(e[1].p, "photos/b.txt");
    EXPECT_EQ(e[1].t, 0);
    ASSERT_EQ(l->slots.size(), 1u);
    EXPECT_EQ(l->slots[0].start, 0u);
    EXPECT_EQ(l->total, 2u);
    auto sf = list_send_files({"photos"}, stderr_notices());
    ASSERT_TRUE(sf);
    EXPECT_EQ(sf->files.size(), 2u);
    EXPECT_EQ(sf->folders, 2u);
    EXPECT_FALSE(list_send_files({}, stderr_notices()));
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
    auto nameless = list_tree({".", "photos"}, "files", false, stderr_notices());
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().chain_text(), ". has no name to send it under; name the folder itself");
    EXPECT_TRUE(list_tree({"."}, "tree", false, stderr_notices()));
    EXPECT_EQ(tree_root_name({"."}), "tree");
    EXPECT_EQ(tree_root_name({"/"}), "tree");
    EXPECT_EQ(tree_root_name({"a/b/."}), "b");
    EXPECT_EQ(tree_root_name({"a/b//"}), "b");
}

}  // namespace
}  // namespace ostrand
