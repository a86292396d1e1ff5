// The small pieces of cp --ticket that need no server: the names shown, where one file lands, the
// ticket read from a file, the rows of a clash, and the hold folder of a download (kept from an
// earlier run, settled onto another file system).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include "ticket/clash_one.hpp"
#include "ticket/clash_many.hpp"
#include "ticket/ticket_job.hpp"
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

class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ostrand-tc-" + std::to_string(::getpid()));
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

TEST_F(Scratch, NamesAndPlaces) {
    EXPECT_EQ(describe_local_paths({"/data/photos/"}), "photos");
    EXPECT_EQ(describe_local_paths({"."}), ".");
    EXPECT_EQ(describe_local_paths({"a", "b", "c"}), "3 items");
    EXPECT_EQ(*dest_file_path(dir_ / "folder", "reports/q3.pdf"), dir_ / "folder" / "q3.pdf");
    EXPECT_EQ(*dest_file_path(fs::path((dir_ / "new").string() + "/"), "reports/q3.pdf"),
              fs::path((dir_ / "new").string() + "/") / "q3.pdf");
    EXPECT_EQ(*dest_file_path(dir_ / "file.pdf", "reports/q3.pdf"), dir_ / "file.pdf");
    // A server path whose last part is no plain name never lands beside or above the folder.
    for (const char* bad : {"reports/..", "..", "a/.", "reports/"})
        EXPECT_FALSE(dest_file_path(dir_ / "folder", bad)) << bad;
    EXPECT_EQ(*server_file_name("reports/q3.pdf"), "q3.pdf");
    for (const char* bad : {"", "reports/", "a/..", "a/."})
        EXPECT_FALSE(server_file_name(bad)) << bad;
    EXPECT_FALSE(server_file_name(std::string_view("a/b\0c", 5)));
    EXPECT_EQ(clash_row("yours", "1.5 MB"), "  yours         1.5 MB");
    EXPECT_EQ(clash_row("on the server", "not shown", true), "    on the server not shown");
}

TEST_F(Scratch, TicketFromAFile) {
    std::ofstream(dir_ / "t.txt") << "  TICKET\n";
    EXPECT_EQ(*ticket_argument("plain"), "plain");
    EXPECT_EQ(*ticket_argument("@" + (dir_ / "t.txt").string()), "  TICKET\n");
    auto missing = ticket_argument("@" + (dir_ / "none").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain_text().rfind("cannot read " + (dir_ / "none").string(), 0), 0u);
}

TEST_F(Scratch, HoldFolderKeepsWhatAnEarlierRunHeldAndNeverFollowsLinks) {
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
    ASSERT_TRUE(settle_held_files(dir_ / "folder", *hold, true, IfExists::replace, never_asked));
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
    EXPECT_EQ(collect_unsent_replacements(Error::msg("broke"), {"b", "a"}).chain_text(),
              "the files to replace were not sent: a, b: broke");
}

TEST_F(Scratch, HeldCopiesMoveOntoAnotherFileSystem) {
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
    auto r = settle_held_files(dest, *hold, true, IfExists::compare, never_asked);
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(slurp(dest / "disk" / "a.txt"), "new");
    EXPECT_FALSE(fs::exists(*hold));
}

// With --if-exists ask, the held copies go where the caller's answer says, whoever gives it.
TEST_F(Scratch, HeldCopiesFollowTheAnswerGiven) {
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
        ASSERT_TRUE(settle_held_files(dest, hold, true, IfExists::ask, ask));
        EXPECT_EQ(questions, std::vector<std::string>{"Replace it?"});
        EXPECT_EQ(slurp(dest / "a.txt"), c.want);
        EXPECT_FALSE(fs::exists(hold));
    }
}

// The listing before the question and the closing count go to the sink the caller gave.
TEST_F(Scratch, HeldCopiesSpeakThroughTheGivenSink) {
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

TEST_F(Scratch, ClashPathsMapOnlyToWhatWasAskedAndNamed) {
    fs::create_directories(dir_ / "photos");
    std::ofstream(dir_ / "photos" / "a.jpg") << "abc";
    std::vector<Clash> clashes(4);
    clashes[0].path = "photos/a.jpg";
    clashes[1].path = "photos/../../.ssh/id";
    clashes[2].path = "photos/gone.jpg";
    clashes[3].path = "other/x";
    clashes.push_back(clashes[2]);
    auto kept = asked_clashes(clashes, {"photos/a.jpg", "photos/gone.jpg"});
    ASSERT_EQ(kept.size(), 2u);  // a path named twice is one clash
    EXPECT_EQ(kept[1].path, "photos/gone.jpg");
    auto sizes = clash_local_sizes(clashes, {dir_ / "photos"});
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].path, "photos/a.jpg");
    EXPECT_EQ(sizes[0].bytes, 3u);
}

}  // namespace
}  // namespace ostrand
