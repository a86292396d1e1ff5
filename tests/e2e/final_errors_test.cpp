// Failures that no new try can mend end the copy after its first try, with default retries, where a
// try again would wait 1, 2, 4 ... s: a destination here that cannot take the file, a source that
// reads short though it did not change, a folder copied onto a file (before any byte moves), an
// unreadable file in a folder (named, nothing left behind).

#include <gtest/gtest.h>

#include <chrono>
#include <sys/mount.h>

#include "e2e/lab_proc.hpp"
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
        {"a file named as a folder", root / "out" / "a-file" / "x", "Not a directory"},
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

}  // namespace
