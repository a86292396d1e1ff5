/*
 * Tests the functions that decide which paths below a listener's folder a client may fetch from or
 * save to. The fixture builds a real tree on disk for each test, with links leading inside,
 * outside and nowhere, and the tests compare exact answers, so the wording of each refusal is
 * fixed here too. A fetch runs in two steps, a list of granted paths and then an open of those
 * paths, and one test changes the tree before and after the open. Save targets are resolved in one
 * step, and the hello test drives both kinds of request through one callable.
 */
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/listener/listener_access.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

// root/srv is the listener's folder; root/srv2 shares its name's beginning; root/outside is not
// to be reached.
struct ListenerFolder : ::testing::Test {
    fs::path root;
    fs::path srv;

    void SetUp() override {
        // The temporary directory is made canonical first, because granted paths come back with
        // links resolved and are compared with paths built from root. The process id keeps test
        // processes that run at the same time in separate trees.
        root = fs::canonical(fs::temp_directory_path()) / fmt::format("ostrand-listener-{}", ::getpid());
        // Clears what an earlier process with the same id may have left, since creating the links
        // and the fifo fails on names that exist.
        fs::remove_all(root);
        srv = root / "srv";
        fs::create_directories(srv / "sub");
        fs::create_directories(root / "srv2");
        fs::create_directories(root / "outside");
        touch(srv / "a.txt");
        touch(srv / "sub" / "b.txt");
        touch(root / "srv2" / "c.txt");
        touch(root / "outside" / "secret.txt");
        // A relative link target is resolved from the folder holding the link, so ../outside in
        // srv means root/outside.
        fs::create_directory_symlink("../outside", srv / "link_out");
        fs::create_symlink("a.txt", srv / "link_in");
        fs::create_symlink("nothere", srv / "broken");
        // A fifo exists but is neither a file nor a folder, which gives the refusal tests a name
        // that is found and still not granted.
        ASSERT_EQ(::mkfifo((srv / "fifo").c_str(), 0600), 0);
    }
    // Links are removed as links and not followed, so the clean-up stays within root.
    void TearDown() override { fs::remove_all(root); }

    static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
};

TEST_F(ListenerFolder, WantedPathsInsideAreGrantedInOrder) {
    struct Case {
        std::vector<std::string> want;
        std::vector<fs::path> paths;
    };
    // A trailing slash is dropped and a link inside the folder is granted as its target: link_in
    // gives srv/a.txt, not srv/link_in. The row with sub/b.txt before a.txt shows that the result
    // keeps the order asked for and is not sorted.
    const Case cases[] = {
        {{"."}, {srv}},
        {{srv.string()}, {srv}},
        {{srv.string() + "/"}, {srv}},
        {{"sub/b.txt", "a.txt"}, {srv / "sub" / "b.txt", srv / "a.txt"}},
        {{"link_in"}, {srv / "a.txt"}},
        {{"sub/../a.txt"}, {srv / "a.txt"}},
        {{(srv / "sub").string()}, {srv / "sub"}},
    };
    for (const auto& c : cases) {
        auto got = list_listener_folder(srv, c.want);
        ASSERT_TRUE(got) << c.want.front() << ": " << got.error();
        EXPECT_EQ(*got, c.paths) << c.want.front();
    }
}

