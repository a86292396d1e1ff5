/*
 * Checks where received data may land: it opens receive sinks for a file, a folder or a set of
 * named sources and compares the chosen target, the part folder and the exact refusal text. A base
 * fixture moves the process into a temporary folder, so paths and messages are relative and fixed;
 * two fixtures on top of it add a confined listener folder and a destination that already has
 * content. Where data moves, a source is driven into the sink, the sink is finished and its
 * outcome awaited, and only then is it committed. Tests plant links, files or folders at chosen
 * points of that sequence and then look at the disk. Cases of one table share one disk tree, so a
 * case undoes what the next would trip over.
 */
#include <functional>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/data/file_source.hpp"
#include "engine/data/part_file.hpp"
#include "engine/data/sink_choice.hpp"
#include "engine/data/tree_sink.hpp"
#include "engine/data/tree_source.hpp"
#include "platform/dirfs.hpp"
#include "proto/own_names.hpp"
#include "sink_driver.hpp"
#include "tree_driver.hpp"

namespace ostrand {
namespace {

// The working directory belongs to the whole process, so while a test of this fixture runs, every
// relative path in it, such as "data/photos", resolves inside the temporary folder.
class SinkChoice : public testing_support::TempDirTest {
protected:
    // The base class goes first because dir_ is used right after it. The old working directory has
    // to be read before the change, or there would be nothing to go back to.
    void SetUp() override {
        TempDirTest::SetUp();
        std::filesystem::create_directories(dir_ / "data");
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    // Undoes SetUp in reverse: the process leaves the temporary folder before the base class tears
    // down, so it does not stand in a folder that is being cleaned up.
    void TearDown() override {
        std::filesystem::current_path(old_);
        TempDirTest::TearDown();
    }
    std::filesystem::path old_;
};

// A destination that is a folder gets the offered name added: "data" exists, so "photos" goes to
// data/photos. "data/pics" does not exist, so it is itself the target and "photos" is dropped. The
// part folder sits beside the target, as a dot, the target's last name and ".ostrand-part".
TEST_F(SinkChoice, TreeTargetsAndTheirPartFolders) {
    struct Case {
        std::string dest, name;
        std::string target, part;  // empty target: an error, `part` holds its text
    } cases[] = {
        {"data", "photos", "data/photos", "data/.photos.ostrand-part"},
        {"data/pics", "photos", "data/pics", "data/.pics.ostrand-part"},
        // One plain name: a path's last part is not taken for it, as a folder's index would not.
        {"data/", "sub/x", "", "bad file name 'sub/x'"},
        {"data/", "a/../b", "", "bad file name 'a/../b'"},
        // A separator or a drive elsewhere, plain bytes here.
        {"data/", "a\\b", "data/a\\b", "data/.a\\b.ostrand-part"},
        {"data/", "c:x", "data/c:x", "data/.c:x.ostrand-part"},
        {"data/", ".x.ostrand-part", "", "bad file name '.x.ostrand-part': the name is one ostrand keeps for its own files"},
        {"data/", std::string(256, 'm'), "", "bad file name '" + std::string(40, 'm') + "\u2026': 256 bytes, longer than the 255 this file system allows"},
        {"", "photos", "./photos", "./.photos.ostrand-part"},
        {"data/new/", "photos", "", "data/new/ is not a directory"},
        {"data", ".", "", "bad file name '.'"},
        {"data", "..", "", "bad file name '..'"},
        {"data", "", "", "bad file name ''"},
        // The system calls would read these as ".." and "a": refused before any path is made.
        {"data", std::string("..\0", 3), "", "bad file name '..?'"},
        {"data/", std::string("a\0b", 3), "", "bad file name 'a?b'"},
    };
    // The offer is the same for each case: a tree of 100 bytes, 50 of them index, which passes the
    // length checks. Only the destination and the name decide the result.
    for (const auto& c : cases) {
        auto s = open_receive_sink(c.dest, c.name, 100, 1, true, true, 50, false);
        if (c.target.empty()) {
            ASSERT_FALSE(s) << c.dest << " " << c.name;
            // The whole text is compared, so a case also pins how a bad name is shown: a NUL byte
            // appears as "?", and the name of 256 bytes is cut to its first 40 and an ellipsis.
            EXPECT_EQ(s.error().chain_text(), c.part);
            EXPECT_TRUE(s.error().has(ErrorKind::Final)) << "the same offer is refused on every try";
            // A C string ends at the first NUL. For the name "..\0" the part path "data/." + name
            // + ".ostrand-part" would reach the system as "data/...", and for "a\0b" as "data/.a",
            // so these two paths are what a late check would leave behind.
            EXPECT_FALSE(std::filesystem::exists("data/...")) << "no part folder of a cut name";
            EXPECT_FALSE(std::filesystem::exists("data/.a")) << "no part folder of a cut name";
            continue;
        }
        ASSERT_TRUE(s) << c.dest << " " << c.name << ": " << s.error().chain_text();
        EXPECT_EQ((*s)->name(), c.target);
        // The opener returns the general sink type, and part_folder() is reached through TreeSink.
        // The cast also proves that a tree offer got a tree sink.
        auto* t = dynamic_cast<TreeSink*>(s->get());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->part_folder(), std::filesystem::path(c.part));
        // The part folder is there as soon as the sink is open, before any data has come.
        EXPECT_TRUE(std::filesystem::is_directory(c.part));
        (*s)->stop_checkpoints();
        // This resets the pointer inside the result, so the sink is destroyed here and not at the
        // end of the loop body. A sink that received nothing must take its part folder with it,
        // which the next line checks.
        s->reset();
        EXPECT_FALSE(std::filesystem::exists(c.part));
    }
}

// A tree offer needs a known size and an index length from 1 up to that size. With a size of 100,
// the lengths 0 and 101 are the nearest values outside the range on either side.
TEST_F(SinkChoice, OfferChecks) {
    EXPECT_EQ(open_receive_sink("data", "p", std::nullopt, 1, true, true, 5, true).error().chain_text(),
              "directory copy needs a known size");
    EXPECT_EQ(open_receive_sink("data", "p", 100, 1, true, true, 0, true).error().chain_text(), "bad tree index length 0");
    EXPECT_EQ(open_receive_sink("data", "p", 100, 1, true, true, 101, true).error().chain_text(),
              "bad tree index length 101");
    // The index length 0 that was refused above is accepted here, because the offer is a single
    // file and has no index.
    auto file = open_receive_sink("data", "f.bin", 10, 1, true, false, 0, true);
    ASSERT_TRUE(file) << file.error().chain_text();
    EXPECT_EQ((*file)->name(), "data/f.bin");
}

// Goes through the kinds of target a client can ask for: a folder target, which takes a tree only,
// and named targets, where the disk decides whether the path is the target itself or the folder it
// goes into.
TEST_F(SinkChoice, ClientFolderTargetTakesAlongTheNamedPartFolder) {
    ClientSinkFactory files(FolderTarget{"data/got", std::nullopt}, true, true);
    EXPECT_EQ(files.open("x", 10, 1, true, false, 0).error().chain_text(),
              "the server sent one file where a set of files was expected");

    // Plants a part folder beside the target, under the name derived from "data/got", with a
    // record that holds only an empty object. Opening the sink has to deal with both.
    std::filesystem::create_directories("data/.got.ostrand-part");
    testing_support::write_file("data/.got.ostrand-part.resume", {'{', '}'});
    auto s = files.open("x", 100, 1, true, true, 50);
    ASSERT_TRUE(s) << s.error().chain_text();
    const auto part = dynamic_cast<TreeSink*>(s->get())->part_folder();
    // For a folder target the part folder lies inside the target, unlike the sinks above, which
    // keep it beside. Its name must be one of the program's own, so that it can be told from the
    // user's files.
    EXPECT_EQ(part.parent_path(), "data/got");
    EXPECT_TRUE(is_own_name(part.filename().string())) << part;
    EXPECT_TRUE(std::filesystem::is_directory(part));
    EXPECT_FALSE(std::filesystem::exists("data/.got.ostrand-part"));
    EXPECT_FALSE(std::filesystem::exists(resume_path_of(part)));  // read (stale) and removed

    // Nothing exists at data/renamed, so the path is the target as it stands. Neither the name in
    // the target, "ignored", nor the offered one, "offered", shows up in the result.
    ClientSinkFactory named(NamedTarget{"data/renamed", "ignored"}, true, true);
    auto n = named.open("offered", 100, 1, true, true, 50);
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)->name(), "data/renamed");
    (*n)->stop_checkpoints();

