// The hold folder of a folder download: kept from an earlier run, never followed through a link,
// settled by the mode or the answer given, onto another file system too, and told through the
// caller's sink.

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "proto/own_names.hpp"
#include "server_transfer/clashes/clash_held.hpp"
#include "support/mounted.hpp"
#include "support/test_bytes.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using ostrand::testing::Mounted;
using ostrand::testing::slurp;

// For modes that never ask.
ReplaceAnswer never_asked(std::string_view question) {
    ADD_FAILURE() << "asked: " << question;
    return ReplaceAnswer::Keep;
}

class HeldFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ostrand-held-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "folder");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // `dest` made afresh with a.txt "old", and its hold folder holding a.txt "new"; empty when
    // the hold folder cannot be had.
    static fs::path held_over_old(const fs::path& dest) {
        fs::remove_all(dest);
        fs::create_directories(dest);
        std::ofstream(dest / "a.txt") << "old";
        auto hold = prepare_hold_folder(dest);
        if (!hold) return {};
        fs::create_directories(*hold);
        std::ofstream(*hold / "a.txt") << "new";
        return *hold;
    }

    fs::path dir_;
};

TEST_F(HeldFiles, HoldFolderKeepsWhatAnEarlierRunHeldAndNeverFollowsLinks) {
    fs::create_directories(dir_ / "outside");
    std::ofstream(dir_ / "outside" / "keep") << "k";
    const fs::path held = dir_ / "folder" / ".ostrand-held";
    fs::create_directories(held / "a");
    std::ofstream(held / "a" / "x.txt") << "held";
    std::ofstream(held / "a" / ".x.txt.ostrand-part") << "part";
    fs::create_directory_symlink(dir_ / "outside", held / "link");
    fs::create_directories(dir_ / "folder" / "a");
    std::ofstream(dir_ / "folder" / "a" / "x.txt") << "mine";
    // An earlier run stopped before it settled its copies: they stay for this run to settle.
    auto hold = prepare_hold_folder(dir_ / "folder");
    ASSERT_TRUE(hold);
    EXPECT_EQ(*hold, fs::canonical(dir_ / "folder") / ".ostrand-held");
    EXPECT_TRUE(fs::exists(*hold / "a" / "x.txt"));
    ASSERT_TRUE(settle_held_files(dir_ / "folder", *hold, true, IfExists::replace, never_asked, stderr_notices()));
    EXPECT_EQ(slurp(dir_ / "folder" / "a" / "x.txt"), "held");
    // A part file of a download that never finished is no copy: it goes with the hold folder.
    EXPECT_FALSE(fs::exists(dir_ / "folder" / "a" / ".x.txt.ostrand-part"));
    EXPECT_FALSE(fs::exists(*hold));
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep"));
    // Anything but a folder at that name goes, a link unfollowed.
    fs::create_directory_symlink(dir_ / "outside", held);
    hold = prepare_hold_folder(dir_ / "folder");
    ASSERT_TRUE(hold);
    EXPECT_FALSE(fs::exists(fs::symlink_status(*hold)));
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep"));
    EXPECT_EQ(prepare_hold_folder(dir_ / "none").error().chain_text().rfind("cannot use " + (dir_ / "none").string(), 0), 0u);
}

