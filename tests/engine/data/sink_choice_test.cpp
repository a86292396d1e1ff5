#include <gtest/gtest.h>

#include "engine/data/sink_choice.hpp"
#include "engine/data/tree_sink.hpp"
#include "sink_driver.hpp"

namespace ostrand {
namespace {

class SinkChoice : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        std::filesystem::create_directories(dir_ / "data");
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        TempDirTest::TearDown();
    }
    std::filesystem::path old_;
};

TEST_F(SinkChoice, TreeTargetsAndTheirPartFolders) {
    struct Case {
        std::string dest, name;
        std::string target, part;  // empty target: an error, `part` holds its text
    } cases[] = {
        {"data", "photos", "data/photos", "data/.photos.ostrand-part"},
        {"data/pics", "photos", "data/pics", "data/.pics.ostrand-part"},
        {"data/", "sub/x", "data/x", "data/.x.ostrand-part"},
        {"", "photos", "./photos", "./.photos.ostrand-part"},
        {"data/new/", "photos", "", "data/new/ is not a directory"},
        {"data", ".", "", "bad file name '.'"},
        {"data", "..", "", "bad file name '..'"},
        {"data", "", "", "bad file name ''"},
    };
    for (const auto& c : cases) {
        auto s = open_receive_sink(c.dest, c.name, 100, 1, true, true, 50, false);
        if (c.target.empty()) {
            ASSERT_FALSE(s) << c.dest << " " << c.name;
            EXPECT_EQ(s.error().chain_text(), c.part);
            EXPECT_TRUE(s.error().has(ErrorKind::Final)) << "the same offer is refused on every try";
            continue;
        }
        ASSERT_TRUE(s) << c.dest << " " << c.name << ": " << s.error().chain_text();
        EXPECT_EQ((*s)->name(), c.target);
        auto* t = dynamic_cast<TreeSink*>(s->get());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->part_folder(), std::filesystem::path(c.part));
        EXPECT_TRUE(std::filesystem::is_directory(c.part));
        (*s)->stop_checkpoints();
        s->reset();
        EXPECT_FALSE(std::filesystem::exists(c.part));
    }
}

TEST_F(SinkChoice, OfferChecks) {
    EXPECT_EQ(open_receive_sink("data", "p", std::nullopt, 1, true, true, 5, true).error().chain_text(),
              "directory copy needs a known size");
    EXPECT_EQ(open_receive_sink("data", "p", 100, 1, true, true, 0, true).error().chain_text(), "bad tree index length 0");
    EXPECT_EQ(open_receive_sink("data", "p", 100, 1, true, true, 101, true).error().chain_text(),
              "bad tree index length 101");
    auto file = open_receive_sink("data", "f.bin", 10, 1, true, false, 0, true);
    ASSERT_TRUE(file) << file.error().chain_text();
    EXPECT_EQ((*file)->name(), "data/f.bin");
}

TEST_F(SinkChoice, ClientFolderTargetTakesAlongTheNamedPartFolder) {
    ClientSinkFactory files(FolderTarget{"data/got", std::nullopt}, true, true);
    EXPECT_EQ(files.open("x", 10, 1, true, false, 0).error().chain_text(),
              "the server sent one file where a set of files was expected");

    std::filesystem::create_directories("data/.got.ostrand-part");
    testing_support::write_file("data/.got.ostrand-part.resume", {'{', '}'});
    auto s = files.open("x", 100, 1, true, true, 50);
    ASSERT_TRUE(s) << s.error().chain_text();
    auto* t = dynamic_cast<TreeSink*>(s->get());
    EXPECT_EQ(t->part_folder(), std::filesystem::path("data/got/.ostrand-part"));
    EXPECT_FALSE(std::filesystem::exists("data/.got.ostrand-part"));
    EXPECT_FALSE(std::filesystem::exists("data/got/.ostrand-part.resume"));  // read (stale) and removed

    ClientSinkFactory named(NamedTarget{"data/renamed", "ignored"}, true, true);
    auto n = named.open("offered", 100, 1, true, true, 50);
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)->name(), "data/renamed");
    (*n)->stop_checkpoints();

    // A fetched path without a name of its own ("." of a listener) arrives under its offered name.
    std::filesystem::create_directories("data/whole");
    ClientSinkFactory nameless(NamedTarget{"data/whole/", ""}, true, true);
    auto w = nameless.open("srv", 100, 1, true, true, 50);
    ASSERT_TRUE(w) << w.error().chain_text();
    EXPECT_EQ((*w)->name(), "data/whole/srv");
    (*w)->stop_checkpoints();
}

}  // namespace
}  // namespace ostrand
