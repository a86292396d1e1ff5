// Several sources to and from a lab listener: each lands in the folder named under its own name,
// over UDP lanes and TCP streams; a destination that is a file or is not there is refused before
// anything moves.

#include <set>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "proto/own_names.hpp"
#include "support/test_bytes.hpp"

namespace {

using namespace lab;
using ostrand::testing::slurp;

// Takes only the direct entries of `folder`, hidden ones included, and holds them sorted, so two
// listings compare equal whatever order the directory was read in. Contents are not looked at.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Lays out one set of sources for both tests: two plain files and a folder with a nested one. Each
// file has its own size and seed, so one file landing under another's name shows up as a
// difference in content.
class LabSeveral : public LabDir {
protected:
    void SetUp() override {
        // Must come first, since the paths below are built on the base fixture's `root`.
        LabDir::SetUp();
        fs::create_directories(root / "src" / "dir" / "inner");
        write_random(root / "src" / "a.bin", 200'000, 1);
        write_random(root / "src" / "b.bin", 1'000, 2);
        write_random(root / "src" / "dir" / "c.bin", 3'000, 3);
        write_random(root / "src" / "dir" / "inner" / "d.bin", 7, 4);
    }
    std::string src(const char* name) const { return (root / "src" / name).string(); }
    // The set's files landed in `folder` under their own names, beside what was there.
    void landed_in(const fs::path& folder) const {
        // The `dir/` prefix is part of the check: a folder given as a source must arrive as a
        // folder of that name, not have its contents spread into the destination.
        for (const char* rel : {"a.bin", "b.bin", "dir/c.bin", "dir/inner/d.bin"})
            EXPECT_EQ(slurp(folder / rel), slurp(root / "src" / rel)) << folder / rel;
        EXPECT_FALSE(fs::exists(folder / "files")) << "no folder made for the set";
        // Looks at the top level of the destination only, not inside `dir`.
        for (const auto& e : fs::directory_iterator(folder))
            EXPECT_FALSE(ostrand::is_own_name(e.path().filename().string())) << e.path() << " left behind";
        // The caller must have written this file before the copy; it shows that the destination
        // was added to, not replaced.
        EXPECT_EQ(slurp(folder / "keep.txt"), "mine\n");
    }
};

// The cases build on each other: the last one fetches what the first put into the listener's
// folder, so their order must stay.
TEST_F(LabSeveral, SeveralSourcesLandInTheFolderNamedBothWays) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    fs::create_directories(root / "in" / "sub");
    std::ofstream(root / "in" / "keep.txt") << "mine\n";
    std::ofstream(root / "in" / "sub" / "keep.txt") << "mine\n";
    fs::create_directories(root / "out");
    std::ofstream(root / "out" / "keep.txt") << "mine\n";
    const std::vector<std::string> set{src("a.bin"), src("b.bin"), src("dir")};
    struct Case {
        std::string name;
        std::vector<std::string> args;
        // Also picks the direction: `root / "out"` means a download, and such a case leaves `args`
        // empty because its command line is built in the loop.
        fs::path landed;
    } cases[] = {
        {"up into the listener's folder", {l.url()}, root / "in"},
        {"up into a folder below it", {l.url("sub/")}, root / "in" / "sub"},
        {"up over TCP streams", {l.url(), "--transport", "tcp"}, root / "in"},
        {"down", {}, root / "out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"cp", "--key-file", key.string(), "--no-retry"};
        if (c.landed == root / "out") {
            // What went up comes back down, named on the listener, into a folder here.
            for (const char* n : {"a.bin", "b.bin", "dir"}) args.push_back(l.url(n));
            args.push_back((root / "out").string());
        } else {
            // Sources go first, then the case's own arguments, which begin with the destination
            // URL, as in `a.bin b.bin dir <url> --transport tcp`.
            args.insert(args.end(), set.begin(), set.end());
            args.insert(args.end(), c.args.begin(), c.args.end());
        }
        Ran r = run(args, state_env());
        // Ends the whole test on a failed copy, as later cases need the files of earlier ones.
        ASSERT_EQ(r.rc, 0) << r.err;
        landed_in(c.landed);
    }
}

TEST_F(LabSeveral, SeveralSourcesOntoAFileOrNowhereAreRefusedWithNothingMoved) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    std::ofstream(root / "in" / "file.bin") << "keep me\n";
    // Gives the download cases a source that exists, so that only their destination can be the
    // reason for the refusal.
    std::ofstream(root / "in" / "a.bin") << "an a.bin of the listener\n";
    std::ofstream(root / "out" / "file.bin") << "keep me\n";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string refused;
    } cases[] = {
        {"up onto a file", {src("a.bin"), src("b.bin"), l.url("file.bin")},
         "file.bin is not a folder: several sources go into a folder"},
        {"up onto nothing", {src("a.bin"), src("dir"), l.url("missing")},
         "missing does not exist: several sources go into a folder"},
        // The listener's own check of a name that ends in a separator comes first.
        {"up onto nothing named as a folder", {src("a.bin"), src("dir"), l.url("missing/")},
         "the listener has no folder missing/"},
        {"down onto a file", {l.url("a.bin"), l.url("file.bin"), (root / "out" / "file.bin").string()},
         (root / "out" / "file.bin").string() + " is not a folder: several sources go into a folder"},
        {"down onto nothing", {l.url("a.bin"), l.url("file.bin"), (root / "out" / "missing").string()},
         (root / "out" / "missing").string() + " does not exist: several sources go into a folder"},
    };
    // Taken once, before the first case, so anything a case leaves behind, such as an entry called
    // `missing` or a partly written file, fails that case's comparison.
    const auto in_before = names_in(root / "in"), out_before = names_in(root / "out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without `--no-retry` the client is free to try again, which gives the check for "try 1
        // stopped" below its meaning: the refusal must be final.
        std::vector<std::string> args{"cp", "--key-file", key.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran r = run(args, state_env());
        EXPECT_EQ(r.rc, 1) << r.err;
        EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("try 1 stopped"), std::string::npos) << r.err;
        EXPECT_EQ(names_in(root / "in"), in_before);
        EXPECT_EQ(names_in(root / "out"), out_before);
        // The listings hold names only, so an overwritten `file.bin` would show up only here.
        EXPECT_EQ(slurp(root / "in" / "file.bin"), "keep me\n");
        EXPECT_EQ(slurp(root / "out" / "file.bin"), "keep me\n");
    }
}

}  // namespace