// What another user made at the hold folder's name in a shared folder, or a folder of ours others
// can write, is never used: the hold folder stands aside to a name of its own, which the next run
// finds again, and what is there is left as it was.
TEST_F(HeldFiles, HoldFolderStandsAsideFromWhatAnotherUserMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    const fs::path folder = dir_ / "folder";
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    const fs::path theirs = folder / ".ostrand-held";
    for (const bool other_user : {true, false}) {
        SCOPED_TRACE(other_user ? "another user's" : "ours others can write");
        fs::create_directories(theirs / "a");
        std::ofstream(theirs / "a" / "x.txt") << "theirs";
        ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
        if (other_user) ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        auto hold = prepare_hold_folder(folder);
        ASSERT_TRUE(hold) << hold.error().chain_text();
        EXPECT_EQ(hold->parent_path(), fs::canonical(folder));
        EXPECT_TRUE(hold->filename().string().starts_with(".ostrand-held.")) << *hold;
        EXPECT_TRUE(is_own_name(hold->filename().string()));
        EXPECT_EQ(*prepare_hold_folder(folder), *hold) << "found again";
        fs::create_directories(*hold);
        std::ofstream(*hold / "b.txt") << "new";
        ASSERT_TRUE(settle_held_files(folder, *hold, true, IfExists::replace, never_asked, stderr_notices()));
        EXPECT_EQ(slurp(folder / "b.txt"), "new");
        EXPECT_EQ(slurp(theirs / "a" / "x.txt"), "theirs");
        EXPECT_FALSE(fs::exists(folder / "a"));
        EXPECT_FALSE(fs::exists(*hold));
        fs::remove_all(theirs);
        fs::remove(folder / "b.txt");
    }
}

TEST_F(HeldFiles, HeldCopiesMoveOntoAnotherFileSystem) {
    const fs::path dest = dir_ / "dest";
    Mounted disk(dest / "disk");
    if (!disk.ok_) GTEST_SKIP() << "cannot mount a file system here";
    std::ofstream(dest / "disk" / "a.txt") << "old";
    auto hold = prepare_hold_folder(dest);
    ASSERT_TRUE(hold);
    fs::create_directories(*hold / "disk");
    std::ofstream(*hold / "disk" / "a.txt") << "new";
    struct stat h {}, d {};
    ASSERT_EQ(::stat((*hold / "disk").c_str(), &h), 0);
    ASSERT_EQ(::stat((dest / "disk").c_str(), &d), 0);
    ASSERT_NE(h.st_dev, d.st_dev);
    auto r = settle_held_files(dest, *hold, true, IfExists::compare, never_asked, stderr_notices());
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(slurp(dest / "disk" / "a.txt"), "new");
    EXPECT_FALSE(fs::exists(*hold));
}

// With --if-exists ask, the held copies go where the caller's answer says, whoever gives it.
TEST_F(HeldFiles, HeldCopiesFollowTheAnswerGiven) {
    struct Case {
        ReplaceAnswer answer;
        std::string want;
    };
    for (const Case& c : {Case{ReplaceAnswer::Replace, "new"}, Case{ReplaceAnswer::Keep, "old"}}) {
        const fs::path dest = dir_ / "asked";
        const fs::path hold = held_over_old(dest);
        ASSERT_FALSE(hold.empty());
        std::vector<std::string> questions;
        auto ask = [&](std::string_view q) {
            questions.emplace_back(q);
            return c.answer;
        };
        ASSERT_TRUE(settle_held_files(dest, hold, true, IfExists::ask, ask, stderr_notices()));
        EXPECT_EQ(questions, std::vector<std::string>{"Replace it?"});
        EXPECT_EQ(slurp(dest / "a.txt"), c.want);
        EXPECT_FALSE(fs::exists(hold));
    }
}

// The listing before the question and the closing count go to the sink the caller gave.
TEST_F(HeldFiles, HeldCopiesSpeakThroughTheGivenSink) {
    const fs::path dest = dir_ / "told";
    const fs::path hold = held_over_old(dest);
    ASSERT_FALSE(hold.empty());
    std::string said;
    auto keep = [](std::string_view) { return ReplaceAnswer::Keep; };
    ASSERT_TRUE(settle_held_files(dest, hold, false, IfExists::ask, keep, [&said](std::string_view t) { said += t; }));
    EXPECT_TRUE(said.starts_with("ostrand: 1 of these file was already in that folder:\n  a.txt\n    here          3 bytes"))
        << said;
    EXPECT_TRUE(said.ends_with("ostrand: 0 replaced, 0 identical, 1 kept as they were\n")) << said;
}

}  // namespace
}  // namespace ostrand