    // A fetched path without a name of its own ("." of a listener) arrives under its offered name.
    std::filesystem::create_directories("data/whole");
    // Here the path is an existing folder and the target's own name is empty, so the offered name
    // "srv" is the one left to use and the target becomes data/whole/srv.
    ClientSinkFactory nameless(NamedTarget{"data/whole/", ""}, true, true);
    auto w = nameless.open("srv", 100, 1, true, true, 50);
    ASSERT_TRUE(w) << w.error().chain_text();
    EXPECT_EQ((*w)->name(), "data/whole/srv");
    (*w)->stop_checkpoints();
}

// A listener's folder "srv" with "outside" beside it, out of reach, and a client's file and folder.
class ConfinedSink : public SinkChoice {
protected:
    // The secret file makes a leak visible in two ways: a new name beside it, or a change of its
    // 30 known bytes. The client's folder has a nested level so that links below the top can be
    // tested too.
    void SetUp() override {
        SinkChoice::SetUp();
        namespace fs = std::filesystem;
        fs::create_directories("srv/sub");
        fs::create_directories("outside");
        testing_support::write_file("outside/secret", testing_support::pattern(30, 1));
        testing_support::write_file("f.bin", testing_support::pattern(70'000, 2));
        fs::create_directories("photos/inner");
        testing_support::write_file("photos/a", testing_support::pattern(5000, 3));
        testing_support::write_file("photos/inner/b", testing_support::pattern(900, 4));
    }

    // The listener's folder is handed over as an open descriptor, held by shared ownership so that
    // it stays open as long as a sink keeps the target. The string "srv" is what the expected
    // messages begin their paths with. A failed open throws from value() and fails the test.
    ConfinedTarget target(std::filesystem::path below) {
        return ConfinedTarget{std::make_shared<const File>(open_dir("srv").value()), "srv", std::move(below)};
    }

    // Receives the client's file or folder below `below` in full, then runs `meanwhile` before the
    // commit, whose result it returns. `named`: received as a copy over SSH is, into the folder
    // srv/`below` under the offered name, rather than below the listener's folder.
    Result<void> receive(bool tree, const std::filesystem::path& below, const std::function<void()>& meanwhile,
                         bool named = false) {
        // The checks in this function are EXPECT and not ASSERT, since ASSERT returns without a
        // value and cannot be used in a function that returns a result.
        std::unique_ptr<Source> src;
        if (tree) src = std::move(*open_tree_source({"photos"}, true, false, stderr_notices()));
        else src = std::move(*open_file_source("f.bin", true));
        const std::string offered = tree ? "photos" : "f.bin";
        // Both openers get the same offer and differ only in how the destination is given. In the
        // named form "srv" / "sub/" gives "srv/sub/", whose trailing slash asks for a folder, so
        // the offered name is added below it.
        auto sink = OST_TRY(named ? open_receive_sink(("srv" / below).string(), offered, src->size(), 1, true, tree,
                                                      src->index_len(), true)
                                  : open_confined_receive_sink(target(below), offered, src->size(), 1, true, tree,
                                                               src->index_len(), true));
        if (tree) {
            auto sent = testing_support::drive_tree(*src, *sink, testing_support::TreeDrive{});
            EXPECT_TRUE(sent) << sent.error().chain_text();
        } else {
            EXPECT_TRUE(testing_support::drive(*src, *sink, {}));
        }
        // The order matters for the tests built on this: the source and the sink finish and the
        // digest outcome is in before `meanwhile` runs. Whatever it changes on disk therefore
        // falls after the content is checked and right before the commit.
        EXPECT_TRUE(src->finish());
        EXPECT_TRUE(sink->finish(true, false));
        auto out = testing_support::wait_finish(*sink);
        EXPECT_EQ(out.kind, FinishOutcome::Kind::digest) << (out.error ? out.error->chain_text() : "");
        meanwhile();
        return sink->commit(0644);
    }

    // Collects the names into a set, since a directory is listed in no fixed order. Comparing with
    // {"secret"} then catches an added name as well as a missing one.
    std::set<std::string> outside_names() {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator("outside")) names.insert(e.path().filename().string());
        return names;
    }
};

// The folder received into is swapped for a link out of the listener's folder after the checks
// and before the commit: what arrived is kept in the folder that was checked, and nothing reaches
// the link's target.
TEST_F(ConfinedSink, AFolderSwappedForALinkMidRunLeadsNowhere) {
    namespace fs = std::filesystem;
    for (bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "folder" : "file");
        // The checked folder lives on under the name srv/checked, while srv/sub now leads out. The
        // link text is resolved from the folder holding the link, so "../outside" seen from srv is
        // the folder beside it.
        auto r = receive(tree, "sub/", [] {
            fs::rename("srv/sub", "srv/checked");
            fs::create_directory_symlink("../outside", "srv/sub");
        });
        // The commit succeeds, since the checked folder still exists. The content has to be found
        // under the folder's new name, which shows that the path was not looked up again.
        ASSERT_TRUE(r) << r.error().chain_text();
        EXPECT_EQ(outside_names(), std::set<std::string>{"secret"});
        if (tree) {
            EXPECT_EQ(testing_support::tree_difference("photos", "srv/checked/photos"), "");
        } else {
            EXPECT_EQ(testing_support::read_file("srv/checked/f.bin"), testing_support::read_file("f.bin"));
        }
        EXPECT_EQ(fs::read_symlink("srv/sub"), "../outside");
        // Takes the swap back for the second round: remove() deletes the link and not what it
        // points to, and the rename frees srv/checked. Otherwise the next round would find a link
        // at srv/sub.
        fs::remove("srv/sub");
        fs::rename("srv/checked", "srv/sub");
    }
}