TEST_F(ListenerFolder, WantedPathsRefused) {
    struct Case {
        std::vector<std::string> want;
        std::string text;
    };
    std::string outside_abs = (root / "outside" / "secret.txt").string();
    // One bad path refuses the whole request, as the a.txt row with ../outside shows. The length
    // limit lies between 4096 bytes, which get as far as the lookup, and 4097, which do not.
    // Control characters are refused, including U+0085 written as the two bytes c2 85. The 33
    // paths are each outside as well, yet the answer is about their number, so the count takes
    // precedence.
    const Case cases[] = {
        {{"../outside/secret.txt"}, "../outside/secret.txt is outside the folder this listener serves"},
        {{outside_abs}, outside_abs + " is outside the folder this listener serves"},
        {{"link_out/secret.txt"}, "link_out/secret.txt is outside the folder this listener serves"},
        {{"link_out"}, "link_out is outside the folder this listener serves"},
        {{"../srv2/c.txt"}, "../srv2/c.txt is outside the folder this listener serves"},
        {{".."}, ".. is outside the folder this listener serves"},
        {{"/"}, "/ is outside the folder this listener serves"},
        {{"a.txt", "../outside"}, "../outside is outside the folder this listener serves"},
        {{"nope"}, "the listener does not have nope"},
        {{"broken"}, "the listener does not have broken"},
        {{"a.txt/x"}, "the listener does not have a.txt/x"},
        {{"fifo"}, "fifo is not a file or a folder"},
        {{""}, "that path cannot be read"},
        {{"a\tb"}, "that path cannot be read"},
        {{"a\x7f"}, "that path cannot be read"},
        {{"a\xc2\x85"}, "that path cannot be read"},
        {{std::string(4097, 'a')}, "that path cannot be read"},
        {{std::string(4096, 'a')}, "the listener does not have " + std::string(4096, 'a')},
        {std::vector<std::string>(33, "../outside"), "too many paths to send at once"},
    };
    for (const auto& c : cases) {
        auto got = list_listener_folder(srv, c.want);
        ASSERT_FALSE(got) << c.want.front().substr(0, 40);
        EXPECT_EQ(got.error(), c.text);
    }
    // 32 is the largest number of paths granted, and repeats of one path count separately but are
    // no error.
    EXPECT_TRUE(list_listener_folder(srv, std::vector<std::string>(32, "a.txt")));
    EXPECT_EQ(list_listener_folder(root / "gone", {"a.txt"}).error(),
              "the listener cannot read its folder: No such file or directory (os error 2)");
}

TEST_F(ListenerFolder, SaveTargets) {
    struct Case {
        std::string to;
        // An empty path here is a value and means the folder itself, while nullopt means that a
        // refusal is expected.
        std::optional<fs::path> below;  // the place below the folder, or the refusal in `text`
        std::string text;
    };
    const std::string through_link = " leads through a link on the listener; files cannot be stored here through a link";
    // A target need not exist, but the folder that would hold it must. Dot-dot is worked out on
    // the text before that check, so nosuch/.. gives the folder itself although nosuch does not
    // exist. A trailing slash asks for a folder and is kept as a single one: sub// gives sub/.
    const Case cases[] = {
        {"new.bin", "new.bin", ""},
        {"sub/new.bin", "sub/new.bin", ""},
        {(srv / "new.bin").string(), "new.bin", ""},
        {"a.txt", "a.txt", ""},
        {"sub/", "sub/", ""},
        {"sub//", "sub/", ""},
        {".", "", ""},
        {"./", "", ""},
        {"nosuch/..", "", ""},
        {"sub/../new.bin", "new.bin", ""},
        {"nosuch/new.bin", std::nullopt, "the listener has no folder for nosuch/new.bin"},
        {"a.txt/new.bin", std::nullopt, "the listener has no folder for a.txt/new.bin"},
        {"nosuch/", std::nullopt, "the listener has no folder nosuch/"},
        {"a.txt/", std::nullopt, "a.txt/ is not a folder on the listener"},
        {"..", std::nullopt, ".. is outside the folder this listener serves"},
        {"/", std::nullopt, "/ is outside the folder this listener serves"},
        {"../outside/new", std::nullopt, "../outside/new is outside the folder this listener serves"},
        {"../srv2/new", std::nullopt, "../srv2/new is outside the folder this listener serves"},
        {(root / "outside" / "x").string(), std::nullopt,
         (root / "outside" / "x").string() + " is outside the folder this listener serves"},
        // Nothing is saved through a link, wherever it leads and whether it leads anywhere.
        {"link_in", std::nullopt, "link_in" + through_link},
        {"link_out/new", std::nullopt, "link_out/new" + through_link},
        {"link_out/secret.txt", std::nullopt, "link_out/secret.txt" + through_link},
        {"link_out", std::nullopt, "link_out" + through_link},
        {"link_out/", std::nullopt, "link_out/" + through_link},
        {"broken", std::nullopt, "broken" + through_link},
        {"", std::nullopt, "that path cannot be written"},
        {"new\nname", std::nullopt, "that path cannot be written"},
        {std::string(4097, 'b'), std::nullopt, "that path cannot be written"},
    };
    for (const auto& c : cases) {
        auto got = resolve_listener_target(srv, c.to);
        if (c.below) {
            ASSERT_TRUE(got) << c.to << ": " << got.error();
            // Compares the raw strings, because path equality works by component and would treat
            // sub// and sub/ as the same.
            EXPECT_EQ(got->native(), c.below->native()) << c.to;
        } else {
            ASSERT_FALSE(got) << c.to;
            EXPECT_EQ(got.error(), c.text);
        }
    }
    EXPECT_EQ(resolve_listener_target(root / "gone", "x").error(),
              "the listener cannot open its folder: No such file or directory (os error 2)");
}

