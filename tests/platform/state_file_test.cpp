/*
 * Exercises state files and output files in a real folder under /tmp, made anew for each test.
 * Writing a state file puts a new private file in place of whatever held the name, by way of a
 * temporary beside it, and reading refuses links, foreign files and oversized ones. An output file
 * is written through the user's own link but replaces another user's. Several tests end by looking
 * over the folder, where a leftover temporary would show. Cases that need a file of another owner
 * run only as root.
 */
#include <fstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/state_file.hpp"
#include "support/test_bytes.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using ostrand::testing::slurp;

class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/ostrand-state-XXXXXX";
        // A fatal failure in SetUp makes gtest skip the test body, so no test works with an empty
        // dir.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// An output file the user named: a link or pipe another user planted in a shared folder is
// replaced, what it leads to keeps its bytes and the pipe's reader gets none; the user's own link
// and a device are written as they stand.
TEST_F(StateFile, OutputFileReplacesAPlantedLinkOnly) {
    const fs::path shared = dir / "shared", target = dir / "target";
    fs::create_directories(shared);
    // Like /tmp: anyone may add a name here, but the sticky bit lets only owners remove or rename
    // them.
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    // Gives the error text, or an empty string on success, so a failed comparison with "" prints
    // the reason.
    auto write_through = [](const fs::path& p) {
        auto f = create_output_file(p, 0644);
        if (!f) return f.error().chain_text();
        const std::string text = "report";
        EXPECT_TRUE(write_all(*f, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
        return std::string();
    };
    if (::geteuid() == 0) {  // only root can hand a link to another user
        std::ofstream(target) << "kept whole";
        fs::create_symlink(target, shared / "planted");
        // lchown changes the owner of the link itself; chown would follow it and give away the
        // target.
        ASSERT_EQ(::lchown((shared / "planted").c_str(), 65534, 65534), 0);
        EXPECT_EQ(write_through(shared / "planted"), "");
        EXPECT_EQ(slurp(target), "kept whole");
        EXPECT_FALSE(fs::is_symlink(shared / "planted"));
        EXPECT_EQ(slurp(shared / "planted"), "report");

        const fs::path pipe = shared / "pipe";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
        ASSERT_EQ(::chown(pipe.c_str(), 65534, 65534), 0);
        // The planter's reader: without it an open of the pipe for writing would wait for one.
        const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        EXPECT_EQ(write_through(pipe), "");
        char got[16];
        // Zero or an error means that no byte came through; the descriptor still leads to the old
        // pipe after its name was replaced.
        EXPECT_LE(::read(reader, got, sizeof got), 0);
        ::close(reader);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pipe)));
        EXPECT_EQ(slurp(pipe), "report");
    }
    // Longer than "report" on purpose: a write that did not cut the file first would leave
    // "reportand longer".
    std::ofstream(target) << "older and longer";
    fs::create_symlink(target, shared / "own");
    EXPECT_EQ(write_through(shared / "own"), "");
    EXPECT_TRUE(fs::is_symlink(shared / "own"));
    EXPECT_EQ(slurp(target), "report");
    EXPECT_EQ(write_through("/dev/null"), "");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    for (const auto& e : fs::directory_iterator(shared))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(StateFile, RoundTripLeavesOnlyThePrivateFile) {
    fs::path p = dir / "paths.json";
    ASSERT_TRUE(write_state_file(p, "first"));
    ASSERT_TRUE(write_state_file(p, "second, longer"));
    auto back = read_state_file(p);
    ASSERT_TRUE(back) << back.error().chain_text();
    EXPECT_EQ(*back, "second, longer");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Only the owner may read or write it, even after a second write replaced the first file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(StateFile, RefusesLinksAndForeignFiles) {
    fs::path target = dir / "elsewhere.json";
    std::ofstream(target) << "{}";
    fs::path link = dir / "paths.json";
    fs::create_symlink(target, link);
    auto r = read_state_file(link);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), fmt::format("refusing a linked state file {}", link.string()));

    // The folder belongs to the tester and is still called foreign, so that message covers more
    // than a wrong owner.
    fs::create_directory(dir / "adir");
    auto d = read_state_file(dir / "adir");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().chain_text(),
              fmt::format("refusing a foreign state file {}", (dir / "adir").string()));

    auto missing = read_state_file(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain_text(),
              fmt::format("cannot read {}: No such file or directory (os error 2)",
                          (dir / "none").string()));

    if (::geteuid() == 0) {
        fs::path other = dir / "other.json";
        std::ofstream(other) << "{}";
        ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
        auto o = read_state_file(other);
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().chain_text(), fmt::format("refusing a foreign state file {}", other.string()));
    }
}

