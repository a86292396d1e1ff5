// A part left by an earlier copy of other bytes under the same name, size and time: a listener
// (UDP and TCP) and the far side of an SSH copy keep none of it, whether the whole file is checked
// or not, and the copy ends with the sender's bytes exactly. Kept bytes written over while the
// resume runs are caught by the check at the end, and the next try sends the file whole.

#include <csignal>
#include <fstream>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "sshd_fixture.hpp"
#include "support/test_bytes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrand::testing::random_bytes;
using ostrand::testing::slurp;

constexpr std::int64_t kStamp = 1'700'000'000;

void set_mtime(const fs::path& p, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

void write_private(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

// What a copy of `a` stopped midway leaves in `folder` for `name`: its first half in the part file
// and a record of it, for a file of a's size and the time kStamp.
void leave_stopped_copy(const fs::path& folder, const std::string& name, const std::string& a) {
    write_private(folder / ("." + name + ".ostrand-part"), a);
    write_private(folder / ("." + name + ".ostrand-part.resume"),
                  fmt::format(R"({{"v":1,"size":{},"mtime":{},"ranges":[[0,{}]]}})", a.size(), kStamp, a.size() / 2));
}

// A resume whose kept bytes are written over while it runs: kResumeSize bytes, kKeptBytes of them
// kept, the rest sent at a rate that leaves the test time to act.
constexpr std::size_t kResumeSize = 16'000'000, kKeptBytes = 10'000'000;
const std::string kResumeRate = "32m";

// Writes at `p` the source of such a resume, kResumeSize bytes from `seed`, private and of the time
// kStamp, and gives its bytes.
std::string write_resume_source(const fs::path& p, unsigned seed) {
    std::string want = random_bytes(kResumeSize, seed);
    write_private(p, want);
    set_mtime(p, kStamp);
    return want;
}

// The roads such a resume is tried on.
struct ResumeRoad {
    const char* name;
    bool upload;
    std::string transport;
};
const ResumeRoad kResumeRoads[] = {{"udp-up", true, "udp"}, {"tcp-up", true, "tcp"}, {"udp-down", false, "udp"}};

// Leaves in `folder` what a stopped copy of `want` leaves for `name`: its first kKeptBytes in the
// part file, and their record.
void leave_kept_part(const fs::path& folder, const std::string& name, const std::string& want) {
    write_private(folder / ("." + name + ".ostrand-part"), want.substr(0, kKeptBytes));
    write_private(folder / ("." + name + ".ostrand-part.resume"),
                  fmt::format(R"({{"v":1,"size":{},"mtime":{},"ranges":[[0,{}]]}})", want.size(), kStamp, kKeptBytes));
}

// What a part file holds so far of its random bytes.
std::uint64_t written(const fs::path& p) { return ostrand::testing::random_bytes_written(p); }

// Runs `argv`, a resume, and once `grows` holds `arriving` bytes (the rest is coming) holds the
// copy still and overwrites the first MiB of `kept`, a file of kept bytes. The copy must end well
// all the same, after a new try sent the file whole: the check at the end reads the kept bytes as
// they are then. Nothing is in place at `placed` before that.
void overwrite_kept_bytes_while_resuming(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                         const fs::path& grows, std::uint64_t arriving, const fs::path& kept,
                                         const fs::path& placed) {
    e2e::Proc cp(argv, env);
    ASSERT_TRUE(lab::wait_for([&] { return written(grows) >= arriving || cp.wait(0ms); }, 120s)) << cp.err();
    cp.signal(SIGSTOP);
    const bool too_late = fs::exists(placed);
    if (!too_late) {
        const std::string other = random_bytes(1 << 20, 77);
        const int fd = ::open(kept.c_str(), O_WRONLY);
        EXPECT_GE(fd, 0) << kept;
        EXPECT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
        ::close(fd);
    }
    cp.signal(SIGCONT);
    ASSERT_FALSE(too_late) << "the resume ended before its kept bytes could be written over:\n" << cp.err();
    const auto rc = cp.wait(180s);
    ASSERT_EQ(rc, std::optional<int>(0)) << cp.err();
    EXPECT_NE(cp.err().find("starting again"), std::string::npos) << cp.err();
    // Caught by the check at the end, not by the one of the kept bytes before the rest was sent.
    EXPECT_EQ(cp.err().find("are not this source's"), std::string::npos) << cp.err();
}

// The same for the part leave_kept_part left at `part`: the file placed at `dest` is `want`.
void overwrite_kept_part_while_resuming(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                        const fs::path& part, const fs::path& dest, const std::string& want) {
    overwrite_kept_bytes_while_resuming(argv, env, part, kKeptBytes + (1 << 20), part, dest);
    EXPECT_TRUE(slurp(dest) == want) << "the placed file differs from the source";
    EXPECT_FALSE(fs::exists(part));
}

class KeptPart : public lab::LabDir {};

TEST_F(KeptPart, KeptBytesWrittenOverWhileAResumeRunsAreSentAgainOnEveryListenerRoad) {
    const std::string want = write_resume_source(root / "big.bin", 61);
    for (const ResumeRoad& c : kResumeRoads) {
        SCOPED_TRACE(c.name);
        const fs::path served = root / (std::string("served-") + c.name), here = root / (std::string("here-") + c.name);
        fs::create_directories(served);
        fs::create_directories(here);
        if (!c.upload) {
            fs::copy_file(root / "big.bin", served / "big.bin");
            set_mtime(served / "big.bin", kStamp);
        }
        const fs::path into = c.upload ? served : here;
        leave_kept_part(into, "big.bin", want);
        lab::Listener l(key, {"--dir", served.string()});
        ASSERT_NE(l.port(), 0) << l.err();
        std::vector<std::string> argv{OSTRAND_BIN, "cp", "--key-file", key.string(), "--transport", c.transport,
                                      "--max-rate", kResumeRate};
        if (c.upload) argv.insert(argv.end(), {(root / "big.bin").string(), l.url()});
        else argv.insert(argv.end(), {l.url("big.bin"), here.string() + "/"});
        overwrite_kept_part_while_resuming(argv, state_env(), into / ".big.bin.ostrand-part", into / "big.bin", want);
    }
}

TEST_F(KeptPart, APartOfOtherBytesLeftOnAListenerIsSentAgainOnEveryRoadCheckedOrNot) {
    struct Case {
        std::string transport;
        bool verify;
    };
    const std::string a = random_bytes(8'000'000, 31), b = random_bytes(8'000'000, 32);
    write_private(root / "big.bin", b);
    set_mtime(root / "big.bin", kStamp);
    for (const Case& c : {Case{"udp", false}, Case{"tcp", false}, Case{"udp", true}, Case{"tcp", true}}) {
        const std::string name = c.transport + (c.verify ? "-checked" : "-unchecked");
        SCOPED_TRACE(name);
        const fs::path in = root / ("in-" + name);
        fs::create_directories(in);
        leave_stopped_copy(in, "big.bin", a);
        lab::Listener l(key, {"--dir", in.string()});
        ASSERT_NE(l.port(), 0) << l.err();
        std::vector<std::string> args{"cp", "--key-file", key.string(), "--transport", c.transport,
                                      (root / "big.bin").string(), l.url()};
        if (!c.verify) args.push_back("--no-verify");
        lab::Ran r = lab::run(args, state_env(), 180s);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(slurp(in / "big.bin") == b) << "the copy holds bytes that are not the sender's";
        EXPECT_FALSE(fs::exists(in / ".big.bin.ostrand-part"));
    }
}

// A folder's staged file written over while its resume runs: the folder's check at the end reads
// the kept bytes as they are then, and the next try sends the folder whole.
TEST_F(KeptPart, KeptBytesOfAFolderWrittenOverWhileItsResumeRunsAreSentAgain) {
    for (std::string transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        const std::string name = "wtree-" + transport;
        const fs::path tree = root / name, in = root / ("win-" + transport);
        fs::create_directories(tree);
        fs::create_directories(in);
        const std::string big = random_bytes(kResumeSize, 63), small = random_bytes(100'000, 64);
        write_private(tree / "big.bin", big);
        write_private(tree / "small.bin", small);
        lab::Listener l(key, {"--dir", in.string()});
        ASSERT_NE(l.port(), 0) << l.err();
        const fs::path staged = in / ("." + name + ".ostrand-part") / "big.bin";
        {
            lab::Child first({OSTRAND_BIN, "cp", "--key-file", key.string(), "--transport", transport, "--max-rate",
                              "40m", "--no-retry", tree.string(), l.url()},
                             state_env());
            ASSERT_TRUE(lab::wait_for([&] { return written(staged) >= kKeptBytes / 2; }, 60s));
            first.kill(SIGINT);
        }
        // Measured once the listener has ended that session and recorded what it holds.
        const std::string ended =
            transport == "udp" ? "from 127\\.0\\.0\\.1:[0-9]+: " : "from 127\\.0\\.0\\.1:[0-9]+ over TCP: ";
        ASSERT_TRUE(l.wait_lines_like(ended, 1, 60s)) << l.err();
        ASSERT_TRUE(fs::exists(in / ("." + name + ".ostrand-part.resume"))) << l.err();
        const std::uint64_t kept = written(staged);
        ASSERT_GE(kept, 2u << 20);
        overwrite_kept_bytes_while_resuming({OSTRAND_BIN, "cp", "--key-file", key.string(), "--transport", transport,
                                             "--max-rate", kResumeRate, tree.string(), l.url()},
                                            state_env(), staged, kept + (1 << 20), staged, in / name);
        EXPECT_TRUE(slurp(in / name / "big.bin") == big) << "big.bin holds bytes that are not the sender's";
        EXPECT_TRUE(slurp(in / name / "small.bin") == small);
    }
}

// A folder travels as one packed payload; the part folder a stopped copy left is checked the same
// way when the files it held have other bytes now, of the same sizes and times.
TEST_F(KeptPart, AStoppedFolderCopyWhoseFilesChangedKeepsNoneOfTheOldBytes) {
    for (std::string transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        const fs::path tree = root / ("tree-" + transport), in = root / ("in-" + transport);
        fs::create_directories(tree);
        fs::create_directories(in);
        const std::size_t size = 12'000'000;
        for (std::string f : {"one.bin", "two.bin"}) {
            write_private(tree / f, random_bytes(size, 40 + f.size()));
            set_mtime(tree / f, kStamp);
        }
        set_mtime(tree, kStamp);
        lab::Listener l(key, {"--dir", in.string()});
        ASSERT_NE(l.port(), 0) << l.err();
        const fs::path record = in / (".tree-" + transport + ".ostrand-part.resume");
        {
            lab::Child first({OSTRAND_BIN, "cp", "--key-file", key.string(), "--transport", transport, "--max-rate",
                              "40m", "--no-retry", tree.string(), l.url()},
                             state_env());
            ASSERT_TRUE(lab::wait_for([&] { return fs::exists(record); }, 60s));
            first.kill(SIGINT);
        }
        ASSERT_FALSE(fs::exists(in / tree.filename()));
        std::string one = random_bytes(size, 50), two = random_bytes(size, 51);
        write_private(tree / "one.bin", one);
        write_private(tree / "two.bin", two);
        for (std::string f : {"one.bin", "two.bin"}) set_mtime(tree / f, kStamp);
        set_mtime(tree, kStamp);
        lab::Ran r = lab::run({"cp", "--key-file", key.string(), "--transport", transport, "--no-verify",
                               tree.string(), l.url()},
                              state_env(), 180s);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(slurp(in / tree.filename() / "one.bin") == one) << "one.bin holds bytes that are not the sender's";
        EXPECT_TRUE(slurp(in / tree.filename() / "two.bin") == two) << "two.bin holds bytes that are not the sender's";
    }
}

class KeptPartSsh : public ostrand::testing::SshdSuite<KeptPartSsh> {};

TEST_F(KeptPartSsh, KeptBytesWrittenOverWhileAResumeRunsAreSentAgainBothWays) {
    const std::string want = write_resume_source(work_ / "big.bin", 62);
    for (const ResumeRoad& c : kResumeRoads) {
        SCOPED_TRACE(c.name);
        const fs::path into = work_ / (std::string("into-") + c.name);
        fs::create_directories(into);
        leave_kept_part(into, "big.bin", want);
        std::vector<std::string> args{"--transport", c.transport, "--max-rate", kResumeRate};
        if (c.upload) args.insert(args.end(), {(work_ / "big.bin").string(), remote(into) + "/"});
        else args.insert(args.end(), {remote(work_ / "big.bin"), into.string() + "/"});
        std::vector<std::string> argv = cp_argv(args);
        argv.insert(argv.begin(), OSTRAND_BIN);
        overwrite_kept_part_while_resuming(argv, {}, into / ".big.bin.ostrand-part", into / "big.bin", want);
    }
}

TEST_F(KeptPartSsh, APartOfOtherBytesOnTheFarSideIsSentAgainUnchecked) {
    const std::string a = random_bytes(8'000'000, 33), b = random_bytes(8'000'000, 34);
    for (std::string transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        const fs::path far = work_ / ("far-" + transport);
        fs::create_directories(far);
        write_private(work_ / "big.bin", b);
        set_mtime(work_ / "big.bin", kStamp);
        leave_stopped_copy(far, "big.bin", a);
        auto up = run_ostrand(
            cp_argv({"--transport", transport, "--no-verify", (work_ / "big.bin").string(), remote(far) + "/"}));
        ASSERT_EQ(up.status.code, 0) << up.err;
        EXPECT_TRUE(slurp(far / "big.bin") == b) << "the copy holds bytes that are not the sender's";
    }
}

// A part here of other bytes, found out by the far side that sends: the try it costs is named by
// the mismatch, as a listener's is, not by the far side's end; the next sends the file whole.
TEST_F(KeptPartSsh, APartOfOtherBytesHereIsNamedByTheMismatchOnEachTransport) {
    const std::string a = random_bytes(8'000'000, 35), b = random_bytes(8'000'000, 36);
    write_private(work_ / "src.bin", b);
    set_mtime(work_ / "src.bin", kStamp);
    for (std::string transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        const fs::path here = work_ / ("here-" + transport);
        fs::create_directories(here);
        leave_stopped_copy(here, "src.bin", a);
        auto down = run_ostrand(cp_argv({"--transport", transport, remote(work_ / "src.bin"), here.string() + "/"}));
        ASSERT_EQ(down.status.code, 0) << down.err;
        EXPECT_NE(down.err.find("are not this source's"), std::string::npos) << down.err;
        EXPECT_EQ(down.err.find("ssh ended with exit status"), std::string::npos) << down.err;
        EXPECT_TRUE(slurp(here / "src.bin") == b) << "the copy holds bytes that are not the sender's";
    }
}

}  // namespace
