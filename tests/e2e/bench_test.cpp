// The speed test against a listener that drops what it receives.

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "support/test_bytes.hpp"

namespace {

using namespace lab;
using namespace std::chrono_literals;
using ostrand::testing::slurp;

// Adds nothing to LabDir and only names the suite; gtest builds a fresh fixture for each test, so
// no test sees another's files.
class BenchSink : public LabDir {};

TEST_F(BenchSink, BySizeAndByTime) {
    Listener l(key, {"--sink"});
    // Port 0 means the listener did not come up; stopping here keeps a useless address out of the
    // runs below.
    ASSERT_NE(l.port(), 0) << l.err();
    const std::string url = "ostrand://127.0.0.1:" + std::to_string(l.port());

    Ran sized = run({"bench", "--key-file", key.string(), url, "--size", "20M", "--json", (root / "b.json").string()},
                    state_env());
    ASSERT_EQ(sized.rc, 0) << sized.err;
    EXPECT_NE(sized.err.find("upload 20.0 MiB in "), std::string::npos) << sized.err;
    // A rate divided by a zero duration would print as "inf". The search covers the whole of
    // standard error, so a word such as "info" there would fail it too.
    EXPECT_EQ(sized.err.find("inf"), std::string::npos);
    std::string json = slurp(root / "b.json");
    EXPECT_NE(json.find("\"mode\": \"bench\""), std::string::npos) << json;
    // Sizes count in powers of 1024: 20M is 20 * 1024 * 1024 = 20971520 bytes, the same amount the
    // summary shows as 20.0 MiB.
    EXPECT_NE(json.find("\"bytes\": 20971520"), std::string::npos) << json;

    // A size that is no size is not read when a time is given.
    Ran timed = run({"bench", "--key-file", key.string(), url, "--time", "1", "--size", "lots"}, state_env());
    ASSERT_EQ(timed.rc, 0) << timed.err;
    EXPECT_NE(timed.err.find("upload "), std::string::npos) << timed.err;
    // One listener serves both runs, so its log must name the loopback peer twice, once for each.
    EXPECT_TRUE(l.wait_lines("from 127.0.0.1:", 2)) << l.err();
    EXPECT_FALSE(std::filesystem::exists("lots"));
}

TEST_F(BenchSink, OverTcpStreamsNoCheckIsNoFailedCheck) {
    // A discard sink has no digest to compare: the summary must not report a failed check.
    Listener l(key, {"--sink"});
    ASSERT_NE(l.port(), 0) << l.err();
    const std::string url = "ostrand://127.0.0.1:" + std::to_string(l.port());
    Ran r = run({"bench", "--key-file", key.string(), url, "--size", "8M", "--transport", "tcp"}, state_env());
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("upload 8.0 MiB in "), std::string::npos) << r.err;
    // The summary must name TCP, or a run that went another way would pass unnoticed.
    EXPECT_NE(r.err.find("over Ostrand (TCP)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("VERIFY FAILED"), std::string::npos) << r.err;
}

// Some rows break two rules at once and so fix the order of the checks: the --time rows also lack
// --key-file, yet the time is what must be reported.
TEST_F(BenchSink, Refusals) {
    struct Case {
        std::vector<std::string> args;
        // Only a part of standard error: for the bad size it is enough that the word "lots" comes
        // back.
        std::string message;
    } cases[] = {
        {{"bench", "ostrand://127.0.0.1:9", "--time", "0"}, "--time must be a positive number of seconds"},
        {{"bench", "ostrand://127.0.0.1:9", "--time", "inf"}, "--time must be a positive number of seconds"},
        {{"bench", "ostrand://127.0.0.1:9", "--time", "nan"}, "--time must be a positive number of seconds"},
        {{"bench", "ostrand://127.0.0.1:9"}, "a ostrand:// address needs --key-file"},
        {{"bench", "--connect", "127.0.0.1:9"}, "--connect needs --key-file"},
        {{"bench"}, "give a [user@]host, or ostrand://HOST[:PORT] --key-file FILE"},
        {{"bench", "--size", "lots"}, "lots"},
        {{"bench", "--transport", "https", "h"}, "--transport https is for a transfer with a Ostrand Server"},
        // The password source is checked before any ssh starts (this ssh does not exist).
        {{"bench", "--password-file", "/nonexistent", "--ssh", "/nonexistent-ssh", "user@h"},
         "ostrand: error: cannot read password file /nonexistent: "},
        {{"bench", "--password-env", "OSTRAND_BENCH_NO_SUCH_VAR", "--ssh", "/nonexistent-ssh", "user@h"},
         "ostrand: error: --password-env OSTRAND_BENCH_NO_SUCH_VAR: that environment variable is not set"},
    };
    for (const auto& c : cases) {
        Ran r = run(c.args, state_env(), 20s);
        // EXPECT, not ASSERT, so that one failing row does not hide the rows after it; the message
        // tells which row it was.
        EXPECT_EQ(r.rc, 1) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