TEST_F(StateFile, WritingReplacesALinkInsteadOfFollowingIt) {
    fs::path target = dir / "elsewhere.json";
    std::ofstream(target) << "keep me";
    fs::path link = dir / "paths.json";
    fs::create_symlink(target, link);
    ASSERT_TRUE(write_state_file(link, "new"));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(slurp(link), "new");
    EXPECT_EQ(slurp(target), "keep me");
}

TEST_F(StateFile, ConcurrentWritersLeaveOneWholeVersion) {
    fs::path p = dir / "paths.json";
    std::vector<std::string> versions;
    // Each version has its own letter and length, from 20000 times 'a' to 27000 times 'h', so a
    // cut file or a blend of two writes equals none of them.
    for (int i = 0; i < 8; ++i) versions.push_back(std::string(20000 + i * 1000, static_cast<char>('a' + i)));
    std::vector<std::thread> writers;
    // The 32 writers share one process id, so temporary names built from that alone would collide.
    // The threads hold references to p and to elements of versions, which must not change until
    // the joins.
    for (int round = 0; round < 4; ++round)
        for (const auto& v : versions)
            writers.emplace_back([&p, &v] { EXPECT_TRUE(write_state_file(p, v)); });
    for (auto& t : writers) t.join();
    std::string got = slurp(p);
    EXPECT_NE(std::find(versions.begin(), versions.end(), got), versions.end());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(StateFile, AFileGrownHugeIsNotReadIntoMemory) {
    fs::path p = dir / "paths.json";
    ASSERT_TRUE(write_state_file(p, "{}"));
    std::error_code ec;
    fs::resize_file(p, 1ull << 40, ec);  // a sparse terabyte of zeros after the text
    if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
    auto r = read_state_file(p);
    ASSERT_FALSE(r);
    // The limit is 64 MiB, and the file's 2^40 bytes are far beyond it.
    EXPECT_EQ(r.error().chain_text(), fmt::format("cannot read {}: file larger than 67108864 bytes", p.string()));
}

TEST_F(StateFile, WriteFailureNamesTheFileAndKeepsTheOldContent) {
    auto r = write_state_file(dir / "missing" / "paths.json", "x");
    ASSERT_FALSE(r);
    // The error names the temporary, whose ending differs from run to run, so only the text up to
    // the dot after paths.json is compared.
    EXPECT_TRUE(r.error().chain_text().starts_with(
        fmt::format("cannot write {}/missing/paths.json.", dir.string())))
        << r.error().chain_text();
    EXPECT_EQ(r.error().os_errno(), ENOENT);

    // A name the system takes, whose temporary name is too long for it.
    fs::path p = dir / std::string(240, 's');
    std::ofstream(p) << "old";
    // File names may have 255 bytes on common Linux file systems. The 240 here fit, but a process
    // id, a 16-character tag, the dots and "tmp" add at least 23 and make 263.
    auto t = write_state_file(p, "lost");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().os_errno(), ENAMETOOLONG);
    EXPECT_EQ(slurp(p), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(StateFile, TempsOfKilledWritersAreClearedAndLiveOnesKept) {
    pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) ::_exit(0);
    // Until it is waited for, an exited child remains as a zombie and its id still counts as a
    // live process. Once reaped, the id stands for a dead writer.
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string tag = "0123456789abcdef";
    fs::path p = dir / "a.resume";
    struct Case { std::string name; bool kept; };
    // Only a name made of this very file's name, a dead process id, a well-formed tag and "tmp"
    // may be removed. Each kept entry breaks one of these conditions, such as an id with a letter
    // after it.
    const std::vector<Case> cases{
        {fmt::format("a.resume.{}.{}.tmp", dead, tag), false},
        {fmt::format("a.resume.1.{}.tmp", tag), true},                 // a live writer
        {fmt::format("a.resume.{}.{}.tmp", ::getpid(), tag), true},    // this process
        {fmt::format("b.resume.{}.{}.tmp", dead, tag), true},          // another file's
        {fmt::format("a.resume.{}.xyz.tmp", dead), true},               // not our temp name
        {fmt::format("a.resume.{}x.{}.tmp", dead, tag), true},
        {"a.resume", true},
    };
    for (auto& c : cases) std::ofstream(dir / c.name) << "x";
    remove_dead_writers_temps(p);
    for (auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
}

}  // namespace
}  // namespace ostrand
