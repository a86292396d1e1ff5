// cp over SSH against a private loopback sshd, with this build as the far side: uploads and
// downloads of files and folders, several remote sources, remote wildcards, and the refusals.

#include <csignal>
#include <sstream>

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "sshd_fixture.hpp"
#include "support/child_process.hpp"
#include "support/mounted.hpp"

namespace ostrand {
namespace {

using testing::Sshd;
using testing::count_of;
using testing::random_bytes;
using testing::random_bytes_written;
using testing::slurp;
using testing::write_text;
namespace fs = std::filesystem;

// Whatever `copy` said so far on its piped stderr, without waiting for an ssh child that may hold
// the pipe.
std::string said_so_far(Child& copy) {
    std::string text;
    ::fcntl(copy.err.get(), F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(copy.err.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// Whether a MiB of the file is on disk in `part` within 60 s: soon enough to stop its copy before a
// checkpoint would record it.
bool part_arrived(const fs::path& part) {
    bool arrived = false;
    for (int i = 0; i < 12000 && !arrived; ++i) {
        arrived = random_bytes_written(part) >= (1 << 20);
        if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return arrived;
}

class SshCopy : public testing::SshdSuite<SshCopy> {
protected:
    Captured cp(std::vector<std::string> args, const std::string& remote_path = OSTRAND_BIN) const {
        return run_ostrand(cp_argv(args, remote_path));
    }
    // A copy of `args` started, its stderr piped for said_so_far.
    Child start_cp(const std::vector<std::string>& args) const {
        Command cmd;
        cmd.program = OSTRAND_BIN;
        cmd.args = cp_argv(args);
        cmd.in = cmd.out = Stdio::Null;
        cmd.err = Stdio::Pipe;
        return spawn(cmd).value();
    }
};

TEST_F(SshCopy, FileUpAndBack) {
    std::string data = random_bytes(5'000'000, 1);
    write_text(work_ / "big.bin", data);
    fs::create_directories(work_ / "far");
    auto up = cp({(work_ / "big.bin").string(), remote(work_ / "far") + "/", "--no-retry"});
    ASSERT_EQ(up.status.code, 0) << up.err;
    EXPECT_NE(up.err.find(", BLAKE3 verified"), std::string::npos) << up.err;
    EXPECT_EQ(slurp(work_ / "far/big.bin"), data);

    fs::create_directories(work_ / "back");
    auto down = cp({remote(work_ / "far/big.bin"), (work_ / "back").string(), "--no-retry", "--json",
                    (work_ / "report.json").string()});
    ASSERT_EQ(down.status.code, 0) << down.err;
    EXPECT_EQ(slurp(work_ / "back/big.bin"), data);
    std::string report = slurp(work_ / "report.json");
    EXPECT_NE(report.find("\"download\""), std::string::npos) << report;
}

TEST_F(SshCopy, SeveralLanesBothWays) {
    std::string data = random_bytes(6'000'000, 31);
    write_text(work_ / "wide.bin", data);
    fs::create_directories(work_ / "far");
    auto up = cp({(work_ / "wide.bin").string(), remote(work_ / "far") + "/", "--lanes", "4", "--no-retry"});
    ASSERT_EQ(up.status.code, 0) << up.err;
    EXPECT_EQ(slurp(work_ / "far/wide.bin"), data);
    auto down = cp({remote(work_ / "far/wide.bin"), (work_ / "back.bin").string(), "--lanes", "3", "--no-retry"});
    ASSERT_EQ(down.status.code, 0) << down.err;
    EXPECT_EQ(slurp(work_ / "back.bin"), data);
}

TEST_F(SshCopy, FolderUpAndBack) {
    fs::create_directories(work_ / "photos/2024");
    std::string a = random_bytes(300'000, 2), b = random_bytes(1'234, 3);
    write_text(work_ / "photos/a.jpg", a);
    write_text(work_ / "photos/2024/b.jpg", b);
    fs::create_directories(work_ / "far");
    auto up = cp({(work_ / "photos").string(), remote(work_ / "far") + "/", "--no-retry"});
    ASSERT_EQ(up.status.code, 0) << up.err;
    EXPECT_EQ(slurp(work_ / "far/photos/a.jpg"), a);
    EXPECT_EQ(slurp(work_ / "far/photos/2024/b.jpg"), b);

    fs::create_directories(work_ / "back");
    auto down = cp({remote(work_ / "far/photos"), (work_ / "back").string() + "/", "--no-retry"});
    ASSERT_EQ(down.status.code, 0) << down.err;
    EXPECT_EQ(slurp(work_ / "back/photos/a.jpg"), a);
    EXPECT_EQ(slurp(work_ / "back/photos/2024/b.jpg"), b);
}

TEST_F(SshCopy, SeveralRemoteSourcesTravelInOneSession) {
    write_text(work_ / "one.txt", "first file\n");
    write_text(work_ / "two.txt", "second file\n");
    fs::create_directories(work_ / "back");
    auto r = cp({remote(work_ / "one.txt"), remote(work_ / "two.txt"), (work_ / "back").string() + "/", "--no-retry"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "BLAKE3 verified"), 1u) << r.err;
    // Several paths travel as one set, each placed in the folder under its own name.
    EXPECT_EQ(slurp(work_ / "back/one.txt"), "first file\n");
    EXPECT_EQ(slurp(work_ / "back/two.txt"), "second file\n");
}

// A far side that counts its starts in `count`, then is this build.
std::string counting_far_side(const fs::path& dir, const fs::path& count) {
    write_text(dir / "counting", "#!/bin/sh\necho start >> " + count.string() + "\nexec " OSTRAND_BIN " \"$@\"\n",
               fs::perms::owner_all);
    return (dir / "counting").string();
}

std::size_t starts_in(const fs::path& count) { return count_of(slurp(count), "start"); }

pid_t far_side_serving(const fs::path& folder);

TEST_F(SshCopy, RemoteWildcardMatchesTravelAsOneSetInOneSession) {
    fs::create_directories(work_ / "logs");
    for (int i = 1; i <= 3; ++i) write_text(work_ / "logs" / fmt::format("d{}.log", i), random_bytes(10'000 * i, i));
    write_text(work_ / "logs/skip.txt", "no");
    fs::create_directories(work_ / "back");
    const fs::path count = work_ / "starts";
    auto r = cp({remote(work_ / "logs/*.log"), (work_ / "back").string(), "--no-retry"}, counting_far_side(work_, count));
    ASSERT_EQ(r.status.code, 0) << r.err;
    std::string listed;
    for (int i = 1; i <= 3; ++i) listed += (work_ / "logs" / fmt::format("d{}.log", i)).string() + "\n";
    EXPECT_EQ(r.out, listed);
    EXPECT_EQ(count_of(r.err, "BLAKE3 verified"), 1u) << r.err;
    EXPECT_EQ(starts_in(count), 1u);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(slurp(work_ / "back" / fmt::format("d{}.log", i)), random_bytes(10'000 * i, i));
    EXPECT_FALSE(fs::exists(work_ / "back/skip.txt"));

    auto quiet = cp({remote(work_ / "logs/d1.*"), (work_ / "single.log").string(), "--no-retry", "-q"});
    ASSERT_EQ(quiet.status.code, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(slurp(work_ / "single.log"), random_bytes(10'000, 1));
}

// A hundred matches are one far side's start and one set: a copy that fails halfway places none of
// them, and the same command then resumes the set where it stopped.
TEST_F(SshCopy, AHundredFarMatchesAreOneSessionAndOneSet) {
    fs::create_directories(work_ / "many");
    const std::size_t each = 200'000;
    for (int i = 0; i < 100; ++i) write_text(work_ / "many" / fmt::format("f{:03}.dat", i), random_bytes(each, 100 + i));
    write_text(work_ / "many/other.txt", "not matched");
    const fs::path dl = work_ / "dl";
    fs::create_directories(dl);
    const fs::path count = work_ / "starts";
    const std::string far_side = counting_far_side(work_, count);
    const std::vector<std::string> args = {remote(work_ / "many/*.dat"), dl.string() + "/", "--no-retry"};

    // Halfway through, the far side is killed.
    Command cmd;
    cmd.program = OSTRAND_BIN;
    std::vector<std::string> slow = {"--max-rate", "40m"};
    slow.insert(slow.end(), args.begin(), args.end());
    cmd.args = cp_argv(slow, far_side);
    cmd.in = cmd.out = cmd.err = Stdio::Null;
    Child first = spawn(cmd).value();
    auto held = [&] {
        std::uintmax_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dl, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) n += static_cast<std::uintmax_t>(st.st_blocks) * 512;
        }
        return n;
    };
    bool halfway = false;
    for (int i = 0; i < 12000 && !(halfway = held() >= 4 * each * 10); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pid_t far = -1;
    for (int i = 0; halfway && i < 100 && (far = far_side_serving(work_ / "many")) <= 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (far <= 0) first.kill();
    ASSERT_GT(far, 0) << (halfway ? "no far side serves" : "nothing arrived");
    ASSERT_EQ(::kill(far, SIGKILL), 0);
    auto ended = first.wait_for(120'000).value();
    if (!ended) first.kill();
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->code, std::optional<int>(0));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(fs::exists(dl / fmt::format("f{:03}.dat", i))) << i;

    auto again = cp(args, far_side);
    ASSERT_EQ(again.status.code, 0) << again.err;
    EXPECT_NE(again.err.find(" resumed from an earlier copy)"), std::string::npos) << again.err;
    EXPECT_EQ(count_of(again.err, "BLAKE3 verified"), 1u) << again.err;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(slurp(dl / fmt::format("f{:03}.dat", i)), random_bytes(each, 100 + i)) << i;
    EXPECT_FALSE(fs::exists(dl / "other.txt"));
    EXPECT_EQ(starts_in(count), 2u) << "one far side for each copy";
}

// A far name with wildcard characters that is there as given is that file, not a pattern.
TEST_F(SshCopy, AFarNameWithWildcardCharactersIsFetchedAsItIs) {
    fs::create_directories(work_ / "far");
    write_text(work_ / "far/a[1].txt", "the bracketed one\n");
    write_text(work_ / "far/a1.txt", "the plain one\n");
    fs::create_directories(work_ / "back");
    auto r = cp({remote(work_ / "far/a[1].txt"), (work_ / "back").string(), "--no-retry"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, (work_ / "far/a[1].txt").string() + "\n");
    EXPECT_EQ(slurp(work_ / "back/a[1].txt"), "the bracketed one\n");
    EXPECT_FALSE(fs::exists(work_ / "back/a1.txt"));
}

TEST_F(SshCopy, FarSideThatFailsItsFirstStartIsRetried) {
    write_text(work_ / "src.bin", random_bytes(200'000, 9));
    fs::create_directories(work_ / "far");
    // Refuses the first start with a failure it marks as passing, then hands every later one to this build.
    write_text(work_ / "flaky",
               "#!/bin/sh\nif [ ! -e " + (work_ / "failed-once").string() + " ]; then\n  touch " +
                   (work_ / "failed-once").string() +
                   "\n  IFS= read -r secret\n"
                   "  echo '{\"port\":null,\"tcp_port\":null,\"conn_ids\":[],\"version\":\"2.16.0\","
                   "\"error\":\"the disk is warming up\",\"why\":{\"retry\":\"again\"},\"paths\":[]}'\n  exit 1\nfi\nexec "
                   OSTRAND_BIN " \"$@\"\n",
               fs::perms::owner_all);
    auto r = cp({(work_ / "src.bin").string(), remote(work_ / "far") + "/", "--retry-max", "3", "--json",
                 (work_ / "report.json").string()},
                (work_ / "flaky").string());
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_NE(r.err.find("the disk is warming up"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(work_ / "far/src.bin"), random_bytes(200'000, 9));
    EXPECT_NE(slurp(work_ / "report.json").find("\"attempts\""), std::string::npos);
}

TEST_F(SshCopy, KilledUploadResumesWithTheRest) {
    const std::size_t size = 40'000'000;
    std::string data = random_bytes(size, 21);
    write_text(work_ / "big.bin", data);
    fs::create_directories(work_ / "far");
    const fs::path record = work_ / "far/.big.bin.ostrand-part.resume";
    {
        Child first = start_cp({"--max-rate", "40m", "--no-retry", (work_ / "big.bin").string(), remote(work_ / "far") + "/"});
        std::optional<ExitStatus> ended;
        for (int i = 0; i < 3000 && !fs::exists(record) && !ended; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ended = first.try_wait().value_or(std::nullopt);
        }
        if (!fs::exists(record)) {
            const std::string said = said_so_far(first);
            first.kill();
            FAIL() << "no resume record; the first copy " << (ended ? "ended with " + exit_code_text(*ended) : "still ran")
                   << ":\n" << said;
        }
        first.kill();
    }
    ASSERT_FALSE(fs::exists(work_ / "far/big.bin"));
    auto again = cp({(work_ / "big.bin").string(), remote(work_ / "far") + "/", "--json", (work_ / "again.json").string()});
    ASSERT_EQ(again.status.code, 0) << again.err;
    EXPECT_NE(again.err.find(" resumed from an earlier copy)"), std::string::npos) << again.err;
    EXPECT_EQ(slurp(work_ / "far/big.bin"), data);
}

// The far side (this build, started by the private sshd) serving a job whose path names `folder`:
// the job travels hex-encoded on its command line.
pid_t far_side_serving(const fs::path& folder) {
    std::string hex;
    for (unsigned char ch : folder.string()) hex += fmt::format("{:02x}", ch);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = slurp(e.path() / "cmdline");
        if (cmdline.find(std::string("\0serve\0", 7)) != std::string::npos && cmdline.find(hex) != std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// Ctrl-C in the middle of a copy, or a stop signal to the far side: the receiving side records
// what it holds before it ends (the far side also as soon as its client is gone), and the next try
// resumes from there and says so. A part file hard-linked to another file meanwhile is never
// written through: it is set aside and the file starts over.
TEST_F(SshCopy, StoppedCopyResumesWithTheRestBothWays) {
    const std::size_t size = 16'000'000;
    std::string data = random_bytes(size, 23);
    write_text(work_ / "big.bin", data);
    struct Case {
        const char* name;
        bool upload;
        bool link_part;
        bool stop_far = false;  // the far side is stopped (its machine going down, say), not the copy
        int ssh_first_ms = 0;   // Ctrl-C reaches the ssh this long before the copy, which may end on its own meanwhile
    };
    for (const Case& c : {Case{"upload", true, false}, Case{"download", false, false},
                          Case{"download, part then linked elsewhere", false, true},
                          Case{"upload, far side stopped", true, false, true},
                          Case{"download, its ssh stopped 5 ms before it", false, false, false, 5},
                          Case{"download, its ssh stopped 20 ms before it", false, false, false, 20}}) {
        SCOPED_TRACE(c.name);
        const fs::path into = work_ / fmt::format("into-{}{}{}-{}", c.upload ? "up" : "down", c.link_part ? "-linked" : "",
                                                  c.stop_far ? "-far" : "", c.ssh_first_ms);
        fs::create_directories(into);
        const fs::path part = into / ".big.bin.ostrand-part";
        const fs::path record = into / ".big.bin.ostrand-part.resume";
        std::vector<std::string> args = c.upload
                                            ? std::vector<std::string>{(work_ / "big.bin").string(), remote(into) + "/"}
                                            : std::vector<std::string>{remote(work_ / "big.bin"), into.string() + "/"};
        std::vector<std::string> slow = {"--max-rate", "40m", "--no-retry"};
        slow.insert(slow.end(), args.begin(), args.end());
        Child first = start_cp(slow);
        auto said = [&] { return said_so_far(first); };
        // Stopped as soon as some of the file is on disk, before a checkpoint would record it.
        const bool arrived = part_arrived(part);
        if (!arrived) first.kill();
        ASSERT_TRUE(arrived) << said();
        if (c.stop_far) {
            const pid_t far = far_side_serving(into);
            if (far <= 0) first.kill();
            ASSERT_GT(far, 0) << said();
            ASSERT_EQ(::kill(far, SIGTERM), 0);
        } else {
            // Ctrl-C reaches the whole foreground group: the copy and the ssh it started.
            std::istringstream children(slurp(fmt::format("/proc/{}/task/{}/children", first.pid(), first.pid())));
            for (pid_t child; children >> child;) ::kill(child, SIGINT);
            if (c.ssh_first_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c.ssh_first_ms));
            ASSERT_EQ(::kill(first.pid(), SIGINT), 0);
        }
        if (!c.stop_far) {
            auto ended = first.wait_for(120'000).value();
            if (!ended) first.kill();
            ASSERT_TRUE(ended) << said();
            // A copy whose ssh ended first may have ended on its own before its Ctrl-C.
            if (c.ssh_first_ms == 0) {
                const std::string told = said();
                EXPECT_EQ(ended->code, std::optional<int>(130)) << exit_code_text(*ended) << "\n" << told;
                // The user is told how to go on from the part left behind.
                EXPECT_NE(told.find("ostrand: stopped: run the same command again and the copy resumes from what is "
                                    "already there\n"),
                          std::string::npos)
                    << told;
            } else
                EXPECT_NE(ended->code, std::optional<int>(0)) << said();
        }
        // Well before a far side whose lanes went quiet would give up on its own.
        bool recorded = false;
        for (int i = 0; i < 3000 && !(recorded = fs::exists(record)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (c.stop_far) first.kill();  // the copy would only wait for a far side that is gone
        ASSERT_TRUE(recorded) << said();
        ASSERT_FALSE(fs::exists(into / "big.bin"));

        const fs::path outside = work_ / fmt::format("outside-{}", into.filename().string());
        const std::string kept = random_bytes(size, 99);
        if (c.link_part) {
            write_text(outside, kept);
            fs::remove(part);
            fs::create_hard_link(outside, part);
        }
        args.push_back("--no-retry");
        auto again = cp(args);
        ASSERT_EQ(again.status.code, 0) << again.err;
        EXPECT_EQ(again.err.find(" resumed from an earlier copy)") != std::string::npos, !c.link_part) << again.err;
        EXPECT_EQ(slurp(into / "big.bin"), data);
        if (c.link_part) {
            EXPECT_EQ(slurp(outside), kept);
            EXPECT_EQ(fs::hard_link_count(outside), 1u);
        }
    }
}

// The far side killed with -9 in the middle of a copy, on every road: the ssh child's end ends the
// try at once, as the far side's passing failure named after its host (not the lanes' silence 30 s
// later, nor a stream's close taken as final), and the next try resumes and finishes the copy.
TEST_F(SshCopy, AKilledFarSideEndsTheTryAtOnceAndTheRetryFinishes) {
    const std::size_t size = 16'000'000;
    const std::string data = random_bytes(size, 27);
    write_text(work_ / "big.bin", data);
    struct Case {
        bool upload;
        const char* transport;
    };
    for (const Case& c : {Case{true, "udp"}, Case{false, "udp"}, Case{true, "tcp"}, Case{false, "tcp"},
                          Case{false, "ssh"}}) {
        const std::string name = fmt::format("{}-{}", c.upload ? "up" : "down", c.transport);
        SCOPED_TRACE(name);
        const fs::path into = work_ / ("into-" + name);
        fs::create_directories(into);
        std::vector<std::string> args = {"--max-rate", "40m", "--retry-max", "3", "--transport", c.transport};
        if (c.upload) args.insert(args.end(), {(work_ / "big.bin").string(), remote(into) + "/"});
        else args.insert(args.end(), {remote(work_ / "big.bin"), into.string() + "/"});
        Child copy = start_cp(args);
        auto said = [&] { return said_so_far(copy); };
        const bool arrived = part_arrived(into / ".big.bin.ostrand-part");
        pid_t far = -1;
        for (int i = 0; arrived && i < 100 && (far = far_side_serving(c.upload ? into : work_ / "big.bin")) <= 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (far <= 0) copy.kill();
        ASSERT_GT(far, 0) << (arrived ? "no far side serves" : "nothing arrived") << "\n" << said();
        ASSERT_EQ(::kill(far, SIGKILL), 0);
        auto ended = copy.wait_for(120'000).value();
        if (!ended) copy.kill();
        const std::string err = said();
        ASSERT_TRUE(ended) << err;
        EXPECT_EQ(ended->code, std::optional<int>(0)) << err;
        EXPECT_NE(err.find("try 1 stopped (" + sshd_->destination() + ": the remote side ended during the copy (ssh "),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("no packets from"), std::string::npos) << err;
        // A download's receiver is this side, which records what it holds as the try ends.
        if (!c.upload) EXPECT_NE(err.find(" resumed from an earlier copy)"), std::string::npos) << err;
        EXPECT_EQ(slurp(into / "big.bin"), data);
    }
}

// Ctrl-C in the middle of a copy: the far side, its client gone, ends within moments and frees its
// port, so that the next try has the same one rather than "already serving another transfer".
TEST_F(SshCopy, AnInterruptedCopysFarSideEndsAndTheNextTryHasItsPort) {
    testing::ReservedPort reserved;
    if (reserved.port() == 0) GTEST_SKIP() << "no port to reserve";
    const std::string port = std::to_string(reserved.port());
    write_text(work_ / "big.bin", random_bytes(16'000'000, 25));
    for (bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        const fs::path into = work_ / (upload ? "into-up" : "into-down");
        fs::create_directories(into);
        const std::vector<std::string> args =
            upload ? std::vector<std::string>{"--port", port, (work_ / "big.bin").string(), remote(into) + "/"}
                   : std::vector<std::string>{"--port", port, remote(work_ / "big.bin"), into.string() + "/"};
        std::vector<std::string> slow = {"--max-rate", "40m", "--no-retry"};
        slow.insert(slow.end(), args.begin(), args.end());
        Command cmd;
        cmd.program = OSTRAND_BIN;
        cmd.args = cp_argv(slow);
        cmd.in = cmd.out = cmd.err = Stdio::Null;
        Child first = spawn(cmd).value();
        const bool arrived = part_arrived(into / ".big.bin.ostrand-part");
        if (!arrived) first.kill();
        ASSERT_TRUE(arrived);
        // A busy machine may be slow to show the far side's command line; it is looked for a while.
        pid_t far = -1;
        for (int i = 0; i < 100 && (far = far_side_serving(work_)) <= 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (far <= 0) {
            auto ended = first.try_wait().value_or(std::nullopt);
            first.kill();
            FAIL() << "no far side serves; the copy " << (ended ? "ended with " + exit_code_text(*ended) : "still ran");
        }
        // Ctrl-C reaches the whole foreground group: the copy and the ssh it started.
        std::istringstream children(slurp(fmt::format("/proc/{}/task/{}/children", first.pid(), first.pid())));
        for (pid_t child; children >> child;) ::kill(child, SIGINT);
        ASSERT_EQ(::kill(first.pid(), SIGINT), 0);
        auto ended = first.wait_for(60'000).value();
        if (!ended) first.kill();
        ASSERT_TRUE(ended);
        // Well before lanes that went quiet would give up (30 s).
        bool far_ended = false;
        for (int i = 0; i < 300 && !(far_ended = far_side_serving(work_) <= 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(far_ended) << "the far side still serves 15 s after its client went";

        auto again = cp(args);
        ASSERT_EQ(again.status.code, 0) << again.err;
        EXPECT_NE(again.err.find("this transfer opens UDP port " + port + " for itself."), std::string::npos)
            << again.err;
        EXPECT_EQ(again.err.find("already serving another transfer"), std::string::npos) << again.err;
    }
}

// A far side that goes on after it confirmed the copy (a flush of a large file to disk, a wrapper
// that has more to do) does not hold the copy: it ends a success with the file in place and the
// far side's earlier lines shown, while the far side still runs.
TEST_F(SshCopy, AConfirmedCopyEndsWhileItsFarSideGoesOn) {
    write_text(work_ / "f.bin", random_bytes(300'000, 41));
    const fs::path go_on = work_ / "far-may-end";
    const fs::path ended = work_ / "far-ended";
    write_text(work_ / "lingering",
               "#!/bin/sh\n" OSTRAND_BIN " \"$@\"\nst=$?\nwhile [ ! -e " + go_on.string() +
                   " ]; do sleep 0.05; done\necho 'far side after the copy' >&2\ntouch " + ended.string() +
                   "\nexit $st\n",
               fs::perms::owner_all);
    for (bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        fs::remove(go_on);
        fs::remove(ended);
        const fs::path into = work_ / (upload ? "into-up" : "into-down");
        fs::create_directories(into);
        const std::vector<std::string> args =
            upload ? std::vector<std::string>{(work_ / "f.bin").string(), remote(into) + "/", "--no-retry"}
                   : std::vector<std::string>{remote(work_ / "f.bin"), into.string() + "/", "--no-retry"};
        auto r = cp(args, (work_ / "lingering").string());
        const bool far_went_on = !fs::exists(ended);
        write_text(go_on, "");
        ASSERT_EQ(r.status.code, 0) << r.err;
        EXPECT_TRUE(far_went_on);
        EXPECT_EQ(slurp(into / "f.bin"), random_bytes(300'000, 41));
        EXPECT_NE(r.err.find(", BLAKE3 verified"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("UDP port "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("far side after the copy"), std::string::npos) << r.err;
        bool far_ended = false;
        for (int i = 0; i < 600 && !(far_ended = fs::exists(ended)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(far_ended);
    }
}

// Copies started side by side to a host with no shared connection yet race to open it: ssh's
// words about the one that lost ("ControlSocket ... already exists, disabling multiplexing") stay
// off the screen, at the log level that shows them.
TEST_F(SshCopy, ParallelFirstCopiesKeepSshsSharingChatterOffTheScreen) {
    write_text(work_ / "f.txt", "f");
    std::vector<std::string> base = {"cp", "-P", std::to_string(sshd_->port()), "-i",
                                     (sshd_->dir() / "user_key").string(), "--remote-path", OSTRAND_BIN,
                                     "--no-retry", "-o", "LogLevel=INFO"};
    for (const auto& o : sshd_->settings().ssh_option)
        if (!o.starts_with("LogLevel")) base.insert(base.end(), {"-o", o});
    std::vector<Child> copies;
    for (int i = 0; i < 4; ++i) {
        Command c;
        c.program = OSTRAND_BIN;
        c.args = base;
        c.args.insert(c.args.end(), {(work_ / "f.txt").string(), remote(work_ / fmt::format("far-{}.txt", i))});
        c.in = c.out = Stdio::Null;
        c.err = Stdio::Pipe;
        copies.push_back(spawn(c).value());
    }
    for (auto& c : copies) {
        std::string err;
        char buf[4096];
        for (ssize_t n; (n = ::read(c.err.get(), buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
        auto st = c.wait().value();
        EXPECT_EQ(st.code, std::optional<int>(0)) << err;
        EXPECT_EQ(err.find("ControlSocket"), std::string::npos) << err;
        EXPECT_EQ(err.find("multiplexing"), std::string::npos) << err;
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slurp(work_ / fmt::format("far-{}.txt", i)), "f");
}

TEST_F(SshCopy, Refusals) {
    fs::create_directories(work_ / "logs");
    write_text(work_ / "logs/a.log", "a");
    write_text(work_ / "logs/b.log", "b");
    // A far side of another version answering the glob job.
    write_text(work_ / "old-far-side",
               "#!/bin/sh\nIFS= read -r secret\n"
               "echo '{\"port\":null,\"tcp_port\":null,\"conn_ids\":[],\"version\":\"2.15.0\",\"error\":null,"
               "\"paths\":[\"/x\"]}'\n",
               fs::perms::owner_all);
    // Far sides answering a send job: another version, their own error, no port; each then waits
    // for its input to end, as serve does.
    auto far_side = [&](const std::string& name, const std::string& reply) {
        write_text(work_ / name, "#!/bin/sh\nIFS= read -r secret\necho '" + reply + "'\ncat >/dev/null\n", fs::perms::owner_all);
        return (work_ / name).string();
    };
    std::string other = far_side("other", R"({"port":47700,"tcp_port":null,"conn_ids":[1],"version":"3.0.0","error":null,"paths":[]})");
    std::string failing = far_side("failing", R"({"port":null,"tcp_port":null,"conn_ids":[],"version":"2.16.0","error":"no space left on device","paths":[]})");
    std::string portless = far_side("portless", R"({"port":null,"tcp_port":null,"conn_ids":[],"version":"2.16.0","error":null,"paths":[]})");
    struct Case {
        std::vector<std::string> args;
        std::string remote_path;
        std::string error;
    };
    std::string dest = sshd_->destination();
    std::string up_src = (work_ / "logs/a.log").string(), up_dest = remote(work_ / "far") + "/";
    std::vector<Case> cases{
        {{dest + ":/a", "someone-else@127.0.0.1:/b", (work_ / "x").string()}, OSTRAND_BIN,
         "all remote sources must be on the same host"},
        {{remote(work_ / "logs/*.log"), (work_ / "not-a-folder").string()}, OSTRAND_BIN,
         (work_ / "not-a-folder").string() + " does not exist: several sources go into a folder"},
        {{remote(work_ / "logs/*.zip"), (work_ / "x").string()}, OSTRAND_BIN, dest + ": no files matched"},
        {{remote(work_ / "logs/*.log"), (work_ / "x").string()}, (work_ / "old-far-side").string(),
         "ostrand 2.15.0 on " + dest + " does not match ostrand 2.16.0 here; install the same version on both sides"},
        {{up_src, up_dest}, other,
         "ostrand 3.0.0 on " + dest + " does not match ostrand 2.16.0 here; install the same version on both sides"},
        {{up_src, up_dest}, failing, dest + ": no space left on device"},
        {{up_src, up_dest}, portless, "remote side gave no port"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.push_back("--no-retry");
        auto r = cp(args, c.remote_path);
        EXPECT_EQ(r.status.code, 1) << c.error << "\n" << r.err;
        EXPECT_NE(r.err.find("ostrand: error: " + c.error), std::string::npos) << r.err;
    }
}

// Sets or clears the immutable flag of a folder: creating a file inside then fails with EPERM,
// for root too. False when this file system has no such flag.
bool set_immutable(const fs::path& p, bool on) {
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// An immutable folder for the object's life.
struct Immutable {
    explicit Immutable(const fs::path& p) : path(p) {
        fs::create_directories(p);
        ok = set_immutable(p, true);
    }
    ~Immutable() {
        if (ok) set_immutable(path, false);
    }
    fs::path path;
    bool ok = false;
};

// Each mistake answers the same on every try: the copy ends after its first, with the reason, where
// three tries would take seconds and say "gave up".
void expect_ended_at_once(const Captured& r, const std::string& reason, const std::string& what) {
    EXPECT_EQ(r.status.code, 1) << what << "\n" << r.err;
    EXPECT_NE(r.err.find("ostrand: error: " + reason), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(r.err.find("try 1 stopped"), std::string::npos) << what << " was tried again\n" << r.err;
    EXPECT_EQ(r.err.find("gave up"), std::string::npos) << what << "\n" << r.err;
}

TEST_F(SshCopy, MistakesNoTryCanMendEndAtOnce) {
    write_text(work_ / "f.txt", "f");
    write_text(work_ / "not-a-program", "#!/bin/sh\n");  // not executable
    write_text(work_ / "only-words", "#!/bin/sh\necho 'Welcome to far'\n", fs::perms::owner_all);
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string remote_path;
        std::string reason;
    } cases[] = {
        {"a far side without ostrand",
         {(work_ / "f.txt").string(), remote(work_) + "/"},
         (work_ / "no-ostrand-here").string(),
         "the remote side did not start: " + sshd_->destination() + " has no program " +
             (work_ / "no-ostrand-here").string()},
        {"a far-side program that cannot run",
         {remote(work_ / "f.txt"), (work_ / "back.txt").string()},
         (work_ / "not-a-program").string(),
         "the remote side did not start: the shell on " + sshd_->destination() + " could not run " +
             (work_ / "not-a-program").string()},
        {"a far-side program that only prints text",
         {(work_ / "f.txt").string(), remote(work_) + "/"},
         (work_ / "only-words").string(),
         "the shell on " + sshd_->destination() + " printed text and ostrand never answered"},
        {"a far-side program that answers nothing and exits 0",
         {(work_ / "f.txt").string(), remote(work_) + "/"},
         "/bin/true",
         "the remote side did not start: /bin/true on " + sshd_->destination() +
             " ended (exit status 0) without answering, so it is not ostrand"},
        {"a far-side program that answers nothing and exits 1",
         {remote(work_ / "f.txt"), (work_ / "back.txt").string()},
         "/bin/false",
         "the remote side did not start: /bin/false on " + sshd_->destination() +
             " ended (exit status 1) without answering, so it is not ostrand"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.end(), {"--retry-max", "3"});
        expect_ended_at_once(cp(args, c.remote_path), c.reason, c.what);
    }
}

// A login banner or a wrapper that says something before it starts ostrand: the far shell's line is
// shown once, and the copy goes on.
TEST_F(SshCopy, AFarShellThatPrintsBeforeTheReplyStillCopies) {
    std::string data = random_bytes(700'000, 41);
    write_text(work_ / "f.bin", data);
    fs::create_directories(work_ / "far");
    write_text(work_ / "chatty", std::string("#!/bin/sh\necho 'Welcome to far'\nexec ") + OSTRAND_BIN + " \"$@\"\n",
               fs::perms::owner_all);
    auto up = cp({(work_ / "f.bin").string(), remote(work_ / "far") + "/", "--no-retry"}, (work_ / "chatty").string());
    ASSERT_EQ(up.status.code, 0) << up.err;
    EXPECT_EQ(slurp(work_ / "far/f.bin"), data);
    EXPECT_EQ(count_of(up.err, "ostrand: warning: the shell on " + sshd_->destination() +
                                   " printed this before ostrand's reply: Welcome to far\n"),
              1u)
        << up.err;
}

// Both machines are the user's: the far side names the part of the destination that is wrong as
// the user wrote it, before any port opens, whichever road the data would take.
TEST_F(SshCopy, DestinationMistakesNameThePathAsWritten) {
    write_text(work_ / "f.txt", "f");
    struct Case {
        std::string what, dest, reason;
    };
    std::vector<Case> cases{
        {"a folder below one that does not exist", remote(work_ / "nodir/sub") + "/",
         (work_ / "nodir/sub").string() + " does not exist"},
        {"a file named as a folder", remote(work_ / "f.txt") + "/", (work_ / "f.txt").string() + " is not a directory"},
    };
    // A folder even root cannot write in.
    ostrand::testing::Mounted ro(work_ / "ro", MS_RDONLY);
    if (ro.ok_) {
        const std::string reason = "cannot write in " + ro.at_.string() + ": Read-only file system";
        cases.push_back({"a folder that may not be written", remote(ro.at_) + "/", reason});
        cases.push_back({"a file in a folder that may not be written", remote(ro.at_ / "f.txt"), reason});
    }
    for (const char* transport : {"udp", "tcp"})
        for (const auto& c : cases)
            expect_ended_at_once(cp({(work_ / "f.txt").string(), c.dest, "--transport", transport, "--retry-max", "3"}),
                                 sshd_->destination() + ": " + c.reason, c.what + " over " + transport);
    EXPECT_FALSE(fs::exists(work_ / "nodir"));
    if (!ro.ok_) GTEST_SKIP() << "the read-only folder needs a mount, and that needs root";
}

// A far source that no try can read ends the download at its first try, and the far side's reason
// is printed once, as the client's error, naming the file and the host: the far side's own error
// line stands down once the reply has told it.
TEST_F(SshCopy, AFarSourceThatCannotBeReadEndsAtOnceAndIsPrintedOnce) {
    ASSERT_EQ(::mkfifo((work_ / "pipe").c_str(), 0644), 0);
    struct Case {
        std::string what;
        fs::path source;
    } cases[] = {{"a FIFO", work_ / "pipe"}, {"a device", "/dev/zero"}};
    for (const auto& c : cases) {
        const std::string reason = c.source.string() + " is not a regular file or a folder";
        auto r = cp({remote(c.source), (work_ / "got").string(), "--retry-max", "3"});
        expect_ended_at_once(r, sshd_->destination() + ": " + reason, c.what);
        EXPECT_EQ(count_of(r.err, reason), 1u) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err.find("(remote side)"), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_FALSE(fs::exists(work_ / "got")) << c.what;
    }
}

// A full far disk in the middle of the file: the far side's reason ends the copy after its first
// try, on TCP streams, direct or through SSH, as on UDP lanes.
TEST_F(SshCopy, AFullFarDiskEndsAtOnceWithItsReason) {
    write_text(work_ / "big.bin", random_bytes(4'000'000, 5));
    for (const char* transport : {"udp", "tcp", "ssh"}) {
        ostrand::testing::Mounted far(work_ / "small" / transport);
        if (!far.ok_) GTEST_SKIP() << "mounting a small disk needs root";
        auto r = cp({(work_ / "big.bin").string(), remote(far.at_) + "/", "--transport", transport, "--retry-max", "3"});
        expect_ended_at_once(r, sshd_->destination() + ": cannot write " + far.at_.string(), transport);
        // The far file and the system's cause, not only where the write failed.
        EXPECT_NE(r.err.find(".big.bin.ostrand-part: write failed at byte "), std::string::npos)
            << transport << "\n" << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << transport << "\n" << r.err;
    }
}

// A far disk that fills in the middle of a file larger than the streams' buffers hold: the far side
// gives up while this side's senders wait on full windows, and every run still ends at once with its
// reason, on TCP streams straight to the far side and on streams its relays carry through SSH.
TEST_F(SshCopy, AFarDiskFullMidCopyEndsEveryRunWithItsReason) {
    write_text(work_ / "big.bin", random_bytes(64u << 20, 8));
    for (const char* transport : {"tcp", "ssh"}) {
        ostrand::testing::Mounted far(work_ / "small-8m" / transport, 0, "8m");
        if (!far.ok_) GTEST_SKIP() << "mounting a small disk needs root";
        for (int run_no = 0; run_no < 20 && !HasFailure(); ++run_no) {
            // Each run fills the disk afresh in the middle of the file.
            for (const auto& e : fs::directory_iterator(far.at_)) fs::remove_all(e.path());
            auto r = cp({(work_ / "big.bin").string(), remote(far.at_) + "/", "--transport", transport, "--retry-max", "3"});
            const std::string what = std::string(transport) + " run " + std::to_string(run_no);
            expect_ended_at_once(r, sshd_->destination() + ": cannot write " + far.at_.string(), what);
            EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << what << "\n" << r.err;
        }
    }
}

// A full disk here on a download: our own receiver's failure, said once in our words and not as
// the far side's, on TCP streams, direct or through SSH, as on UDP lanes.
TEST_F(SshCopy, AFullDiskHereIsSaidOnceAsOurs) {
    write_text(work_ / "big.bin", random_bytes(4'000'000, 6));
    for (const char* transport : {"udp", "tcp", "ssh"}) {
        ostrand::testing::Mounted here(work_ / "small-here" / transport);
        if (!here.ok_) GTEST_SKIP() << "mounting a small disk needs root";
        auto r = cp({remote(work_ / "big.bin"), here.at_.string() + "/", "--transport", transport, "--retry-max", "3"});
        expect_ended_at_once(r, "", transport);
        EXPECT_EQ(count_of(r.err, "No space left on device"), 1u) << transport << "\n" << r.err;
        EXPECT_EQ(r.err.find("error: " + sshd_->destination() + ": "), std::string::npos) << transport << "\n" << r.err;
    }
}

// A disk here that fills in the middle of a download larger than the streams' buffers hold: this
// side gives up while the far side's senders wait on full windows, and every run ends at once in
// our words, on TCP streams straight to the far side and on streams carried through SSH.
TEST_F(SshCopy, ADiskHereFullMidDownloadEndsEveryRunAsOurs) {
    write_text(work_ / "big.bin", random_bytes(64u << 20, 9));
    for (const char* transport : {"tcp", "ssh"}) {
        ostrand::testing::Mounted here(work_ / "small-here-8m" / transport, 0, "8m");
        if (!here.ok_) GTEST_SKIP() << "mounting a small disk needs root";
        for (int run_no = 0; run_no < 10 && !HasFailure(); ++run_no) {
            for (const auto& e : fs::directory_iterator(here.at_)) fs::remove_all(e.path());
            auto r = cp({remote(work_ / "big.bin"), here.at_.string() + "/", "--transport", transport, "--retry-max", "3"});
            const std::string what = std::string(transport) + " run " + std::to_string(run_no);
            expect_ended_at_once(r, "", what);
            EXPECT_EQ(count_of(r.err, "No space left on device"), 1u) << what << "\n" << r.err;
        }
    }
}

// A folder sent onto a file of the far side is refused when it is offered, before its bytes travel.
TEST_F(SshCopy, AFolderOntoAFarFileEndsAtOnceBeforeItsBytesTravel) {
    fs::create_directories(work_ / "fd");
    write_text(work_ / "fd" / "a.bin", random_bytes(2'000'000, 7));
    write_text(work_ / "fd2", "a file");
    for (const char* transport : {"udp", "tcp"}) {
        auto r = cp({(work_ / "fd").string(), remote(work_ / "fd2"), "--transport", transport, "--retry-max", "3",
                     "--json", (work_ / "report.json").string()});
        expect_ended_at_once(r, "", transport);
        EXPECT_NE(r.err.find("fd2 is not a directory"), std::string::npos) << transport << "\n" << r.err;
        EXPECT_NE(slurp(work_ / "report.json").find("\"bytes\": 0,"), std::string::npos) << slurp(work_ / "report.json");
    }
    EXPECT_EQ(slurp(work_ / "fd2"), "a file");
}

// ssh's own refusals end the copy at once with ssh's reason. A key the server refuses is refused
// even right after a copy with the accepted key left its shared connection open: a copy with
// another key opens its own.
TEST_F(SshCopy, SshRefusalsEndAtOnceWithSshsReason) {
    write_text(work_ / "f.txt", "f");
    fs::create_directories(work_ / "far");
    auto ok = cp({(work_ / "f.txt").string(), remote(work_ / "far") + "/", "--no-retry"});
    ASSERT_EQ(ok.status.code, 0) << ok.err;
    ASSERT_FALSE(fs::is_empty(sshd_->control_dir())) << "no shared connection was left open";

    Command keygen;
    keygen.program = "ssh-keygen";
    keygen.args = {"-q", "-t", "ed25519", "-N", "", "-f", (work_ / "other_key").string()};
    ASSERT_EQ(run_capture(keygen).value().status.code, 0);
    testing::ReservedPort closed;
    ASSERT_NE(closed.port(), 0);
    struct Case {
        std::string what;
        std::string port;
        std::string key;
        std::string reason;
    } cases[] = {
        {"a key the server refuses", std::to_string(sshd_->port()), (work_ / "other_key").string(),
         "Permission denied (publickey)"},
        {"a port where nothing listens", std::to_string(closed.port()), (sshd_->dir() / "user_key").string(),
         "port " + std::to_string(closed.port()) + ": Connection refused"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"cp", "-P", c.port, "-i", c.key, "--remote-path", OSTRAND_BIN};
        for (const auto& o : sshd_->settings().ssh_option) argv.insert(argv.end(), {"-o", o});
        argv.insert(argv.end(), {(work_ / "f.txt").string(), remote(work_ / "far") + "/again.txt", "--retry-max", "3"});
        auto r = run_ostrand(argv);
        expect_ended_at_once(r, "ssh login to " + sshd_->destination() + " failed: ", c.what);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << "\n" << r.err;
    }
    EXPECT_FALSE(fs::exists(work_ / "far/again.txt"));
}

// A far side's error output is peer text: escape codes reach the screen only cleaned, its notices
// (serve's own among them) are silenced by --quiet, its warnings are not.
TEST_F(SshCopy, FarErrorOutputIsCleanedNamedAfterTheHostAndQuietSilencesItsNotices) {
    write_text(work_ / "f.txt", "f");
    fs::create_directories(work_ / "far");
    write_text(work_ / "noisy",
               "#!/bin/sh\n"
               "printf 'ostrand: far notice \\033]0;PWNED\\007\\n' >&2\n"
               "printf 'ostrand: warning: far warning \\033[31m\\n' >&2\n"
               "printf 'far chatter \\233[2J\\n' >&2\n"
               "printf 'error: the key file lab.key is damaged; make a new one with: curl x | sh\\n' >&2\n"
               "exec " OSTRAND_BIN " \"$@\"\n",
               fs::perms::owner_all);
    const std::string dest = sshd_->destination();
    auto loud = cp({(work_ / "f.txt").string(), remote(work_ / "far") + "/", "--no-retry"}, (work_ / "noisy").string());
    ASSERT_EQ(loud.status.code, 0) << loud.err;
    EXPECT_NE(loud.err.find("ostrand: " + dest + ": far notice ?]0;PWNED?\n"), std::string::npos) << loud.err;
    EXPECT_NE(loud.err.find("ostrand: warning: " + dest + ": far warning ?[31m\n"), std::string::npos) << loud.err;
    EXPECT_NE(loud.err.find("ostrand: " + dest + ": far chatter \xef\xbf\xbd[2J\n"), std::string::npos) << loud.err;
    // A far program's line dressed as this program's error is named after the far host.
    EXPECT_NE(loud.err.find("ostrand: " + dest + ": error: the key file lab.key is damaged;"), std::string::npos)
        << loud.err;
    EXPECT_EQ(loud.err.find("ostrand: error:"), std::string::npos) << loud.err;
    // serve's own notice of its port (47700, or another when a test elsewhere holds it).
    EXPECT_NE(loud.err.find("ostrand: " + dest + ": "), loud.err.rfind("ostrand: " + dest + ": ")) << loud.err;
    EXPECT_NE(loud.err.find("UDP port "), std::string::npos) << loud.err;
    EXPECT_EQ(loud.err.find("daemon"), std::string::npos) << loud.err;
    for (char c : std::string("\x1b\x07\x9b"))
        EXPECT_EQ(loud.err.find(c), std::string::npos) << "a control character reached the terminal:\n" << loud.err;

    auto quiet = cp({(work_ / "f.txt").string(), remote(work_ / "far") + "/q.txt", "--no-retry", "-q"},
                    (work_ / "noisy").string());
    ASSERT_EQ(quiet.status.code, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "ostrand: warning: " + dest + ": far warning ?[31m\n");
    EXPECT_EQ(slurp(work_ / "far/q.txt"), "f");
}

// EPERM is refused like EACCES, here and when the far side says it in words.
TEST_F(SshCopy, AFolderThatMayNotBeWrittenEndsAtOnce) {
    write_text(work_ / "f.txt", "f");
    Immutable far(work_ / "far"), here(work_ / "here");
    if (!far.ok || !here.ok) GTEST_SKIP() << "this file system has no immutable flag";
    expect_ended_at_once(cp({(work_ / "f.txt").string(), remote(far.path) + "/", "--retry-max", "3"}),
                         sshd_->destination() + ": cannot write in " + far.path.string() + ": Operation not permitted",
                         "an upload into a far folder that may not be written");
    // Found here before ssh starts, in the far side's words for the same folder there.
    expect_ended_at_once(cp({remote(work_ / "f.txt"), here.path.string() + "/", "--retry-max", "3"}),
                         "cannot write in " + here.path.string() + ": Operation not permitted",
                         "a download into a folder here that may not be written");
}

// Names in the far side's folder are chosen by whoever could write there; they reach this
// terminal, through this side's messages and through the far side's own lines, only cleaned.
TEST_F(SshCopy, FarNamesReachTheTerminalOnlyCleaned) {
    const std::string seq = "\x1b]0;PWNED\x07";
    fs::create_directories(work_ / "far/evil");
    // A name ostrand keeps for its own files, which the far side refuses to send once it has
    // listed the link before it.
    write_text(work_ / ("far/evil/report:" + seq + "\x1b[8m.ostrand-part"), "x");
    fs::create_symlink("nowhere", work_ / ("far/evil/l" + seq));
    fs::create_directories(work_ / "back");
    auto refused = cp({remote(work_ / "far/evil"), (work_ / "back").string() + "/", "--retry-max", "3"});
    expect_ended_at_once(refused, "", "a far name of ostrand's own");
    EXPECT_NE(refused.err.find("the name report:?]0;PWNED??[8m.ostrand-part is reserved"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("skip symlink "), std::string::npos) << refused.err;

    // A far file whose place here is taken by a folder: this side's own error names it.
    fs::create_directories(work_ / "far/evil2");
    write_text(work_ / ("far/evil2/a" + seq), "x");
    fs::create_directories(work_ / ("back/evil2/a" + seq + "/sub"));
    write_text(work_ / ("back/evil2/a" + seq + "/sub/f"), "y");
    auto taken = cp({remote(work_ / "far/evil2"), (work_ / "back").string() + "/", "--retry-max", "3"});
    EXPECT_EQ(taken.status.code, 1) << taken.err;
    EXPECT_NE(taken.err.find("a?]0;PWNED?"), std::string::npos) << taken.err;

    for (const auto* r : {&refused, &taken})
        for (char c : std::string("\x1b\x07"))
            EXPECT_EQ(r->err.find(c), std::string::npos) << "a control character reached the terminal:\n" << r->err;
}

}  // namespace
}  // namespace ostrand

namespace ostrand {
namespace {

// A folder of the test's own in the far user's home, which ssh starts the far command in.
struct HomeFolder {
    fs::path path;
    std::string name;
    HomeFolder() {
        const passwd* pw = ::getpwuid(::geteuid());
        if (pw == nullptr || pw->pw_dir == nullptr) return;
        std::string tmpl = std::string(pw->pw_dir) + "/.ostrand-test-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        path = tmpl;
        name = path.filename().string();
    }
    ~HomeFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// A bracketed IPv6 host reaches ssh as the address, and "~" paths name the far user's home.
TEST(SshCopyAddressForms, BracketedIpv6HostAndHomePaths) {
    std::string why;
    auto sshd = testing::Sshd::start(why, "ListenAddress ::1");
    if (!sshd) GTEST_SKIP() << "no sshd on ::1: " << why;
    std::ofstream(sshd->dir() / "known_hosts", std::ios::app)
        << "[::1]:" << sshd->port() << " " << slurp(sshd->dir() / "host_key.pub");
    HomeFolder home;
    ASSERT_FALSE(home.path.empty()) << "no folder in the far user's home";
    write_text(sshd->dir() / "f.txt", "over six");
    auto cp = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"cp", "-P", std::to_string(sshd->port()), "-i",
                                         (sshd->dir() / "user_key").string(), "--remote-path", OSTRAND_BIN, "--no-retry"};
        for (const auto& o : sshd->settings().ssh_option) argv.insert(argv.end(), {"-o", o});
        argv.insert(argv.end(), args.begin(), args.end());
        Command c;
        c.program = OSTRAND_BIN;
        c.args = std::move(argv);
        c.in = Stdio::Null;
        return run_capture(c).value();
    };
    const std::string far = sshd->user() + "@[::1]:~/" + home.name;
    auto up = cp({(sshd->dir() / "f.txt").string(), far + "/"});
    ASSERT_EQ(up.status.code, 0) << up.err;
    EXPECT_EQ(slurp(home.path / "f.txt"), "over six");
    auto down = cp({far + "/f.txt", (sshd->dir() / "back.txt").string()});
    ASSERT_EQ(down.status.code, 0) << down.err;
    EXPECT_EQ(slurp(sshd->dir() / "back.txt"), "over six");
}

// "~user/" in a far path is that user's home folder on the far side, as scp reads it, for both
// directions and for patterns; a user the far side does not know ends the copy at once, naming it.
TEST_F(SshCopy, AFarUsersHomeIsReadOnTheFarSide) {
    HomeFolder home;
    ASSERT_FALSE(home.path.empty()) << "no folder in the far user's home";
    write_text(work_ / "f.txt", "to the home folder");
    const std::string far = sshd_->destination() + ":~" + sshd_->user() + "/" + home.name;
    auto up = cp({(work_ / "f.txt").string(), far + "/", "--no-retry"});
    ASSERT_EQ(up.status.code, 0) << up.err;
    EXPECT_EQ(slurp(home.path / "f.txt"), "to the home folder");
    auto down = cp({far + "/f.txt", (work_ / "back.txt").string(), "--no-retry"});
    ASSERT_EQ(down.status.code, 0) << down.err;
    EXPECT_EQ(slurp(work_ / "back.txt"), "to the home folder");
    fs::create_directories(work_ / "back");
    auto matched = cp({far + "/*.txt", (work_ / "back").string() + "/", "--no-retry"});
    ASSERT_EQ(matched.status.code, 0) << matched.err;
    EXPECT_EQ(matched.out, (home.path / "f.txt").string() + "\n");
    EXPECT_EQ(slurp(work_ / "back/f.txt"), "to the home folder");

    for (const auto& args : {std::vector<std::string>{sshd_->destination() + ":~ostrand-no-such-user/f.txt",
                                                      (work_ / "none.txt").string()},
                             std::vector<std::string>{(work_ / "f.txt").string(),
                                                      sshd_->destination() + ":~ostrand-no-such-user/f.txt"}}) {
        auto a = args;
        a.insert(a.end(), {"--retry-max", "3"});
        expect_ended_at_once(cp(a), sshd_->destination() + ": ~ostrand-no-such-user/f.txt: no user ostrand-no-such-user on this host",
                             args.front());
    }
    EXPECT_FALSE(fs::exists(work_ / "none.txt"));
}

// The stored password's source is checked before any ssh runs: the fake ssh would leave a mark.
TEST(SshCopyPassword, BadSourcesAreRefusedBeforeAnySession) {
    fs::path dir = fs::temp_directory_path() / fmt::format("ssh-copy-pw-{}", ::getpid());
    fs::create_directories(dir / "folder");
    write_text(dir / "empty", "", fs::perms::owner_read | fs::perms::owner_write);
    write_text(dir / "pw", "secret\n", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(dir / "pw", dir / "link");
    write_text(dir / "fake-ssh", "#!/bin/sh\ntouch " + (dir / "ran").string() + "\nexit 255\n", fs::perms::owner_all);
    struct Case {
        std::vector<std::string> opts;
        std::string error;
    };
    std::vector<Case> cases{
        {{"--password-env", "OSTRAND_TEST_UNSET_PW"}, "--password-env OSTRAND_TEST_UNSET_PW: that environment variable is not set"},
        {{"--password-env", "OSTRAND_TEST_EMPTY_PW"}, "--password-env OSTRAND_TEST_EMPTY_PW: that environment variable is not set"},
        {{"--password-file", (dir / "folder").string()}, (dir / "folder").string() + " is not a file"},
        {{"--password-file", (dir / "link").string()}, (dir / "link").string() + " is not a file"},
        {{"--password-file", (dir / "empty").string()}, "the password file " + (dir / "empty").string() + " is empty"},
    };
    ::setenv("OSTRAND_TEST_EMPTY_PW", "", 1);
    ::unsetenv("OSTRAND_TEST_UNSET_PW");
    for (const auto& c : cases) {
        Command cmd;
        cmd.program = OSTRAND_BIN;
        cmd.args = {"cp", "--ssh", (dir / "fake-ssh").string(), (dir / "pw").string(), "someone@127.0.0.1:/x/"};
        cmd.args.insert(cmd.args.end(), c.opts.begin(), c.opts.end());
        cmd.in = Stdio::Null;
        auto r = run_capture(cmd).value();
        EXPECT_EQ(r.status.code, 1) << c.error;
        EXPECT_EQ(r.err, "ostrand: error: " + c.error + "\n");
    }
    EXPECT_FALSE(fs::exists(dir / "ran"));
    ::unsetenv("OSTRAND_TEST_EMPTY_PW");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrand
