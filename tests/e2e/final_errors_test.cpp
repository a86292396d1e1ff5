// Failures that no new try can mend end the copy after its first try, with default retries, where a
// try again would wait 1, 2, 4 ... s: a destination here that cannot take the file, a source that
// reads short though it did not change, a folder copied onto a file (before any byte moves), an
// unreadable file in a folder (named, nothing left behind); and over SSH and to a listener, what
// the far side cannot send or write into, found before its lanes open or any byte moves.

#include <algorithm>
#include <chrono>

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "e2e/sshd_fixture.hpp"
#include "support/mounted.hpp"

namespace {

using namespace lab;
using Clock = std::chrono::steady_clock;

class FinalErrors : public LabDir {
protected:
    // A copy with the listener and default retries; a run still going after a minute is cut off.
    Ran cp(std::vector<std::string> args) {
        args.insert(args.begin(), {"cp", "--key-file", key.string()});
        const auto t0 = Clock::now();
        Ran r = run(args, state_env(), std::chrono::seconds(60));
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        return r;
    }
    double seconds = 0;
};

void expect_final(const Ran& r, double seconds, const std::string& reason, const std::string& what) {
    EXPECT_EQ(r.rc, 1) << what << "\n" << r.err;
    EXPECT_NE(r.err.find("ostrand: error: "), std::string::npos) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(r.err.find("try 1 stopped"), std::string::npos) << what << " was tried again\n" << r.err;
    EXPECT_LT(seconds, 20.0) << what;
}

TEST_F(FinalErrors, DestinationsHereThatCannotTakeTheFileEndTheDownloadAtOnce) {
    write_random(root / "in" / "small.bin", 1000, 1);
    write_random(root / "out" / "a-file", 10, 2);
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    struct Case {
        std::string what;
        fs::path dest;
        std::string reason;
    };
    std::vector<Case> cases{
        {"a file named as a folder", root / "out" / "a-file" / "x", (root / "out" / "a-file").string() + " is not a directory"},
        {"a name too long", root / "out" / std::string(300, 'n'), "File name too long"},
    };
    // A folder even root cannot write in.
    ostrand::testing::Mounted ro(root / "ro", MS_RDONLY);
    if (ro.ok_) cases.push_back({"a read-only folder", ro.at_ / "", "Read-only file system"});
    for (const auto& c : cases) {
        Ran r = cp({l.url("small.bin"), c.dest.string()});
        expect_final(r, seconds, c.reason, c.what);
    }
    if (!ro.ok_) GTEST_SKIP() << "the read-only folder needs a mount, and that needs root";
}

// A file of /sys says it holds a page and gives a line: unchanged, it reads short on every try.
TEST_F(FinalErrors, ASourceThatReadsShortThoughUnchangedEndsAtOnce) {
    fs::path source;
    for (const char* p : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state", "/sys/kernel/profiling"}) {
        std::error_code ec;
        if (fs::is_regular_file(p, ec) && fs::file_size(p, ec) == 4096) {
            source = p;
            break;
        }
    }
    if (source.empty()) GTEST_SKIP() << "no file of /sys to read";
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    Ran r = cp({source.string(), l.url("got")});
    expect_final(r, seconds, "cannot read " + source.string() + ": read failed at byte 0: short read", "a short source");
}

// The receiver looks at the destination when the folder is offered: a file there refuses it on
// uploads and downloads alike, and the folder's bytes never travel.
TEST_F(FinalErrors, AFolderOntoAFileIsRefusedBeforeAnyByteMoves) {
    for (const fs::path& side : {root / "in", root / "out"}) {
        fs::create_directories(side / "fd");
        write_random(side / "fd" / "a.bin", 2'000'000, 3);
        write_random(side / "fd2", 10, 4);
    }
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    struct Case {
        std::string what;
        std::vector<std::string> args;
    } cases[] = {
        {"an upload", {(root / "out" / "fd").string(), l.url("fd2")}},
        {"a download", {l.url("fd"), (root / "out" / "fd2").string()}},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.end(), {"--json", (root / "report.json").string()});
        Ran r = cp(args);
        expect_final(r, seconds, "fd2 is not a directory", c.what);
        std::ifstream in(root / "report.json");
        std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(json.find("\"bytes\": 0,"), std::string::npos) << c.what << "\n" << json;
    }
    EXPECT_EQ(fs::file_size(root / "in" / "fd2"), 10u);
    EXPECT_EQ(fs::file_size(root / "out" / "fd2"), 10u);
}

