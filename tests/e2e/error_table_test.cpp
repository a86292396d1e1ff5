// One table of the failures no new try can mend, each run over SSH and to a listener, in the
// direction it applies to: the copy ends at its first try with a non-zero exit, and its one error
// line names the file, and the host when the far side failed. The far side is a folder of the
// test's own on each road, made alike; a full far disk is a 1 MiB tmpfs inside it.

#include <chrono>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e/lab_ssh_suite.hpp"
#include "support/mounted.hpp"

namespace {

using namespace lab;

// A copy that fails for good ends well within this; past it the copy counts as retrying.
constexpr auto kCopyLimit = std::chrono::seconds(60);

// The folders of a far side, made before anything is bound or mounted in them.
struct FarTree {
    explicit FarTree(const fs::path& far) {
        for (const char* sub : {"d", "e", "big"}) fs::create_directories(far / sub);
    }
};

// What each far folder holds: an unreadable file alone and in a folder, a FIFO, a folder where a
// file goes, a file where a folder goes, and a small disk. Binding and mounting need root: their
// rows skip without.
struct FarFolder : FarTree {
    explicit FarFolder(const fs::path& far)
        : FarTree(far),
          unreadable("/sys/bus/pci/rescan", far / "u.bin"),
          in_folder("/sys/bus/pci/rescan", far / "d" / "b.bin"),
          small(far / "small") {
        write_random(far / "d" / "a.bin", 100'000, 1);
        write_random(far / "e" / "sub", 10, 2);
        write_random(far / "small.txt", 1000, 3);
        EXPECT_EQ(::mkfifo((far / "fifo").c_str(), 0644), 0);
    }
    ostrand::testing::BoundFile unreadable, in_folder;
    ostrand::testing::Mounted small;
};

class ErrorTable : public LabSshSuite<ErrorTable> {
protected:
    ErrorTable() : LabSshSuite(kCopyLimit) {}

    void SetUp() override {
        LabSshSuite::SetUp();
        if (IsSkipped()) return;
        here_ = work_ / "here";
        fs::create_directories(here_ / "e" / "sub");
        write_random(here_ / "e" / "f1", 1'000'000, 4);
        write_random(here_ / "e" / "sub" / "g", 1000, 5);
        write_random(here_ / "big", 4'000'000, 6);
        write_random(here_ / "file.txt", 1000, 7);
        fs::create_directories(here_ / "fill");
        write_random(here_ / "fill" / "a.bin", 800'000, 8);
        write_random(here_ / "fill" / "b.bin", 800'000, 9);
        fs::create_directories(here_ / "dir");
        write_random(here_ / "dir" / "a", 1000, 10);
        fs::create_directory_symlink("dir", here_ / "ldir");
    }


    fs::path here_;
};


enum class Needs { nothing, bound, mounted };

struct Row {
    std::string what;
    bool upload;
    std::string source;  // below here (an upload) or the far folder (a download); absolute as it is
    std::string dest;    // below the far folder (an upload) or here (a download)
    std::string says;    // a piece of the message, naming the file
    bool far;            // the far side fails, so its host is named
    Needs needs = Needs::nothing;
    bool ssh_only = false;  // a path no listener serves
};

TEST_F(ErrorTable, EveryFailureNoTryCanMendEndsAtOnceNamingTheFileAndTheHost) {
    const fs::path far_ssh = work_ / "far-ssh", far_lab = work_ / "far-lab";
    FarFolder ssh_side(far_ssh), lab_side(far_lab);
    const bool bound = ssh_side.unreadable.ok_ && ssh_side.in_folder.ok_ && lab_side.unreadable.ok_ &&
                       lab_side.in_folder.ok_;
    const bool mounted = ssh_side.small.ok_ && lab_side.small.ok_;
    Listener l(key_, {"--dir", far_lab.string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const std::vector<Row> rows = {
        {"an unreadable far file", false, "u.bin", "", "u.bin: Permission denied", true, Needs::bound},
        {"a far folder holding an unreadable file", false, "d", "", "b.bin: Permission denied", true, Needs::bound},
        {"a far FIFO", false, "fifo", "", "fifo is not a", true},
        {"a far /dev/zero", false, "/dev/zero", "", "/dev/zero is not a regular file", true, Needs::nothing, true},
        {"a local link to a folder", true, "ldir", "", "ldir is a symlink; copy the target by name", false},
        {"a folder whose sub is a far file", true, "e", "", "sub is not a directory; a folder cannot be copied onto a file",
         true},
        {"a file onto a far folder of the same name", true, "big", "", "big is a directory; a file cannot be copied onto a folder",
         true},
        {"a missing far destination folder", true, "file.txt", "nowhere/file.txt", "nowhere", true},
        {"a download into a missing folder here", false, "small.txt", "L/o/", "L/o does not exist", false},
        {"a file onto a far disk that fills", true, "big", "small/", "No space left on device", true, Needs::mounted},
        {"a folder onto a far disk that fills", true, "fill", "small/", "No space left on device", true, Needs::mounted},
    };
    std::size_t skipped = 0;
    for (const Row& row : rows) {
        if ((row.needs == Needs::bound && !bound) || (row.needs == Needs::mounted && !mounted)) {
            ++skipped;
            continue;
        }
        for (const bool listener : {false, true}) {
            if (listener && row.ssh_only) continue;
            const std::string road = listener ? "to a listener" : "over SSH";
            SCOPED_TRACE(row.what + ", " + road);
            const fs::path far = listener ? far_lab : far_ssh;
            const fs::path got = work_ / (listener ? "got-lab" : "got-ssh");
            fs::create_directories(got);
            std::string source, dest;
            if (row.upload) {
                source = (here_ / row.source).string();
                dest = listener ? l.url(row.dest) : remote(far.string() + "/" + row.dest);
            } else {
                const bool absolute = row.source.starts_with("/");
                source = listener ? l.url(row.source) : remote(absolute ? fs::path(row.source) : far / row.source);
                dest = row.dest.empty() ? got.string() + "/" : (got / row.dest).string();
            }
            const Ran r = listener ? to_listener({source, dest}) : over_ssh({source, dest});
            const std::string line = error_line(r.err);
            EXPECT_EQ(r.rc, 1) << r.err;
            EXPECT_NE(line.find(row.says), std::string::npos) << r.err;
            if (row.far) {
                const std::string host = listener ? "127.0.0.1" : sshd_->destination();
                EXPECT_NE(line.find(host + ": "), std::string::npos) << r.err;
            }
            EXPECT_EQ(r.err.find("try 1 stopped"), std::string::npos) << "tried again\n" << r.err;
        }
    }
    if (skipped != 0) GTEST_SKIP() << skipped << " rows need root to bind a file of /sys or mount a small disk";
}

}  // namespace
