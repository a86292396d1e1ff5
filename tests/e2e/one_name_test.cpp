// Copies and the names beside their destination: two copies to one name at once over SSH
// (uploads, downloads and folders), parts that another user made or another copy holds, and names
// near the system's limit, whose part files and records take a short form that a rerun finds again.

#include <algorithm>
#include <charconv>
#include <csignal>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "engine/data/part_file.hpp"
#include "platform/process.hpp"
#include "proto/hex.hpp"
#include "sshd_fixture.hpp"

namespace ostrand {
namespace {

using testing::random_bytes;
using testing::random_bytes_written;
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
        if (random_bytes_written(file) >= (1 << 20)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool parse_pid(const std::string& s, pid_t& pid) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
    return ec == std::errc{} && end == s.data() + s.size() && pid > 0;
}

// The running copies of this build whose command line names `text`: a copy, and its far side,
// whose job comes hex-encoded. The ssh between them is left alone, since it may carry other
// copies' sessions too.
std::vector<pid_t> copies_naming(const std::string& text) {
    const std::string hex = hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::vector<pid_t> out;
    const fs::path self = fs::canonical(OSTRAND_BIN);
    for (const auto& e : fs::directory_iterator("/proc")) {
        pid_t pid = 0;
        if (!parse_pid(e.path().filename().string(), pid) || pid == ::getpid()) continue;
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec) != self || ec) continue;
        std::string args = slurp(e.path() / "cmdline");
        std::replace(args.begin(), args.end(), '\0', ' ');
        if (args.find(text) != std::string::npos || args.find(hex) != std::string::npos) out.push_back(pid);
    }
    return out;
}

// Processes held stopped until the test lets them go on, or ends.
struct Stopped {
    std::vector<pid_t> pids;
    void stop(const std::vector<pid_t>& more) {
        for (pid_t p : more)
            if (::kill(p, SIGSTOP) == 0) pids.push_back(p);
    }
    void go_on() {
        for (pid_t p : pids) ::kill(p, SIGCONT);
        pids.clear();
    }
    ~Stopped() { go_on(); }
};

// The process holding part file or part folder `part` against other copies, if any.
std::optional<std::int64_t> holder_of(const fs::path& part) {
    const int fd = ::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    File f(fd);
    return part_holder(f);
}

// A second copy to the same name, started while the first is held mid-transfer, is refused at
// once and never touches the first's part file; the first ends verified with its own bytes in
// place. The first copy and its far side are stopped once bytes of its part are on disk, so the
// second meets it however slow the machine; the three roads run side by side, each in a folder
// of its own.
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
        fs::path base, part, staged, landed;
        std::optional<Child> first, second;
    };
    std::vector<Run> runs(cases.size());
    Stopped stopped;
    // A failed step leaves no copy running behind the test.
    struct KillLeft {
        std::vector<Run>& runs;
        Stopped& stopped;
        ~KillLeft() {
            stopped.go_on();
            for (auto& r : runs)
                for (auto* c : {&r.first, &r.second})
                    if (*c && !(*c)->reaped()) (*c)->kill();
        }
    } kill_left{runs, stopped};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Run& r = runs[i];
        r.base = work_ / c.name;
        const std::string leaf = c.folder ? "sub" : "f.bin";
        for (const char* who : {"a", "b"}) {
            const fs::path file = c.folder ? r.base / who / leaf / "inner.bin" : r.base / who / leaf;
            fs::create_directories(file.parent_path());
            write_text(file, random_bytes(size, who[0]));
        }
        const fs::path into = r.base / "into";
        fs::create_directories(into);
        auto source = [&](const char* who) { return c.upload ? (r.base / who / leaf).string() : remote(r.base / who / leaf); };
        r.source_b = source("b");
        r.target = c.upload ? remote(into) + "/" : into.string() + "/";
        r.part = into / ("." + leaf + ".ostrand-part");
        r.staged = c.folder ? r.part / "inner.bin" : r.part;
        r.landed = c.folder ? into / leaf / "inner.bin" : into / leaf;
        // The rate only keeps the first from ending before it is stopped.
        r.first = start({"--max-rate", "8m", "--no-retry", source("a"), r.target});
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Run& r = runs[i];
        ASSERT_TRUE(arrives(r.staged)) << said(*r.first);
        const std::vector<pid_t> first = copies_naming(r.base.string() + "/");
        stopped.stop(first);
        // The writer of the part is among those stopped: the first holds its part until let go on.
        const auto holder = holder_of(r.part);
        ASSERT_TRUE(holder) << said(*r.first);
        EXPECT_NE(std::find(first.begin(), first.end(), static_cast<pid_t>(*holder)), first.end()) << *holder;
    }
    for (Run& r : runs) r.second = start({"--no-retry", r.source_b, r.target});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Run& r = runs[i];
        auto ended = r.second->wait_for(300'000).value();
        ASSERT_TRUE(ended);
        const std::string second_said = said(*r.second);
        EXPECT_NE(ended->code, std::optional<int>(0)) << second_said;
        EXPECT_NE(second_said.find("another copy is writing"), std::string::npos) << second_said;
    }
    stopped.go_on();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Run& r = runs[i];
        auto ended = r.first->wait_for(300'000).value();
        if (!ended) r.first->kill();
        ASSERT_TRUE(ended);
        const std::string first_said = said(*r.first);
        EXPECT_EQ(ended->code, std::optional<int>(0)) << first_said;
        EXPECT_NE(first_said.find("BLAKE3 verified"), std::string::npos) << first_said;
        EXPECT_EQ(slurp(r.landed), random_bytes(size, 'a'));
    }
}

