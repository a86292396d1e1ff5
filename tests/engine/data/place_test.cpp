#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/data/place.hpp"
#include "platform/retry_class.hpp"
#include "sink_driver.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

// `f` is the folder `p` names now.
bool is_folder(const File& f, const fs::path& p) {
    struct stat held {}, named {};
    return ::fstat(f.fd(), &held) == 0 && ::stat(p.c_str(), &named) == 0 && S_ISDIR(held.st_mode) &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

class FolderBelow : public testing_support::TempDirTest {};

TEST_F(FolderBelow, MakesTheFoldersTheServerNamesBelowTheRootOnlyWhenAsked) {
    const fs::path root = dir_ / "dest";
    EXPECT_FALSE(open_folder_below(root, root / "a" / "f.bin", false));
    EXPECT_FALSE(fs::exists(root));

    auto holder = open_folder_below(root, root / "a" / "b" / "f.bin", true);
    ASSERT_TRUE(holder) << holder.error().chain_text();
    EXPECT_TRUE(is_folder(*holder, root / "a" / "b"));
    EXPECT_FALSE(fs::exists(root / "a" / "b" / "f.bin"));

    ASSERT_TRUE(make_folder_below(root, root / "c" / "d"));
    EXPECT_TRUE(fs::is_directory(root / "c" / "d"));
    // A path that is not below the root, or is the root itself, names nothing to open.
    EXPECT_FALSE(open_folder_below(root, dir_ / "other" / "f.bin", true));
    EXPECT_FALSE(make_folder_below(root, root));
    EXPECT_FALSE(fs::exists(dir_ / "other"));
}

// The root is the user's, so a link there is followed; a folder below it is the server's to name,
// and a link standing in its place is refused before anything is made through it.
TEST_F(FolderBelow, ALinkBelowTheRootIsRefusedWhereTheRootsOwnIsFollowed) {
    fs::create_directories(dir_ / "real");
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "real", dir_ / "root");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "real" / "a");
    const fs::path root = dir_ / "root";

    auto beside = open_folder_below(root, root / "g" / "f.bin", true);
    ASSERT_TRUE(beside) << beside.error().chain_text();
    EXPECT_TRUE(is_folder(*beside, dir_ / "real" / "g"));

    const std::string refused = (root / "a").string() + " is a link; files cannot be stored here through a link";
    auto opened = open_folder_below(root, root / "a" / "b" / "f.bin", true);
    auto made = make_folder_below(root, root / "a" / "b");
    ASSERT_FALSE(opened);
    ASSERT_FALSE(made);
    for (const Error* e : {&opened.error(), &made.error()}) {
        EXPECT_EQ(e->chain_text(), refused);
        EXPECT_TRUE(is_final(retry_class(*e)));
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(FolderBelow, ADestinationsFolderIsOpenedOrItsFailureWordedAsTheRoadWordsIt) {
    const FolderWords words{"cannot create", "cannot open"};
    // No root: the folder is made with its parents, links and all, and opened as it is.
    auto made = open_dest_folder({}, dir_ / "x" / "y" / "f.bin", true, words);
    ASSERT_TRUE(made) << made.error().chain_text();
    EXPECT_TRUE(is_folder(*made, dir_ / "x" / "y"));

    // Below a root, as open_folder_below opens it.
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directories(dir_ / "root");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "root" / "a");
    auto below = open_dest_folder(dir_ / "root", dir_ / "root" / "b" / "f.bin", true, words);
    ASSERT_TRUE(below) << below.error().chain_text();
    EXPECT_TRUE(is_folder(*below, dir_ / "root" / "b"));

    std::ofstream(dir_ / "plain") << "x";
    const struct {
        fs::path root, dest;
        bool make;
        std::string starts;
    } failures[] = {
        {{}, dir_ / "missing" / "f.bin", false, "cannot open " + (dir_ / "missing").string() + ": "},
        {{}, dir_ / "plain" / "f.bin", true, "cannot create " + (dir_ / "plain").string() + ": "},
        {dir_ / "root", dir_ / "root" / "a" / "f.bin", true,
         "cannot create " + (dir_ / "root" / "a").string() + ": " + (dir_ / "root" / "a").string() + " is a link"},
    };
    for (const auto& c : failures) {
        auto r = open_dest_folder(c.root, c.dest, c.make, words);
        ASSERT_FALSE(r) << c.dest;
        EXPECT_TRUE(r.error().chain_text().starts_with(c.starts)) << r.error().chain_text();
    }
    auto missing = open_dest_folder({}, dir_ / "missing" / "f.bin", false, words);
    EXPECT_TRUE(is_local(retry_class(missing.error())));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace ostrand
