// The built program as a user meets it: streams and exit codes.
#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/test_bytes.hpp"

namespace ostrand::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

ProcessResult run(const std::vector<std::string>& args, ProcessOptions options = {}) {
    // The password-helper marker must not leak in from a surrounding ssh session.
    options.env.insert(options.env.begin(), {"OSTRAND_SSH_ASKPASS", std::nullopt});
    return run_process(OSTRAND_BIN, args, options);
}

TEST(Program, NoArgumentsShortHelpOnStandardErrorExitTwo) {
    auto r = run({});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("Fast file copy over long, lossy network paths\n"));
}

TEST(Program, VersionOnStandardOutput) {
    auto a = run({"-V"});
    auto b = run({"--version"});
    EXPECT_EQ(a.exit_code, 0);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.out, b.out);
    EXPECT_THAT(a.out, MatchesRegex("ostrand 2\\.16\\.0 \\([0-9a-f]{7}\\)\nSupport: Current\\.\n"));
}

TEST(Program, HelpOnStandardOutput) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"help", "cp"}, {"listen", "-h"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_THAT(r.out, HasSubstr("Usage: ostrand"));
    }
}

// The parser's usage errors carry the program's own heading, as every other error line does.
TEST(Program, UsageErrorsOnStandardErrorExitTwo) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"frob"},
                                                                  {"--ca-file", "a.pem"},
                                                                  {"cp"},
                                                                  {"listen"},
                                                                  {"keygen", "x"},
                                                                  {"cp", "--lanes", "x", "a", "b"},
                                                                  {"cp", "--quite", "a", "b"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 2) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, StartsWith("ostrand: error: "));
        EXPECT_THAT(r.err, HasSubstr("Usage: ostrand"));
    }
    EXPECT_THAT(run({"cp", "--quite", "a", "b"}).err,
                StartsWith("ostrand: error: unexpected argument '--quite' found\n\n  tip: did you mean --quiet?\n"));
}

// What the command itself refuses after the parser let it pass (a rate it cannot read, a copy with no
// destination) is the command's error: one line under the same heading, exit code 1.
TEST(Program, ValuesAndPathsTheCommandRefusesEndWithOne) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"cp", "--max-rate", "10x", "a", "h:b"}, "ostrand: error: --max-rate: \"10x\" is not a rate"},
        {{"cp", "a"}, "ostrand: error: give one or more sources and a destination, or a --ticket and the local paths\n"},
        {{"cp", "a", "b"},
         "ostrand: error: one side must be remote: [user@]host:path over SSH, or ostrand://HOST[:PORT]/PATH for a "
         "ostrand listen\n"},
        {{"cp", "--retry-for", "soon", "a", "h:b"}, "ostrand: error: --retry-for: "},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[1];
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, StartsWith(c.line)) << c.args[1];
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(Program, InheritsNoDescriptorBeyondTheStandardThree) {
    // A descriptor this process leaves open across exec, as a test runner's log often is.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
    auto r = run_process("/bin/sh", {"-c", probe + " && echo open || echo closed"});
    ::close(fd);
    EXPECT_EQ(r.out, "closed\n");
}

TEST(Program, KeygenPrintsAKey) {
    auto r = run({"keygen"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, MatchesRegex("[0-9a-f]{64}\n"));
    EXPECT_NE(r.out, run({"keygen"}).out);
}

// The documented `keygen > lab.key` under the usual umask leaves the key readable by everyone: the
// key is still written, with a hint on how to close the file.
TEST(Program, KeygenIntoAFileOthersCanReadSaysHowToCloseIt) {
    char tmpl[] = "/tmp/ostrand-keygen-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    struct Case {
        const char* umask;
        std::filesystem::perms mode;
        bool hint;
    } cases[] = {{"022", std::filesystem::perms(0644), true}, {"077", std::filesystem::perms(0600), false}};
    for (const auto& c : cases) {
        const auto key = dir / (std::string("lab-") + c.umask + ".key");
        auto r = run_process("/bin/sh", {"-c", std::string("umask ") + c.umask + " && exec \"$0\" keygen > \"$1\"",
                                         OSTRAND_BIN, key.string()},
                             {.env = {{"OSTRAND_SSH_ASKPASS", std::nullopt}}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, c.hint ? "ostrand: warning: key file " + key.string() +
                                      " can be read by other users; make it private with chmod 600\n"
                                : "")
            << c.umask;
        EXPECT_EQ(std::filesystem::status(key).permissions(), c.mode) << c.umask;
        EXPECT_THAT(slurp(key), MatchesRegex("[0-9a-f]{64}\n"));
    }
    std::filesystem::remove_all(dir);
}

TEST(Program, HandlerErrorsEndWithOne) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"daemon", "--port", "1"}, "ostrand: error: the ostrand daemon is not built for this system yet; serve opens its own port\n"},
        {{"serve", "6a6f62"}, "ostrand (remote side): error: bad job from the client: expected value at line 1 column 1\n"},
        {{"relay", "1"}, "ostrand (remote side): error: cannot reach local port 1: Connection refused (os error 111)\n"},
        {{"listen", "--key-file", "no-such.key"},
         "ostrand: error: cannot read key file no-such.key: No such file or directory (os error 2)\n"},
        // The certificates are read before any command, from --ca-file on either side of it.
        {{"get", "https://h/r/T", "--ca-file", "a.pem"},
         "ostrand: error: could not read a.pem: No such file or directory (os error 2)\n"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.line);
    }
}

TEST(Program, PasswordHelperModeSkipsTheCommandLine) {
    // Even empty, the marker selects the helper, and arguments that would be a usage error are not read.
    auto r = run({"--no-such-option"}, {.env = {{"OSTRAND_SSH_ASKPASS", ""},
                                                {"OSTRAND_ASKPASS_ADDR", "x"},
                                                {"OSTRAND_ASKPASS_TOKEN", "t"}}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ostrand: bad askpass address: invalid socket address syntax\n");
}

}  // namespace
}  // namespace ostrand::testing