// A link put where the file or folder itself goes while it arrives is refused at the commit, as
// one found at the start is.
TEST_F(ConfinedSink, ALinkPutAtTheDestinationMidRunIsRefused) {
    namespace fs = std::filesystem;
    fs::create_directories("srv/sub/photos");  // merged into, when it is still a folder
    // The rounds need no cleanup between them because they use different names, srv/sub/f.bin and
    // then srv/sub/photos.
    for (bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "folder" : "file");
        const std::string name = tree ? "photos" : "f.bin";
        auto r = receive(tree, "sub/", [&] {
            // A link cannot be created at a name in use, so the real folder is moved out of the
            // way first. In the file round nothing is at the name yet, as the file is placed only
            // by the commit.
            if (tree) fs::rename("srv/sub/photos", "srv/photos-was");
            fs::create_directory_symlink("../../outside", "srv/sub/" + name);
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain_text(), "srv/sub/" + name + " is a link; files cannot be stored here through a link");
        EXPECT_TRUE(r.error().has(ErrorKind::Final));
        EXPECT_EQ(outside_names(), std::set<std::string>{"secret"});
        // The refusal leaves the link in place: it is neither replaced by the received content nor
        // removed.
        EXPECT_TRUE(fs::is_symlink("srv/sub/" + name));
    }
}