// A path outside the folder gets the same answer whether anything is there or not: the listener
// tells a client nothing about the rest of its machine.
TEST_F(ListenerFolder, OutsideTheFolderNothingIsLookedUp) {
    const std::string there = (root / "outside" / "secret.txt").string();
    const std::string not_there = (root / "outside" / "nothing").string();
    // The paths cover a file that exists, a missing name and a missing parent, so an answer that
    // depended on a lookup would differ between them.
    for (const auto& path : {there, not_there, not_there + "/deeper", std::string("../outside/nothing"),
                             std::string("../nowhere/x"), std::string("link_out/nothing")}) {
        SCOPED_TRACE(path);
        const std::string answer = path + " is outside the folder this listener serves";
        auto want = list_listener_folder(srv, {path});
        ASSERT_FALSE(want);
        EXPECT_EQ(want.error(), answer);
        if (path.starts_with("link_out")) continue;  // a link below the folder is refused as such
        auto to = resolve_listener_target(srv, path);
        ASSERT_FALSE(to);
        EXPECT_EQ(to.error(), answer);
    }
}

TEST_F(ListenerFolder, HelloAnswers) {
    struct Case {
        const char* name;
        bool discard;
        bool folder;
        std::vector<std::string> want;
        std::optional<std::string> to;
        std::optional<std::string> error;
        // pull and put are never both expected. Both are false after a refusal, and also when
        // nothing was asked, which is not an error.
        bool pull;
        bool put;
    };
    // A wanted path takes precedence over a save target: with a.txt granted, the target ../../x is
    // not even refused. For a wanted path, a missing folder is reported before the fact that the
    // listener discards data. A discarding listener accepts any target name, since nothing is
    // stored under it.
    const Case cases[] = {
        {"want without folder", false, false, {"a.txt"}, std::nullopt, "this listener has no files to send", false,
         false},
        {"want from a sink", true, true, {"a.txt"}, std::nullopt,
         "this listener discards data and has nothing to send", false, false},
        {"want from a sink without folder", true, false, {"a.txt"}, "x", "this listener has no files to send", false,
         false},
        {"want granted, to not looked at", false, true, {"a.txt"}, "../../x", std::nullopt, true, false},
        {"want refused", false, true, {"../outside"}, std::nullopt,
         "../outside is outside the folder this listener serves", false, false},
        {"nothing asked", false, true, {}, std::nullopt, std::nullopt, false, false},
        {"sink takes any name", true, false, {}, "../../anything", std::nullopt, false, true},
        {"sink with folder takes any name", true, true, {}, "../../anything", std::nullopt, false, true},
        {"to granted", false, true, {}, "new.bin", std::nullopt, false, true},
        {"to refused", false, true, {}, "..", ".. is outside the folder this listener serves", false, false},
        {"to without folder", false, false, {}, "new.bin", "this listener has no folder to save into", false, false},
    };
    for (const auto& c : cases) {
        HelloBody body;
        body.want = c.want;
        body.to = c.to;
        auto answerer = answer_listener_request(c.discard, c.folder ? std::optional<fs::path>(srv) : std::nullopt);
        HelloAnswer a = answerer(body);
        EXPECT_EQ(a.error, c.error) << c.name;
        EXPECT_EQ(a.pull, c.pull) << c.name;
        EXPECT_EQ(a.put, c.put) << c.name;
    }
}