// Even root cannot open a write-only file of /sys for reading.
TEST_F(FinalErrors, AnUnreadableFileInAFolderIsNamedAndNothingIsLeftBehind) {
    fs::create_directories(root / "tree");
    write_random(root / "tree" / "a.bin", 3'000'000, 5);
    ostrand::testing::BoundFile unreadable("/sys/bus/pci/rescan", root / "tree" / "b.bin");
    if (!unreadable.ok_) GTEST_SKIP() << "binding a file of /sys needs root and /sys/bus/pci/rescan";
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    Ran r = cp({(root / "tree").string(), l.url()});
    expect_final(r, seconds, "cannot read " + (root / "tree" / "b.bin").string() + ": Permission denied",
                 "an unreadable file");
    EXPECT_TRUE(fs::is_empty(root / "in")) << "the listener's folder holds what the copy left";
}

// A folder holding a file even root cannot read, bound from /sys; the test skips without root.
struct UnreadableTree {
    explicit UnreadableTree(const fs::path& d) : bound("/sys/bus/pci/rescan", (fs::create_directories(d), d / "b.bin")) {
        write_random(d / "a.bin", 100'000, 6);
    }
    ostrand::testing::BoundFile bound;
};

// The far side opens what it sends before its lanes open, and checks what it writes into at the
// offer: each failure reaches the client as the far side's error, names the file, and ends the
// copy at its first try (it once waited out 30 s of silence, ten times over).
class FinalErrorsOverSsh : public ostrand::testing::SshdSuite<FinalErrorsOverSsh> {
protected:
    Ran cp(const std::vector<std::string>& args, const std::string& remote_path = OSTRAND_BIN) {
        std::vector<std::string> argv = cp_argv(args, remote_path);
        argv.insert(argv.begin(), OSTRAND_BIN);
        const auto t0 = Clock::now();
        Ran r = run_argv(argv, {"XDG_STATE_HOME=" + (work_ / "state").string()}, std::chrono::seconds(60));
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        return r;
    }
    std::string json_report() const {
        std::ifstream in(work_ / "report.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    double seconds = 0;
};

TEST_F(FinalErrorsOverSsh, WhatTheFarSideCannotSendEndsTheDownloadAtOnceByItsName) {
    const fs::path far = work_ / "far";
    fs::create_directories(far);
    fs::create_directories(work_ / "got");
    ASSERT_EQ(::mkfifo((far / "fifo").c_str(), 0644), 0);
    UnreadableTree tree(far / "d");
    struct Case {
        std::string what;
        std::string source;
        std::string reason;
    };
    std::vector<Case> cases{
        {"a far FIFO", (far / "fifo").string(), (far / "fifo").string() + " is not a regular file"},
        {"a far /dev/zero", "/dev/zero", "/dev/zero is not a regular file"},
        {"a missing far file", (far / "missing").string(),
         "cannot read " + (far / "missing").string() + ": No such file or directory"},
    };
    if (tree.bound.ok_)
        cases.push_back({"a far folder holding an unreadable file", (far / "d").string(),
                         "cannot read " + (far / "d" / "b.bin").string() + ": Permission denied"});
    for (const auto& c : cases) {
        Ran r = cp({remote(c.source), (work_ / "got").string() + "/"});
        expect_final(r, seconds, c.reason, c.what);
        EXPECT_TRUE(fs::is_empty(work_ / "got")) << c.what;
    }
    if (!tree.bound.ok_) GTEST_SKIP() << "the unreadable file needs root and /sys/bus/pci/rescan";
}

TEST_F(FinalErrorsOverSsh, WhatTheFarSideCannotWriteIntoIsRefusedBeforeAnyByteMoves) {
    const fs::path far = work_ / "far";
    fs::create_directories(far / "big");
    fs::create_directories(work_ / "here");
    write_random(work_ / "here" / "big", 4'000'000, 7);
    write_random(work_ / "here" / "file.txt", 1000, 8);
    struct Case {
        std::string what;
        std::string source;
        std::string dest;
        std::string reason;
    } cases[] = {
        {"a file onto a far folder of the same name", (work_ / "here" / "big").string(), (far).string() + "/",
         "big is a directory; a file cannot be copied onto a folder"},
        {"a missing far destination folder", (work_ / "here" / "file.txt").string(),
         (far / "nowhere" / "file.txt").string(), "the folder " + (far / "nowhere").string() + " does not exist"},
    };
    for (const auto& c : cases) {
        Ran r = cp({"--json", (work_ / "report.json").string(), c.source, remote(c.dest)});
        expect_final(r, seconds, c.reason, c.what);
        EXPECT_NE(json_report().find("\"bytes\": 0,"), std::string::npos) << c.what << "\n" << json_report();
        // A failed run names what it was asked to copy all the same.
        EXPECT_NE(json_report().find(fmt::format("\"sources\": [\n    \"{}\"\n  ],\n  \"destination\": \"{}\",",
                                                 c.source, remote(c.dest))),
                  std::string::npos)
            << c.what << "\n" << json_report();
    }
    // Nothing is left behind: no part file, no record, no folder made.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(far)) left.push_back(e.path().lexically_relative(far).string());
    EXPECT_EQ(left, std::vector<std::string>{"big"});
}

// The far side meets the folder's names with what it holds as soon as the index arrives: a folder
// whose d/sub is a file there is refused by that name, before d/f1 is written, leaving nothing.
TEST_F(FinalErrorsOverSsh, AFolderWhoseSubfolderIsAFarFileIsRefusedBeforeAnyFileIsPlaced) {
    const fs::path far = work_ / "far";
    fs::create_directories(far / "d");
    write_random(far / "d" / "sub", 10, 12);
    fs::create_directories(work_ / "here" / "d" / "sub");
    write_random(work_ / "here" / "d" / "f1", 1'000'000, 13);
    write_random(work_ / "here" / "d" / "sub" / "g", 1000, 14);
    Ran r = cp({(work_ / "here" / "d").string(), remote(far.string() + "/")});
    expect_final(r, seconds, "sub is not a directory; a folder cannot be copied onto a file",
                 "a folder onto a far file below the destination");
    EXPECT_FALSE(fs::exists(far / "d" / "f1"));
    EXPECT_EQ(fs::file_size(far / "d" / "sub"), 10u);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(far)) left.push_back(e.path().lexically_relative(far).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"d", "d/sub"})) << "no part folder, no record";
}