// Makes `p` (and everything below it) another user's: nobody's.
void give_to_nobody(const fs::path& p) {
    ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;
    if (fs::is_directory(fs::symlink_status(p)))
        for (const auto& e : fs::recursive_directory_iterator(p)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
}

// A shared folder whose sticky bit keeps each user's entries, as /tmp.
fs::path make_share(const fs::path& p) {
    fs::create_directories(p);
    EXPECT_EQ(::chmod(p.c_str(), 01777), 0);
    return p;
}

// The names in folder `p`.
std::set<std::string> names_in(const fs::path& p) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(p)) out.insert(e.path().filename().string());
    return out;
}

// Another user's part folder and part files (a plain name's and a long name's short form), with
// what is in them, in a shared folder, never stop a copy, by root either, on either road: the copy
// stands aside to names of its own and lands, and what they made is left as it was, with nothing
// of the copy's own beside it.
TEST_F(OneName, AnotherUsersPartsInASharedFolderAreStoodAsideFromAndLeftWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    const std::string long_name(250, 'L');
    fs::create_directories(work_ / "sub");
    write_text(work_ / "sub" / "x.txt", "mine");
    write_text(work_ / "m.bin", random_bytes(300'000, 5));
    write_text(work_ / long_name, random_bytes(200'000, 7));
    for (const bool upload : {true, false}) {
        const fs::path share = make_share(work_ / (upload ? "share-up" : "share-down"));
        const fs::path sub_part = share / ".sub.ostrand-part";
        fs::create_directories(sub_part / "deep");
        write_text(sub_part / "keep.txt", "keep");
        write_text(sub_part / "deep" / "keep2", "keep2");
        ASSERT_EQ(::chmod(sub_part.c_str(), 0700), 0);
        give_to_nobody(sub_part);
        const fs::path m_part = share / ".m.bin.ostrand-part";
        const fs::path long_part = share / part_leaf(long_name);
        ASSERT_TRUE(long_part.filename().string().starts_with(".ostrand-part.")) << long_part;
        for (const fs::path& p : {m_part, long_part}) {
            write_text(p, "theirs");
            ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
            give_to_nobody(p);
        }
        const auto planted = names_in(share);
        for (const std::string& source : {std::string("sub"), std::string("m.bin"), long_name}) {
            SCOPED_TRACE(std::string(upload ? "upload " : "download ") + source.substr(0, 8));
            auto r = upload ? cp({(work_ / source).string(), remote(share) + "/"})
                            : cp({remote(work_ / source), share.string() + "/"});
            ASSERT_EQ(r.status.code, std::optional<int>(0)) << r.err;
            if (source == "sub") EXPECT_EQ(slurp(share / "sub" / "x.txt"), "mine");
            else EXPECT_EQ(slurp(share / source), slurp(work_ / source));
        }
        EXPECT_EQ(slurp(sub_part / "keep.txt"), "keep");
        EXPECT_EQ(slurp(sub_part / "deep" / "keep2"), "keep2");
        EXPECT_EQ(slurp(m_part), "theirs");
        EXPECT_EQ(slurp(long_part), "theirs");
        EXPECT_EQ(fs::status(sub_part).permissions(), fs::perms::owner_all);
        auto left = planted;
        left.insert({"sub", "m.bin", long_name});
        EXPECT_EQ(names_in(share), left) << "nothing of the copies' own beside them";
    }
}

// A link another user planted at the part name is stood aside from, on either road: the copy lands,
// and the link and what it names are left alone.
TEST_F(OneName, ALinkAnotherUserPlantedAtThePartNameIsStoodAsideFrom) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link of another user";
    const std::string data = random_bytes(300'000, 6);
    write_text(work_ / "f.bin", data);
    write_text(work_ / "victim", "precious");
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        const fs::path share = make_share(work_ / (upload ? "up" : "down"));
        const fs::path link = share / ".f.bin.ostrand-part";
        fs::create_symlink(work_ / "victim", link);
        give_to_nobody(link);
        auto r = upload ? cp({(work_ / "f.bin").string(), remote(share) + "/"})
                        : cp({remote(work_ / "f.bin"), share.string() + "/"});
        ASSERT_EQ(r.status.code, std::optional<int>(0)) << r.err;
        EXPECT_EQ(slurp(share / "f.bin"), data);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(slurp(work_ / "victim"), "precious");
        EXPECT_EQ(names_in(share), (std::set<std::string>{"f.bin", ".f.bin.ostrand-part"}));
    }
}

// Root copies a folder into a folder another user owns, where that user made the folder's name a
// link to a folder only root may read: the copy ends at once on either road, and nothing behind
// the link is replaced or added.
TEST_F(OneName, ALinkAnotherUserMadeAtAFoldersNameIsNeverMergedThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link of another user";
    fs::create_directories(work_ / "tree" / "inner");
    write_text(work_ / "tree" / "x.txt", "copied");
    write_text(work_ / "tree" / "inner" / "y.txt", "copied too");
    const fs::path vault = work_ / "vault";
    fs::create_directories(vault);
    ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
    write_text(vault / "x.txt", "root's own");
    ASSERT_EQ(::chmod((vault / "x.txt").c_str(), 0600), 0);
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        const fs::path home = work_ / (upload ? "home-up" : "home-down");
        fs::create_directories(home);
        const fs::path link = home / "tree";
        fs::create_directory_symlink(vault, link);
        give_to_nobody(home);
        auto r = upload ? cp({(work_ / "tree").string(), remote(home) + "/"})
                        : cp({remote(work_ / "tree"), home.string() + "/"});
        EXPECT_EQ(r.status.code, std::optional<int>(1)) << r.err;
        EXPECT_NE(r.err.find(link.string() + " is a link; files cannot be stored here through a link"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("try 1 stopped"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_symlink(link));
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(vault)) names.insert(e.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"x.txt"});
        EXPECT_EQ(slurp(vault / "x.txt"), "root's own");
        EXPECT_EQ(fs::status(vault / "x.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
}

// What another user made at the name of a part's resume record in a shared folder is stood aside
// from as one at the part's own name: the copy lands on either road, for a file and a folder, and
// what they made is left as it was, by root too.
TEST_F(OneName, AnotherUsersEntryAtARecordsNameIsStoodAsideFromAndLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    fs::create_directories(work_ / "sub");
    write_text(work_ / "sub" / "x.txt", "mine");
    write_text(work_ / "m.bin", random_bytes(300'000, 9));
    for (const bool upload : {true, false}) {
        const fs::path share = make_share(work_ / (upload ? "rec-up" : "rec-down"));
        for (const char* source : {"sub", "m.bin"}) {
            SCOPED_TRACE(std::string(upload ? "upload " : "download ") + source);
            const fs::path record = share / ("." + std::string(source) + ".ostrand-part.resume");
            write_text(record, "theirs");
            give_to_nobody(record);
            auto r = upload ? cp({(work_ / source).string(), remote(share) + "/"})
                            : cp({remote(work_ / source), share.string() + "/"});
            ASSERT_EQ(r.status.code, std::optional<int>(0)) << r.err;
            EXPECT_EQ(slurp(record), "theirs");
            EXPECT_EQ(names_in(share).count(source), 1u);
            fs::remove(record);
            fs::remove_all(share / source);
            EXPECT_TRUE(fs::is_empty(share)) << "nothing of the copy's own beside it";
        }
    }
}

// Another user's folder at the name older versions staged every set in, in a shared folder, no
// longer stops a copy of several sources on either road; it is left as it was.
TEST_F(OneName, AFolderAnotherUserMadeBesideASetNeverStopsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    write_text(work_ / "a.txt", "first");
    write_text(work_ / "b.bin", random_bytes(200'000, 10));
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        const fs::path share = make_share(work_ / (upload ? "set-up" : "set-down"));
        const fs::path theirs = share / ".ostrand-part";
        fs::create_directories(theirs);
        write_text(theirs / "keep", "keep");
        give_to_nobody(theirs);
        auto r = upload ? cp({(work_ / "a.txt").string(), (work_ / "b.bin").string(), remote(share) + "/"})
                        : cp({remote(work_ / "a.txt"), remote(work_ / "b.bin"), share.string() + "/"});
        EXPECT_EQ(r.status.code, std::optional<int>(0)) << r.err;
        EXPECT_EQ(slurp(share / "a.txt"), "first");
        EXPECT_EQ(slurp(share / "b.bin"), slurp(work_ / "b.bin"));
        EXPECT_EQ(slurp(theirs / "keep"), "keep");
        struct stat st {};
        ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
    }
}

// A part another copy of this user holds refuses the copy for now, naming the process that holds
// it (here the test itself).
TEST_F(OneName, APartAnotherCopyHoldsNamesTheProcessHoldingIt) {
    write_text(work_ / "f.bin", random_bytes(300'000, 7));
    const fs::path into = work_ / "into";
    fs::create_directories(into);
    const fs::path part = into / ".f.bin.ostrand-part";
    write_text(part, "held");
    ASSERT_EQ(::chmod(part.c_str(), 0600), 0);
    File held = open_rw_nofollow(part).value();
    ASSERT_TRUE(hold_part(held));
    auto r = cp({"--no-retry", (work_ / "f.bin").string(), remote(into) + "/"});
    EXPECT_EQ(r.status.code, std::optional<int>(1)) << r.err;
    // The far side names the file by the path the user gave, once it has waited for the holder.
    EXPECT_NE(r.err.find(fmt::format("another copy is writing {} (process {})", (into / "f.bin").string(), ::getpid())),
              std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(part), "held");
}

// A part another copy of this user holds is waited for where it is written, by the far side for an
// upload and by the copy itself for a download: the copy says so, stays in its first session (no
// try stopped, no new ssh), and once the holder lets go it replaces the part and lands whole. The
// test holds the part and lets go only once the copy says it waits.
TEST_F(OneName, ACopyWaitsWhereItIsForAPartAnotherCopyHoldsAndLandsOnceItIsLetGo) {
    const std::string data = random_bytes(300'000, 8);
    write_text(work_ / "f.bin", data);
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        const fs::path into = work_ / (upload ? "up" : "down");
        fs::create_directories(into);
        const fs::path part = into / ".f.bin.ostrand-part";
        write_text(part, "held");
        ASSERT_EQ(::chmod(part.c_str(), 0600), 0);
        std::optional<File> held(open_rw_nofollow(part).value());
        ASSERT_TRUE(hold_part(*held));
        // Default retries: without the wait, the copy would stop its try and start a new session.
        Child copy = start({upload ? (work_ / "f.bin").string() : remote(work_ / "f.bin"),
                            upload ? remote(into) + "/" : into.string() + "/"});
        std::string text;
        while (text.find("waiting up to") == std::string::npos && text.find("try 1 stopped") == std::string::npos &&
               !copy.wait_for(10).value())
            text += said(copy);
        text += said(copy);
        ASSERT_NE(text.find(fmt::format("f.bin (process {}); waiting up to", ::getpid())),
                  std::string::npos)
            << text;
        held.reset();
        auto ended = copy.wait_for(300'000).value();
        if (!ended) copy.kill();
        ASSERT_TRUE(ended);
        text += said(copy);
        EXPECT_EQ(ended->code, std::optional<int>(0)) << text;
        EXPECT_EQ(text.find("try 1 stopped"), std::string::npos) << text;
        EXPECT_EQ(slurp(into / "f.bin"), data);
        EXPECT_FALSE(fs::exists(part));
    }
}

// A name whose part file and record names would pass the system's limit: a copy stopped midway
// leaves its record under the short form, and the next copy finds it and sends only the rest. The
// same for a copy into a shared folder where another user's file stands at the part's first name:
// it stands aside to a name of its own, where the next copy finds its part.
TEST_F(OneName, AStoppedCopyOfA250ByteNameResumes) {
    struct Case {
        std::string name;
        bool theirs_at_first;
    } cases[] = {{std::string(250, 'n'), false}, {"r.bin", true}};
    const std::size_t size = 16'000'000;
    const std::string data = random_bytes(size, 31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 8));
        const std::string& name = c.name;
        write_text(work_ / name, data);
        const fs::path into = make_share(work_ / ("into-" + name.substr(0, 8)));
        fs::path part = part_file_name(into / name).value();
        if (c.theirs_at_first) {
            if (::geteuid() != 0) continue;  // needs root to make a file of another user
            write_text(part, "theirs");
            give_to_nobody(part);
            part = into / part_leaf(name, PartForm::hidden, 1);
        }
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
        if (c.theirs_at_first) EXPECT_EQ(slurp(part_file_name(into / name).value()), "theirs");
    }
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

// What another user made at the part names in the folder a listener receives into (a plain name's
// part file, a folder's part folder, a long name's short form, a record) never stops an upload to
// it: each lands through names of its own, and what they made is left as it was.
TEST_F(OneNameListener, AnotherUsersPartsInTheListenersFolderAreStoodAsideFrom) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    const fs::path in = make_share(root / "in");
    const std::string long_name(250, 'L');
    lab::write_random(root / "out" / "f.txt", 300'000, 41);
    lab::write_random(root / "out" / long_name, 200'000, 42);
    lab::write_random(root / "out" / "r.bin", 100'000, 43);
    fs::create_directories(root / "out" / "t");
    write_text(root / "out" / "t" / "x.txt", "mine");
    write_text(in / ".f.txt.ostrand-part", "theirs");
    fs::create_directories(in / ".t.ostrand-part" / "deep");
    write_text(in / part_leaf(long_name), "theirs");
    write_text(in / ".r.bin.ostrand-part.resume", "theirs");
    for (const auto& e : fs::directory_iterator(in)) give_to_nobody(e.path());
    const auto planted = names_in(in);
    lab::Listener l(key, {"--dir", in.string()});
    ASSERT_NE(l.port(), 0) << l.err();
    for (const std::string& source : {std::string("f.txt"), std::string("t"), long_name, std::string("r.bin")}) {
        SCOPED_TRACE(source.substr(0, 8));
        auto r = lab::run({"cp", "--key-file", key.string(), "--no-retry", (root / "out" / source).string(), l.url()},
                          state_env());
        ASSERT_EQ(r.rc, 0) << r.err;
        if (source == "t") EXPECT_EQ(slurp(in / "t" / "x.txt"), "mine");
        else EXPECT_EQ(slurp(in / source), slurp(root / "out" / source));
    }
    EXPECT_EQ(slurp(in / ".f.txt.ostrand-part"), "theirs");
    EXPECT_TRUE(fs::is_directory(in / ".t.ostrand-part" / "deep"));
    auto left = planted;
    left.insert({"f.txt", "t", long_name, "r.bin"});
    EXPECT_EQ(names_in(in), left) << "nothing of the copies' own beside them";
}

// A normal user fetching from a listener into a shared folder where root's entries stand at the
// part names lands the file through names of its own; where root's file stands at the file's own
// name, which the system does not let this user replace, the copy is refused at once, naming whose
// it is, and leaves nothing of its own beside it.
TEST_F(OneNameListener, ANormalUsersDownloadIntoASharedFolderStandsAsideAndNamesWhoseFileItCannotReplace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    lab::write_random(root / "in" / "f.txt", 300'000, 44);
    lab::write_random(root / "in" / "g.txt", 1000, 45);
    const fs::path share = make_share(root / "share");
    write_text(share / ".f.txt.ostrand-part", "root's");
    fs::create_directories(share / ".g.txt.ostrand-part");
    write_text(share / "g.txt", "root's own");
    // What the normal user runs with: a key and a state folder of its own.
    const fs::path their_key = root / "nobody.key", their_state = root / "nobody-state";
    fs::copy_file(key, their_key);
    fs::create_directories(their_state);
    for (const fs::path& p : {their_key, their_state}) give_to_nobody(p);
    lab::Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    auto as_nobody = [&](const std::string& name) {
        return lab::run_argv({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", OSTRAND_BIN, "cp",
                              "--key-file", their_key.string(), l.url(name), share.string() + "/"},
                             {"XDG_STATE_HOME=" + their_state.string(), "HOME=" + their_state.string()});
    };
    auto landed = as_nobody("f.txt");
    ASSERT_EQ(landed.rc, 0) << landed.err;
    EXPECT_EQ(slurp(share / "f.txt"), slurp(root / "in" / "f.txt"));
    struct stat st {};
    ASSERT_EQ(::stat((share / "f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    auto refused = as_nobody("g.txt");
    EXPECT_EQ(refused.rc, 1) << refused.err;
    EXPECT_NE(refused.err.find("cannot replace " + (share / "g.txt").string() + ": it was made by another user (root)"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("try 1 stopped"), std::string::npos) << refused.err;
    EXPECT_EQ(slurp(share / "g.txt"), "root's own");
    EXPECT_EQ(slurp(share / ".f.txt.ostrand-part"), "root's");
    EXPECT_EQ(names_in(share), (std::set<std::string>{"f.txt", "g.txt", ".f.txt.ostrand-part", ".g.txt.ostrand-part"}))
        << "nothing of the copies' own beside them";
}

// A set of two sources meets another user's entry (a link, a file) at one of its top names in a
// shared folder as one source does: refused at once, naming whose it is, before the rest is sent,
// and nothing of the set lands.
TEST_F(OneNameListener, ASetMeetsAnotherUsersEntryAtATopNameAsOneSourceDoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    lab::write_random(root / "in" / "f.txt", 300'000, 46);
    lab::write_random(root / "in" / "g.txt", 1000, 47);
    const fs::path their_key = root / "nobody.key", their_state = root / "nobody-state";
    fs::copy_file(key, their_key);
    fs::create_directories(their_state);
    for (const fs::path& p : {their_key, their_state}) give_to_nobody(p);
    lab::Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    struct Case {
        std::string what;
        std::vector<std::string> sources;
        bool link;         // root's entry at g.txt is a link, else a file
        std::string says;  // after the path of g.txt
    } cases[] = {
        {"one source onto a link", {"g.txt"}, true, " is a link; files cannot be stored here through a link"},
        {"two sources onto a link", {"f.txt", "g.txt"}, true, ": it was made by another user (root)"},
        {"two sources onto a file", {"f.txt", "g.txt"}, false, ": it was made by another user (root)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path share = make_share(root / ("share" + std::to_string(n++)));
        if (c.link) fs::create_symlink(root / "in" / "f.txt", share / "g.txt");
        else write_text(share / "g.txt", "root's own");
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", OSTRAND_BIN,
                                         "cp", "--key-file", their_key.string()};
        for (const auto& src : c.sources) argv.push_back(l.url(src));
        argv.push_back(share.string() + "/");
        auto r = lab::run_argv(argv, {"XDG_STATE_HOME=" + their_state.string(), "HOME=" + their_state.string()});
        EXPECT_EQ(r.rc, 1) << r.err;
        EXPECT_NE(r.err.find((share / "g.txt").string() + c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Operation not permitted"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("try 1 stopped"), std::string::npos) << r.err;
        EXPECT_EQ(fs::is_symlink(share / "g.txt"), c.link);
        EXPECT_FALSE(fs::exists(share / "f.txt") && !fs::is_symlink(share / "f.txt")) << "nothing of the set lands";
    }
}

}  // namespace
}  // namespace ostrand