// What a fetch from the listener is sent: each granted entry is opened and checked once, and the
// source reads through those handles, so a link swapped in before the open is refused and one
// swapped in after it leads nowhere.
TEST_F(ListenerFolder, GrantedSourceReadsTheEntriesItChecked) {
    std::ofstream(srv / "sub" / "b.txt") << "inside";
    // The file outside has the same name as the one inside, so a read that went through the
    // swapped link would find a file and return its text, not merely fail.
    std::ofstream(root / "outside" / "b.txt") << "secret";
    auto swap_sub_out = [&] {
        fs::rename(srv / "sub", srv / "sub_old");
        fs::create_directory_symlink("../outside", srv / "sub");
    };
    // The link has to go before the rename, because a folder cannot be renamed onto a link.
    // Removing it leaves the folder it points to alone.
    auto swap_back = [&] {
        fs::remove(srv / "sub");
        fs::rename(srv / "sub_old", srv / "sub");
    };
    // Reads the whole source in one call, in the order start, reader, read, finish. The buffer
    // takes its length from size() after start, and a source of unknown size would give an empty
    // string, which fails the search for the inside text.
    auto payload = [](Source& src) {
        EXPECT_TRUE(src.start(1024));
        auto reader = src.reader();
        EXPECT_TRUE(reader);
        std::vector<std::uint8_t> all(src.size().value_or(0));
        auto r = (*reader)->read_at(0, all);
        EXPECT_TRUE(r) << (r ? "" : r.error().chain_text());
        (void)src.finish();
        return std::string(all.begin(), all.end());
    };
    // Runs once for a single file and once for its folder. The checks search for the text instead
    // of comparing the whole payload, so they hold whatever else a folder's stream carries.
    for (std::string want : {"sub/b.txt", "sub"}) {
        SCOPED_TRACE(want);
        auto granted = list_listener_folder(srv, {want});
        ASSERT_TRUE(granted) << granted.error();
        auto src = open_granted_source(srv, *granted, {want}, false, stderr_notices());
        ASSERT_TRUE(src) << src.error().chain_text();
        // The swap comes after the open and before the first read, so only a source that still
        // reads through its open handles returns the inside text.
        swap_sub_out();
        std::string sent = payload(**src);
        EXPECT_NE(sent.find("inside"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("secret"), std::string::npos) << sent;
        swap_back();
    }

    // The folder is swapped for a link out of the listener's folder after the grant.
    auto granted = list_listener_folder(srv, {"sub/b.txt"});
    ASSERT_TRUE(granted);
    // Here the swap falls between grant and open, so the granted path now leads out through a link
    // and the open itself must refuse it.
    swap_sub_out();
    auto swapped = open_granted_source(srv, *granted, {"sub/b.txt"}, false, stderr_notices());
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().chain_text(), "sub/b.txt is outside the folder this listener serves");
    swap_back();

    // A link put in place of the file itself is not followed.
    fs::create_symlink("../outside/secret.txt", srv / "a2.txt");
    // The granted list is written by hand with the link's own path, because list_listener_folder
    // would resolve the link and refuse it before the open was reached.
    EXPECT_FALSE(open_granted_source(srv, {srv / "a2.txt"}, {"a2.txt"}, false, stderr_notices()));
}

// The path comes first and the folder second. A plain comparison of leading characters would put
// /data2 within /data, and the root folder must contain every absolute path although it already
// ends in a slash.
TEST(PathWithin, ComparesComponents) {
    EXPECT_TRUE(path_within("/data", "/data"));
    EXPECT_TRUE(path_within("/data/x/y", "/data"));
    EXPECT_FALSE(path_within("/data2", "/data"));
    EXPECT_FALSE(path_within("/data2/x", "/data"));
    EXPECT_FALSE(path_within("/", "/data"));
    EXPECT_TRUE(path_within("/anything", "/"));
}

}  // namespace
}  // namespace ostrand