// Over SSH the user names the folder and the offer the name in it: a link at that name, or below
// it, is never gone through, whether it was there from the start or put there while the copy ran,
// and nothing is placed before the refusal.
TEST_F(ConfinedSink, ALinkAtAnOfferedNameIsNeverFollowedOverSsh) {
    namespace fs = std::filesystem;
    // `before` runs ahead of the offer and `meanwhile` between the finished transfer and the
    // commit. `link` is the path the refusal must name, which for the nested case is the inner
    // folder and not the top one.
    struct Case {
        std::string name;
        bool tree;
        std::function<void()> before, meanwhile;
        std::string link;
    } cases[] = {
        {"a link at the folder's name from the start", true,
         [] { fs::create_directory_symlink("../../outside", "srv/sub/photos"); }, [] {}, "srv/sub/photos"},
        {"the folder swapped for a link mid-run", true, [] { fs::create_directories("srv/sub/photos"); },
         [] {
             fs::rename("srv/sub/photos", "srv/photos-was");
             fs::create_directory_symlink("../../outside", "srv/sub/photos");
         },
         "srv/sub/photos"},
        {"a folder below it swapped for a link mid-run", true, [] { fs::create_directories("srv/sub/photos/inner"); },
         [] {
             // This link lies one level deeper than the others, so it needs three steps up: from
             // srv/sub/photos to srv/sub, to srv, and to the folder that holds outside. With two
             // it would point at srv/outside, which does not exist.
             fs::rename("srv/sub/photos/inner", "srv/inner-was");
             fs::create_directory_symlink("../../../outside", "srv/sub/photos/inner");
         },
         "srv/sub/photos/inner"},
        {"a link at the file's name from the start", false,
         [] { fs::create_symlink("../../outside/secret", "srv/sub/f.bin"); }, [] {}, "srv/sub/f.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        auto r = receive(c.tree, "sub/", c.meanwhile, true);
        ASSERT_FALSE(r);
        // Only the end of the text is compared, so context put in front of the refusal does not
        // matter as long as it closes with the right link.
        EXPECT_TRUE(r.error().chain_text().ends_with(c.link + " is a link; files cannot be stored here through a link"))
            << r.error().chain_text();
        EXPECT_TRUE(r.error().has(ErrorKind::Final));
        EXPECT_EQ(outside_names(), std::set<std::string>{"secret"});
        // The file case links straight to the secret, so writing through the link would change its
        // bytes and add no name. The check of names alone would miss that.
        EXPECT_EQ(testing_support::read_file("outside/secret"), testing_support::pattern(30, 1));
        EXPECT_TRUE(fs::is_symlink(c.link));
        // In the nested case srv/sub/photos is a real folder and `a` could be placed there before
        // `inner` is reached. Its absence shows that the link was found before the first entry was
        // placed.
        EXPECT_FALSE(fs::exists("srv/sub/photos/a")) << "nothing placed before the refusal";
        // Later cases create the same names again, so they must be free. remove_all() deletes a
        // link itself and does not go into its target, and it accepts names that this case did not
        // make.
        for (const char* left : {"srv/sub/photos", "srv/sub/f.bin", "srv/photos-was", "srv/inner-was"}) fs::remove_all(left);
        // Part files and records may outlast a refused commit. They are cleared so that the next
        // case starts from nothing and does not pick up what this one received.
        fs::remove_all("srv/sub/.photos.ostrand-part");
        fs::remove("srv/sub/.photos.ostrand-part.resume");
        fs::remove("srv/sub/.f.bin.ostrand-part");
        fs::remove("srv/sub/.f.bin.ostrand-part.resume");
    }
}

// Links met on the way to the destination, or at it, are refused before any data is taken.
TEST_F(ConfinedSink, LinksOnTheWayAreRefusedAtTheOffer) {
    namespace fs = std::filesystem;
    fs::create_directory_symlink("../outside", "srv/out");
    // This link stays inside the listener's folder and is refused like those that leave it: the
    // rule is about going through a link, not about where it ends.
    fs::create_directory_symlink("sub", "srv/in");
    fs::create_directory_symlink("../../outside", "srv/sub/photos");
    fs::create_symlink("../../outside/secret", "srv/sub/f.bin");
    // A path with more behind the link, such as "out/x", is refused with the link's own path,
    // srv/out. The last four cases meet the same two links, once through the offered name added to
    // "sub/" and once with the full path given by the client.
    struct Case {
        std::filesystem::path below;
        bool tree;
        std::string refused;
    } cases[] = {
        {"out/", false, "srv/out"},       {"out/x", false, "srv/out"},   {"in/", true, "srv/in"},
        {"", true, ""},                   {"sub/", true, "srv/sub/photos"}, {"sub/", false, "srv/sub/f.bin"},
        {"sub/photos", true, "srv/sub/photos"}, {"sub/f.bin", false, "srv/sub/f.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.below.string());
        // No data is driven into the sink here, so a refusal can only come from opening it.
        auto s = open_confined_receive_sink(target(c.below), c.tree ? "photos" : "f.bin", 100, 1, true, c.tree, 50,
                                            true);
        if (c.refused.empty()) {
            ASSERT_TRUE(s) << s.error().chain_text();  // a real folder on the way: taken
            (*s)->stop_checkpoints();
            continue;
        }
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().chain_text(), c.refused + " is a link; files cannot be stored here through a link");
        EXPECT_TRUE(s.error().has(ErrorKind::Final));
    }
    EXPECT_EQ(outside_names(), std::set<std::string>{"secret"});
}


// Several named sources sent as one set, received into the folder "dest" that already holds a
// file and a folder of its own.
class SetSink : public SinkChoice {
protected:
    // dest/dir has the same name as a folder of the set, with a file of its own in it, so placing
    // the set has to merge into it and not replace it.
    void SetUp() override {
        SinkChoice::SetUp();
        namespace fs = std::filesystem;
        fs::create_directories("src/dir/inner");
        testing_support::write_file("src/a.txt", testing_support::pattern(5000, 1));
        testing_support::write_file("src/b.txt", testing_support::pattern(70, 2));
        testing_support::write_file("src/dir/c.txt", testing_support::pattern(900, 3));
        testing_support::write_file("src/dir/inner/d.txt", testing_support::pattern(40'000, 4));
        fs::create_directories("dest/dir");
        testing_support::write_file("dest/keep.txt", testing_support::pattern(10, 5));
        testing_support::write_file("dest/dir/old.txt", testing_support::pattern(11, 6));
    }

    // The sources are given by path but travel under their last names, so the set's top names are
    // a.txt, b.txt and dir. Each call builds a fresh source over the same files, which is what a
    // second try needs.
    std::unique_ptr<TreeSource> set_source() {
        return std::move(*open_tree_source({"src/a.txt", "src/b.txt", "src/dir"}, true, false, stderr_notices()));
    }

    // Moves the whole set into `sink`, finishes it and gives its commit.
    Result<void> deliver(TreeSource& src, Sink& sink) {
        auto sent = testing_support::drive_tree(src, sink, testing_support::TreeDrive{});
        EXPECT_TRUE(sent) << sent.error().chain_text();
        EXPECT_TRUE(src.finish());
        EXPECT_TRUE(sink.finish(true, false));
        auto out = testing_support::wait_finish(sink);
        EXPECT_EQ(out.kind, FinishOutcome::Kind::digest) << (out.error ? out.error->chain_text() : "");
        return sink.commit(0755);
    }

    // Lists direct children only and does not go into folders. Part folders and records are
    // included, so comparing the result with an exact set also proves that none of them is left.
    static std::set<std::string> names_in(const std::filesystem::path& folder) {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    }

    // The names in `folder` that are not a copy's own.
    static std::set<std::string> placed_in(const std::filesystem::path& folder) {
        // Needed while a sink is open or was stopped, when its part folder lies in the destination
        // and would spoil a comparison of what was placed.
        std::set<std::string> names = names_in(folder);
        std::erase_if(names, [](const std::string& n) { return is_own_name(n); });
        return names;
    }

    // The part folder `sink` stages in.
    static std::filesystem::path part_of(const std::unique_ptr<Sink>& sink) {
        // Expects a sink that is a TreeSink. The path outlives the sink when the caller stores it,
        // which the tests use to look at the folder after the sink is gone.
        return dynamic_cast<TreeSink*>(sink.get())->part_folder();
    }
};

// A set has no folder of its own: its top names go straight into the destination. The part folder
// lies in there as well until the commit, and the unfiltered listing afterwards shows that it is
// gone.
TEST_F(SetSink, TopNamesLandInTheFolderBesideWhatIsAlreadyThere) {
    auto src = set_source();
    auto sink = open_set_receive_sink("dest/", src->size(), src->mtime(), true, true, src->index_len(), true);
    ASSERT_TRUE(sink) << sink.error().chain_text();
    const auto part = part_of(*sink);
    EXPECT_EQ(part.parent_path(), "dest");
    EXPECT_TRUE(part.filename().string().starts_with(".ostrand-set.")) << part;
    EXPECT_TRUE(is_own_name(part.filename().string())) << part;
    auto placed = deliver(*src, **sink);
    ASSERT_TRUE(placed) << placed.error().chain_text();
    EXPECT_EQ(names_in("dest"), (std::set<std::string>{"a.txt", "b.txt", "dir", "keep.txt"}));
    // c.txt and inner have joined old.txt, so the folder was merged entry by entry.
    EXPECT_EQ(names_in("dest/dir"), (std::set<std::string>{"c.txt", "inner", "old.txt"}));
    for (const char* rel : {"a.txt", "b.txt", "dir/c.txt", "dir/inner/d.txt"})
        EXPECT_EQ(testing_support::read_file(std::filesystem::path("dest") / rel),
                  testing_support::read_file(std::filesystem::path("src") / rel))
            << rel;
    EXPECT_EQ(testing_support::read_file("dest/keep.txt"), testing_support::pattern(10, 5));
    EXPECT_EQ(testing_support::read_file("dest/dir/old.txt"), testing_support::pattern(11, 6));
}

// A top name that meets what no copy of that name alone would go onto is refused as soon as the
// set's index is read, before any of it is placed, and the refusal is final.
TEST_F(SetSink, AClashOfOneTopNameIsRefusedBeforeAnythingIsPlaced) {
    namespace fs = std::filesystem;
    // `plant` runs once the sink is open, so the offer itself is accepted and the clash can be
    // seen only when the set's index tells which top names are coming.
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string refused;
    } cases[] = {
        {"a folder onto a file", [] { fs::remove_all("dest/dir"); testing_support::write_file("dest/dir", {'x'}); },
         "dest/dir is not a directory; a folder cannot be copied onto a file"},
        {"a file onto a folder", [] { fs::create_directories("dest/b.txt"); },
         "dest/b.txt is a directory; a file cannot be copied onto a folder"},
        {"a folder onto a link", [] { fs::remove_all("dest/dir"); fs::create_directory_symlink("../src", "dest/dir"); },
         "dest/dir is a link; files cannot be stored here through a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto src = set_source();
        auto sink = open_set_receive_sink("dest", src->size(), src->mtime(), true, true, src->index_len(), true);
        ASSERT_TRUE(sink) << sink.error().chain_text();
        c.plant();
        // Taken after the clash was planted, so it holds the planted entry. The sink's own part
        // folder exists by now, hence the filtered listing.
        auto before = placed_in("dest");
        // Starts out as success and keeps the first failure of driving, finishing or waiting,
        // since a later step runs only if the ones before it went well. The test does not fix
        // which of them reports the refusal, only that it comes before the commit.
        Result<void> got;
        if (auto sent = testing_support::drive_tree(*src, **sink, testing_support::TreeDrive{}); !sent)
            got = std::unexpected(sent.error());
        if (got) got = (*sink)->finish(true, false);
        if (got) {
            auto out = testing_support::wait_finish(**sink);
            if (out.error) got = std::unexpected(*out.error);
        }
        ASSERT_FALSE(got) << "refused before the commit";
        EXPECT_TRUE(got.error().chain_text().ends_with(c.refused)) << got.error().chain_text();
        EXPECT_TRUE(got.error().has(ErrorKind::Final));
        // A refused sink stays refused: a commit asked for anyway must fail too, and the listing
        // below shows that it placed nothing.
        EXPECT_FALSE((*sink)->commit(0755));
        sink->reset();
        EXPECT_EQ(placed_in("dest"), before) << "nothing placed";
        EXPECT_FALSE(fs::exists("dest/a.txt"));
        // The listing is complete before the first removal, so deleting entries does not disturb
        // the loop. A part folder left here could be resumed by the next case, which offers the
        // same set.
        for (const auto& n : names_in("dest"))
            if (is_own_name(n)) fs::remove_all("dest" / fs::path(n));
        // In the last case dest/dir is a link to src, and removing it takes the link only. The
        // folder is then made again, as the next case expects one there.
        fs::remove_all("dest/dir");
        fs::remove_all("dest/b.txt");
        fs::create_directories("dest/dir");
    }
    // Had the link case been followed, c.txt and inner would have appeared at the top of src.
    EXPECT_EQ(names_in("src"), (std::set<std::string>{"a.txt", "b.txt", "dir"}));
}

// Several sources go into a folder that is there: a file or nothing at the destination is refused
// at the offer, final, with nothing made.
TEST_F(SetSink, TheDestinationMustBeAFolderThatIsThere) {
    testing_support::write_file("dest/file.bin", {'f'});
    struct Case {
        std::string dest, refused;
    } cases[] = {
        {"dest/file.bin", "dest/file.bin is not a folder: several sources go into a folder"},
        {"dest/file.bin/", "dest/file.bin is not a folder: several sources go into a folder"},
        {"dest/missing", "dest/missing does not exist: several sources go into a folder"},
        {"dest/missing/", "dest/missing does not exist: several sources go into a folder"},
    };
    // The refusal is the same with and without a trailing slash, and the separate check gives the
    // same text as the opener, so a destination can be judged without making a sink.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        auto s = open_set_receive_sink(c.dest, 100, 1, true, true, 50, true);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().chain_text(), c.refused);
        EXPECT_TRUE(s.error().has(ErrorKind::Final));
        auto checked = check_set_destination(c.dest);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().chain_text(), c.refused);
    }
    // No missing folder was created and no part folder was left by the refused offers.
    EXPECT_EQ(names_in("dest"), (std::set<std::string>{"dir", "file.bin", "keep.txt"}));
    EXPECT_TRUE(check_set_destination("dest"));

    // A client that asked for several paths places them so, whatever the offer is named.
    ClientSinkFactory fetched(SetTarget{"dest"}, true, true);
    // The offered name "files" is not added to the path: the sink's name is the destination folder
    // itself, unlike a tree received under its own name.
    auto s = fetched.open("files", 100, 1, true, true, 50);
    ASSERT_TRUE(s) << s.error().chain_text();
    EXPECT_EQ((*s)->name(), "dest");
    (*s)->stop_checkpoints();
    s->reset();
    EXPECT_EQ(fetched.open("files", 10, 1, true, false, 0).error().chain_text(),
              "several sources were offered as one file");
}

// An interrupted set leaves its part folder inside the destination, where the next try of the
// same set takes it over with what it held.
TEST_F(SetSink, AnInterruptedSetResumesFromItsPartFolder) {
    auto src = set_source();
    std::filesystem::path part;
    {
        // The inner block is the interruption: no commit follows the partial drive, and the sink
        // is destroyed at the closing brace. Its checkpoints are not stopped, as they are in tests
        // that want nothing left.
        auto sink = open_set_receive_sink("dest", src->size(), src->mtime(), true, true, src->index_len(), true);
        ASSERT_TRUE(sink) << sink.error().chain_text();
        part = part_of(*sink);
        testing_support::TreeDrive some;
        some.stop_after = 40;
        some.shuffle = false;
        some.index_last = false;
        (void)testing_support::drive_tree(*src, **sink, some);
        (void)src->finish();
    }
    // The part folder alone would not be enough for the next try; the record beside it must have
    // survived the sink.
    EXPECT_TRUE(std::filesystem::exists(resume_path_of(part)));
    src = set_source();
    auto again = open_set_receive_sink("dest", src->size(), src->mtime(), true, true, src->index_len(), true);
    ASSERT_TRUE(again) << again.error().chain_text();
    // The same sources with the same size and time lead back to the same part folder. The held
    // bytes checked next tell a real takeover from a fresh start in a folder of the same name.
    EXPECT_EQ(part_of(*again), part);
    EXPECT_GT((*again)->held_bytes(), 0u);
    auto placed = deliver(*src, **again);
    ASSERT_TRUE(placed) << placed.error().chain_text();
    EXPECT_EQ(testing_support::read_file("dest/dir/inner/d.txt"), testing_support::read_file("src/dir/inner/d.txt"));
    EXPECT_FALSE(std::filesystem::exists(part));
    // The two listings are equal only if the filter had nothing to drop, so the record is gone as
    // well as the part folder.
    EXPECT_EQ(placed_in("dest"), names_in("dest")) << "nothing of the copy's own left";
}

// A set's part folder is a name of the copy's own: what another user made at that name, at its
// record's or at the fixed name of older versions, in a shared folder, never stops the set nor is
// touched, by root either. The set stands aside to a name of its own, where a stopped set resumes.
TEST_F(SetSink, WhatAnotherUserMadeAtTheSetsNamesIsStoodAside) {
    namespace fs = std::filesystem;
    // Giving a file to another owner needs root, so without it the test is skipped and not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    // Everyone may create entries here, while the sticky bit keeps ordinary users from removing
    // those of others, as in a shared temporary folder.
    ASSERT_EQ(::chmod("dest", 01777), 0);
    struct Case {
        std::string name;
        std::function<fs::path(const fs::path& part)> plant;  // gives what it made
    } cases[] = {
        {"a folder at the part's name", [](const fs::path& part) { fs::create_directories(part / "theirs"); return part; }},
        {"a file at the record's name",
         [](const fs::path& part) {
             testing_support::write_file(resume_path_of(part), {'{', '}'});
             return resume_path_of(part);
         }},
        {"a link at the part's name",
         [](const fs::path& part) {
             fs::create_directory_symlink("../src", part);
             return part;
         }},
        {"a folder at the older fixed name",
         [](const fs::path&) {
             fs::create_directories("dest/.ostrand-part");
             return fs::path("dest/.ostrand-part");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto src = set_source();
        fs::path first;
        {
            // Opened only to learn which part folder this set would take. Dropping it unused
            // removes that folder again, as asserted below, so the name is free for the case to
            // plant something at.
            auto probe = open_set_receive_sink("dest", src->size(), src->mtime(), true, true, src->index_len(), true);
            ASSERT_TRUE(probe) << probe.error().chain_text();
            first = part_of(*probe);
            (*probe)->stop_checkpoints();
        }
        ASSERT_FALSE(fs::exists(first));
        const fs::path planted = c.plant(first);
        // lchown() changes the link itself; chown() would follow it and give src away in the link
        // case.
        ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
        const auto planted_names = names_in("dest");
        fs::path aside;
        {
            auto sink = open_set_receive_sink("dest", src->size(), src->mtime(), true, true, src->index_len(), true);
            ASSERT_TRUE(sink) << sink.error().chain_text();
            aside = part_of(*sink);
            EXPECT_EQ(aside.parent_path(), "dest");
            EXPECT_TRUE(is_own_name(aside.filename().string())) << aside;
            // The chosen name must not be among those present before the sink opened. Where the
            // planted entry holds the first choice or its record, this means a different name was
            // picked.
            EXPECT_EQ(planted_names.count(aside.filename().string()), 0u) << aside;
            testing_support::TreeDrive some;
            some.stop_after = 40;
            some.shuffle = false;
            some.index_last = false;
            (void)testing_support::drive_tree(*src, **sink, some);
            (void)src->finish();
        }
        src = set_source();
        auto again = open_set_receive_sink("dest", src->size(), src->mtime(), true, true, src->index_len(), true);
        ASSERT_TRUE(again) << again.error().chain_text();
        // The planted entry is still in the way, so the second try has to step aside again and
        // arrive at the same name; otherwise the bytes already held would be lost.
        EXPECT_EQ(part_of(*again), aside) << "the stopped set is found again";
        EXPECT_GT((*again)->held_bytes(), 0u);
        auto placed = deliver(*src, **again);
        ASSERT_TRUE(placed) << placed.error().chain_text();
        EXPECT_EQ(testing_support::read_file("dest/dir/inner/d.txt"), testing_support::read_file("src/dir/inner/d.txt"));
        struct stat st {};
        // lstat() looks at the entry itself, so a planted link counts as still there by its own
        // owner and not by that of src.
        ASSERT_EQ(::lstat(planted.c_str(), &st), 0) << "left where it was";
        EXPECT_EQ(st.st_uid, 65534u);
        // Only the planted entry remains beside the user's files: the folder stepped aside to and
        // its record were cleaned up, and what the other user made was not.
        EXPECT_EQ(names_in("dest"), (std::set<std::string>{"a.txt", "b.txt", "dir", "keep.txt", planted.filename().string()}));
        fs::remove_all(planted);
        // Clears what the commit placed but leaves dest/dir with its own file, so the next case
        // merges into the same destination as this one.
        for (const char* placed_name : {"dest/a.txt", "dest/b.txt", "dest/dir/c.txt", "dest/dir/inner"}) fs::remove_all(placed_name);
    }
    EXPECT_EQ(names_in("src"), (std::set<std::string>{"a.txt", "b.txt", "dir"}));
}

// A listener's client names the folder the set goes into; it must be a folder there, reached
// without a link.
TEST_F(ConfinedSink, ASetGoesIntoTheFolderTheClientNamed) {
    namespace fs = std::filesystem;
    testing_support::write_file("srv/file.bin", {'f'});
    fs::create_directory_symlink("../outside", "srv/out");
    // An empty `refused` marks an accepted case. The empty path means the listener's folder
    // itself, and "sub" with and without a slash gives the same sink name.
    struct Case {
        std::filesystem::path below;
        std::string name, refused;
    } cases[] = {
        {"", "srv", ""},
        {"sub/", "srv/sub", ""},
        {"sub", "srv/sub", ""},
        {"file.bin", "", "srv/file.bin is not a folder: several sources go into a folder"},
        {"missing/", "", "srv/missing does not exist: several sources go into a folder"},
        {"sub/missing", "", "srv/sub/missing does not exist: several sources go into a folder"},
        {"out/", "", "srv/out is a link; files cannot be stored here through a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.below.string());
        // The last argument asks for a set, so the client's path must be an existing folder. The
        // offered name "files" appears in none of the expected names.
        auto s = open_confined_receive_sink(target(c.below), "files", 100, 1, true, true, 50, true, true);
        if (c.refused.empty()) {
            ASSERT_TRUE(s) << s.error().chain_text();
            EXPECT_EQ((*s)->name(), c.name);
            (*s)->stop_checkpoints();
            continue;
        }
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().chain_text(), c.refused);
        EXPECT_TRUE(s.error().has(ErrorKind::Final));
    }
    // The refused "missing/" was not created on the way to the refusal, and the link "out" let
    // nothing through.
    EXPECT_FALSE(fs::exists("srv/missing"));
    EXPECT_EQ(outside_names(), std::set<std::string>{"secret"});
}

}  // namespace
}  // namespace ostrand
