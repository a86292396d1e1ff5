// Copies and the names beside their destination: two copies to one name at once over SSH
// (uploads, downloads and folders), and names near the system's limit, whose part files and
// records take a short form that a rerun finds again.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include "e2e/lab_proc.hpp"
#include "engine/data/part_file.hpp"
#include "platform/process.hpp"
#include "sshd_fixture.hpp"

namespace ostrand {
namespace {

using testing::random_bytes;
using testing::slurp;
using testing::write_text;
namespace fs = std::filesystem;

class OneName : public testing::SshdSuite<OneName> {
protected:
    Captured cp(const std::vector<std::string>& args) const { return run_ostrand(cp_argv(args)); }

    Child start(const std::vector<std::string>& args) const {
        Command c;
        c.program = OSTRAND_BIN;
        c.args = cp_argv(args);
        c.in = c.out = Stdio::Null;
        c.err = Stdio::Pipe;
        return spawn(c).value();
    }
};

// What a running copy said so far, without waiting for an ssh child that may hold the pipe.
std::string said(Child& c) {
    std::string text;
    ::fcntl(c.err.get(), F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(c.err.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// Waits until at least 1 MiB of `file` is on disk.
bool arrives(const fs::path& file) {
    for (int i = 0; i < 12000; ++i) {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && st.st_blocks * 512 >= (1 << 20)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A second copy to the same name, started while the first is held mid-transfer by its rate, is
// refused at once and never touches the first's part file; the first ends verified with its own
// bytes in place. The three roads run side by side, each in a folder of its own; at this rate the
// first copies take 8 s, far more than the second ones need to start.
TEST_F(OneName, ASecondCopyToTheSameNameIsRefusedWhileTheFirstWrites) {
    const std::size_t size = 8'000'000;
    struct Case {
        const char* name;
        bool upload;
        bool folder;
    };
    const std::vector<Case> cases = {{"upload", true, false}, {"download", false, false}, {"folder", true, true}};
    struct Run {
        std::string source_b, target;
        fs::path staged, landed;
        std::optional<Child> first, second;
    };
    std::vector<Run> runs(cases.size());
    // A failed step leaves no copy running behind the test.
    struct KillLeft {
        std::vector<Run>& runs;
        ~KillLeft() {
            for (auto& r : runs)
                for (auto* c : {&r.first, &r.second})
                    if (*c && !(*c)->reaped()) (*c)->kill();
        }
    } kill_left{runs};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Run& r = runs[i];
        const fs::path base = work_ / c.name;
        const std::string leaf = c.folder ? "sub" : "f.bin";
        for (const char* who : {"a", "b"}) {
            const fs::path file = c.folder ? base / who / leaf / "inner.bin" : base / who / leaf;
            fs::create_directories(file.parent_path());
            write_text(file, random_bytes(size, who[0]));
        }
        const fs::path into = base / "into";
        fs::create_directories(into);
        auto source = [&](const char* who) { return c.upload ? (base / who / leaf).string() : remote(base / who / leaf); };
        r.source_b = source("b");
        r.target = c.upload ? remote(into) + "/" : into.string() + "/";
        r.staged = c.folder ? into / ".sub.ostrand-part" / "inner.bin" : into / ".f.bin.ostrand-part";
        r.landed = c.folder ? into / leaf / "inner.bin" : into / leaf;
        r.first = start({"--max-rate", "8m", "--no-retry", source("a"), r.target});
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(arrives(runs[i].staged)) << said(*runs[i].first);
    }
    for (Run& r : runs) r.second = start({"--no-retry", r.source_b, r.target});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Run& r = runs[i];
        auto ended = r.second->wait_for(120'000).value();
        ASSERT_TRUE(ended);
        const std::string second_said = said(*r.second);
        EXPECT_NE(ended->code, std::optional<int>(0)) << second_said;
        EXPECT_NE(second_said.find("another copy is writing"), std::string::npos) << second_said;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Run& r = runs[i];
        auto ended = r.first->wait_for(120'000).value();
        if (!ended) r.first->kill();
        ASSERT_TRUE(ended);
        const std::string first_said = said(*r.first);
        EXPECT_EQ(ended->code, std::optional<int>(0)) << first_said;
        EXPECT_NE(first_said.find("BLAKE3 verified"), std::string::npos) << first_said;
        EXPECT_EQ(slurp(r.landed), random_bytes(size, 'a'));
    }
}

// A name whose part file and record names would pass the system's limit: a copy stopped midway
// leaves its record under the short form, and the next copy finds it and sends only the rest.
TEST_F(OneName, AStoppedCopyOfA250ByteNameResumes) {
    const std::string name(250, 'n');
    const std::size_t size = 16'000'000;
    const std::string data = random_bytes(size, 31);
    write_text(work_ / name, data);
    const fs::path into = work_ / "into";
    fs::create_directories(into);
    const fs::path part = part_file_name(into / name).value();
    const std::vector<std::string> args = {(work_ / name).string(), remote(into) + "/", "--no-retry"};

    Child first = start({"--max-rate", "40m", (work_ / name).string(), remote(into) + "/", "--no-retry"});
    if (!arrives(part)) first.kill();
    ASSERT_TRUE(fs::exists(part)) << said(first);
    // Ctrl-C reaches the whole foreground group: the copy and the ssh it started.
    std::istringstream children(slurp(fmt::format("/proc/{}/task/{}/children", first.pid(), first.pid())));
    for (pid_t child; children >> child;) ::kill(child, SIGINT);
    ASSERT_EQ(::kill(first.pid(), SIGINT), 0);
    auto ended = first.wait_for(120'000).value();
    if (!ended) first.kill();
    ASSERT_TRUE(ended);
    bool recorded = false;
    for (int i = 0; i < 3000 && !(recorded = fs::exists(resume_path_of(part))); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(recorded) << said(first);

    auto again = cp(args);
    ASSERT_EQ(again.status.code, 0) << again.err;
    EXPECT_NE(again.err.find(" resumed from an earlier copy)"), std::string::npos) << again.err;
    EXPECT_EQ(slurp(into / name), data);
    EXPECT_FALSE(fs::exists(part));
}

// Names of 255 bytes, the most the system takes, copy up and back: a file, and a folder of that
// name holding a file of that name.
TEST_F(OneName, A255ByteNameCopiesUpAndBack) {
    const std::string name(255, 'f');
    const std::string data = random_bytes(300'000, 32);
    write_text(work_ / name, data);
    fs::create_directories(work_ / "tree" / name);
    write_text(work_ / "tree" / name / name, data);
    fs::create_directories(work_ / "far");
    fs::create_directories(work_ / "back");
    auto up = cp({"--no-retry", (work_ / name).string(), remote(work_ / "far") + "/"});
    ASSERT_EQ(up.status.code, 0) << up.err;
    EXPECT_EQ(slurp(work_ / "far" / name), data);
    fs::remove(work_ / "far" / name);
    auto folder = cp({"--no-retry", (work_ / "tree" / name).string(), remote(work_ / "far") + "/"});
    ASSERT_EQ(folder.status.code, 0) << folder.err;
    EXPECT_EQ(slurp(work_ / "far" / name / name), data);
    auto down = cp({"--no-retry", remote(work_ / "far" / name), (work_ / "back").string() + "/"});
    ASSERT_EQ(down.status.code, 0) << down.err;
    EXPECT_EQ(slurp(work_ / "back" / name / name), data);
}

class OneNameListener : public lab::LabDir {};

TEST_F(OneNameListener, A255ByteNameCopiesToAListener) {
    lab::Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const std::string name(255, 'l');
    lab::write_random(root / "out" / name, 300'000, 33);
    auto r = lab::run({"cp", "--key-file", key.string(), "--no-retry", (root / "out" / name).string(), l.url()},
                      state_env());
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(slurp(root / "in" / name), slurp(root / "out" / name));
}

}  // namespace
}  // namespace ostrand
