// `cmake --install` of this build into a prefix of the test's own: the program and its manual
// page land where a user looks for them, the page reads as a manual page, and a copy over SSH
// finds the installed ostrand on the far side's PATH with no --remote-path.

#include <gtest/gtest.h>

#include "sshd_fixture.hpp"
#include "support/test_bytes.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using testing::Sshd;
using testing::slurp;

class Installed : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ost-install-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        prefix_ = fs::path(tmpl) / "prefix";
        Command c;
        c.program = "cmake";
        c.args = {"--install", OSTRAND_BUILD_DIR, "--prefix", prefix_.string()};
        c.in = Stdio::Null;
        auto r = run_capture(c);
        ASSERT_TRUE(r) << r.error().chain_text();
        ASSERT_EQ(r->status.code, 0) << r->out << r->err;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(prefix_.parent_path(), ec);
    }

    static Captured run(const std::string& program, std::vector<std::string> args) {
        Command c;
        c.program = program;
        c.args = std::move(args);
        c.in = Stdio::Null;
        c.env_set = {{"MANWIDTH", "80"}};
        return run_capture(c).value();
    }

    fs::path prefix_;
};

TEST_F(Installed, TheProgramAndItsManualPageLandUnderThePrefix) {
    const fs::path bin = prefix_ / "bin" / "ostrand";
    const fs::path page = prefix_ / "share" / "man" / "man1" / "ostrand.1";
    ASSERT_TRUE(fs::exists(bin));
    EXPECT_NE(fs::status(bin).permissions() & fs::perms::others_exec, fs::perms::none);
    EXPECT_EQ(slurp(bin), slurp(OSTRAND_BIN));
    ASSERT_TRUE(fs::exists(page));

    const Captured version = run(bin.string(), {"--version"});
    EXPECT_EQ(version.status.code, 0) << version.err;

    // groff reads the page with every warning on and finds nothing to say; man shows it.
    if (::access("/usr/bin/groff", X_OK) == 0) {
        const Captured g = run("/usr/bin/groff", {"-man", "-ww", "-z", page.string()});
        EXPECT_EQ(g.status.code, 0);
        EXPECT_EQ(g.err, "");
    }
    if (::access("/usr/bin/man", X_OK) == 0) {
        const Captured m = run("/usr/bin/man", {"-P", "cat", "-l", page.string()});
        EXPECT_EQ(m.status.code, 0) << m.err;
        for (const char* heading : {"NAME", "SYNOPSIS", "COMMANDS", "EXIT STATUS", "ENVIRONMENT", "FILES"})
            EXPECT_NE(m.out.find(heading), std::string::npos) << heading;
    }
}

TEST_F(Installed, ACopyOverSshFindsTheInstalledProgramOnTheFarPath) {
    // The far login's PATH holds the prefix and the system's folders alone, as a host where
    // ostrand was installed there would.
    std::string why;
    auto sshd = Sshd::start(why, "SetEnv PATH=" + (prefix_ / "bin").string() + ":/usr/bin:/bin SHLVL=1\n");
    if (!sshd) GTEST_SKIP() << "no sshd: " << why;
    const fs::path work = sshd->dir() / "work";
    fs::create_directories(work / "in");
    testing::write_text(work / "six.txt", "hello\n");
    std::vector<std::string> args = {"cp", "-P", std::to_string(sshd->port()), "-i", (sshd->dir() / "user_key").string()};
    for (const auto& o : sshd->settings().ssh_option) {
        args.push_back("-o");
        args.push_back(o);
    }
    args.push_back((work / "six.txt").string());
    args.push_back(sshd->destination() + ":" + (work / "in").string() + "/");
    const Captured copied = run((prefix_ / "bin" / "ostrand").string(), args);
    EXPECT_EQ(copied.status.code, 0) << copied.err;
    EXPECT_EQ(slurp(work / "in" / "six.txt"), slurp(work / "six.txt"));
}

}  // namespace
}  // namespace ostrand