TEST_F(FinalErrorsOverSsh, ADownloadIntoAMissingFolderHereIsRefusedBeforeSshStarts) {
    write_random(work_ / "small", 1000, 9);
    const fs::path dest = work_ / "L" / "o";
    // A far side that cannot start: the copy never gets as far as asking for it.
    Ran r = cp({remote((work_ / "small").string()), dest.string() + "/"}, "/nonexistent/ostrand");
    expect_final(r, seconds, dest.string() + " does not exist", "a missing local folder");
    EXPECT_EQ(r.err.find("nonexistent"), std::string::npos) << r.err;
}

TEST_F(FinalErrorsOverSsh, ALocalLinkToAFolderAsTheSourceEndsAtOnce) {
    fs::create_directories(work_ / "S" / "dir");
    write_random(work_ / "S" / "dir" / "a", 1000, 10);
    fs::create_directory_symlink("dir", work_ / "S" / "ldir");
    fs::create_directories(work_ / "far");
    Ran r = cp({(work_ / "S" / "ldir").string(), remote((work_ / "far").string() + "/")});
    expect_final(r, seconds, (work_ / "S" / "ldir").string() + " is a symlink; copy the target by name", "a link");
    EXPECT_TRUE(fs::is_empty(work_ / "far"));
}

// The same far-side failures where a listener is the far side.
TEST_F(FinalErrors, AListenerThatCannotSendAFolderTellsTheClientAtOnce) {
    UnreadableTree tree(root / "in" / "d");
    if (!tree.bound.ok_) GTEST_SKIP() << "the unreadable file needs root and /sys/bus/pci/rescan";
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    Ran r = cp({l.url("d"), (root / "out").string() + "/"});
    expect_final(r, seconds, "b.bin: Permission denied", "a folder holding an unreadable file");
    EXPECT_TRUE(fs::is_empty(root / "out"));
}

TEST_F(FinalErrors, AFileOntoAListenersFolderOfTheSameNameIsRefusedBeforeAnyByteMoves) {
    fs::create_directories(root / "in" / "big");
    write_random(root / "out" / "big", 4'000'000, 11);
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    Ran r = cp({(root / "out" / "big").string(), l.url(), "--json", (root / "report.json").string()});
    expect_final(r, seconds, "big is a directory; a file cannot be copied onto a folder", "a file onto a folder");
    std::ifstream in(root / "report.json");
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(json.find("\"bytes\": 0,"), std::string::npos) << json;
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(root / "in"))
        left.push_back(e.path().lexically_relative(root / "in").string());
    EXPECT_EQ(left, std::vector<std::string>{"big"});
}

// A tiny file on loopback loses nothing: nothing was resent for loss, and the tail's deliberate
// further copies are counted apart (they once made every such copy report "resent 50.00%"). How
// many there are depends on when the acknowledgement comes, so only their key is looked for.
TEST_F(FinalErrors, ATinyCopyOnLoopbackReportsNothingResentAndItsTailCopiesApart) {
    write_random(root / "out" / "tiny", 100, 12);
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    Ran r = cp({(root / "out" / "tiny").string(), l.url(), "--json", (root / "report.json").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    std::ifstream in(root / "report.json");
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(json.find("\"packets_retransmitted\": 0,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"retransmit_ratio\": 0.0,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"packets_tail_copies\": "), std::string::npos) << json;
    EXPECT_NE(r.err.find(", resent 0.00%"), std::string::npos) << r.err;
}

}  // namespace
