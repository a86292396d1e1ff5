// Secrets given to the server commands stay out of sight: a running command's line in the
// process list no longer holds its API key, passcode or link token, and OSTRAND_DEBUG traces never
// show the API key.

#include "e2e/server_fixture.hpp"
#include "support/test_bytes.hpp"
#include "tools/recording_listener.hpp"

namespace {

using e2e::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrand::testing::slurp;

class SecretsRun : public e2e::ServerRun {};

TEST_F(SecretsRun, CommandLineLosesTheSecretsOnceRead) {
    write(tmp_ / "f.txt", "hi");
    const std::string key = "api-key-7f3e9c", passcode = "pass-4d81b2", token = "link-token-90c6a3";
    const std::string file = (tmp_ / "f.txt").string(), dest = dl().string();
    struct Case {
        std::vector<std::string> args;  // "SERVER" stands for the server's address
        std::string option;
        std::string secret;
    } cases[] = {
        {{"spaces", "--server", "SERVER", "--token", key}, "--token", key},
        {{"ls", "Mine", "--server", "SERVER", "--token=" + key}, "--token=", key},
        {{"get", "Mine:/f.txt", dest, "--server", "SERVER", "--token", key}, "--token", key},
        {{"send", "Mine:/f.txt", file, "--server", "SERVER", "--token", key}, "--token", key},
        {{"get", "SERVER/r/tok", dest, "--passcode", passcode}, "--passcode", passcode},
        {{"send", "SERVER/send/tok", file, "--passcode=" + passcode}, "--passcode=", passcode},
        // A link's token is its secret; the server's address stays in sight.
        {{"get", "SERVER/r/" + token, dest}, "https://127.0.0.1:", token},
        {{"send", "SERVER/send/" + token + "/", file}, "https://127.0.0.1:", token},
    };
    for (const auto& c : cases) {
        // The server is a listener that takes the connection and never answers: a command that
        // reached it has read its arguments, and waits there.
        testtools::RecordingListener far;
        std::vector<std::string> argv = {OSTRAND_BIN};
        for (std::string a : c.args) {
            if (a.starts_with("SERVER")) a.replace(0, 6, "https://127.0.0.1:" + std::to_string(far.port()));
            argv.push_back(a);
        }
        const std::string what = c.args[0] + " " + c.option;
        lab::Child p(argv, env());
        ASSERT_TRUE(far.wait_connection(20s)) << what;
        const std::string cmdline = slurp("/proc/" + std::to_string(p.pid()) + "/cmdline");
        EXPECT_NE(cmdline.find(c.option), std::string::npos) << what;
        EXPECT_EQ(cmdline.find(c.secret), std::string::npos) << what;
    }
}

TEST_F(SecretsRun, TracesNeverShowTheApiKey) {
    const std::string key = "api-key-7f3e9c", wrong = "api-key-wr0ng5";
    fs::create_directories(tmp_ / "store");
    write(tmp_ / "store" / "a.txt", "from the space");
    write(tmp_ / "b.txt", "to the space");
    server_->load({{"keys", {key}},
                   {"spaces", {{{"id", "p1"}, {"name", "Mine"}, {"kind", "personal"}, {"level", "owner"}}}},
                   {"listings", {{"p1", {{"", {{{"name", "a.txt"}, {"kind", "file"}}}}}}}},
                   {"spaceRoots", {{"p1", (tmp_ / "store").string()}}}});
    const std::string server = "OSTRAND_SERVER=" + server_->base();
    struct Case {
        std::vector<std::string> args;
        std::string key;  // given in OSTRAND_TOKEN
        int rc;
    } cases[] = {
        {{"spaces"}, key, 0},
        {{"ls", "~", "--token", key}, "", 0},
        {{"get", "~:/a.txt", dl().string() + "/"}, key, 0},
        {{"send", "~:/b.txt", (tmp_ / "b.txt").string()}, key, 0},
        {{"spaces"}, wrong, 1},
    };
    for (const auto& c : cases) {
        auto r = run(c.args, {server, c.key.empty() ? "OSTRAND_TOKEN" : "OSTRAND_TOKEN=" + c.key, "OSTRAND_DEBUG=1"});
        EXPECT_EQ(r.rc, c.rc) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("https GET "), std::string::npos) << "traces were written";
        EXPECT_EQ(r.err.find("api-key-"), std::string::npos) << c.args[0] << ": " << r.err;
    }
    EXPECT_EQ(slurp(dl() / "a.txt"), "from the space");
    EXPECT_EQ(slurp(tmp_ / "store" / "b.txt"), "to the space");
}

}  // namespace
