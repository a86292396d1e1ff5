// Lab mode between real processes on loopback: keygen, listen --dir, cp of files and folders to
// and from ostrand:// addresses, the summary line, the JSON report and the route memory.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/lab_proc.hpp"
#include "platform/tcp.hpp"
#include "support/test_bytes.hpp"

namespace {

using namespace lab;
using namespace std::chrono_literals;
using ostrand::testing::slurp;

std::string last_line(const std::string& text) {
    auto t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class LabCopy : public LabDir {};

TEST_F(LabCopy, FileGoesToTheListenerAndComesBackIdentical) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    write_random(root / "big.bin", 3'000'000 + 77, 1);

    Ran up = run({"cp", "--key-file", key.string(), (root / "big.bin").string(), l.url(), "--json",
                  (root / "up.json").string()},
                 state_env());
    ASSERT_EQ(up.rc, 0) << up.err;
    EXPECT_TRUE(up.err.rfind("upload ", 0) == 0) << up.err;
    EXPECT_TRUE(ends_with(last_line(up.err), ", BLAKE3 verified")) << up.err;
    EXPECT_EQ(slurp(root / "in" / "big.bin"), slurp(root / "big.bin"));

    Ran down = run({"cp", "--key-file", key.string(), l.url("big.bin"), (root / "out").string() + "/"}, state_env());
    ASSERT_EQ(down.rc, 0) << down.err;
    EXPECT_TRUE(ends_with(last_line(down.err), ", BLAKE3 verified")) << down.err;
    EXPECT_EQ(slurp(root / "out" / "big.bin"), slurp(root / "big.bin"));

    // The report's keys in their fixed order, and the route remembered under its address.
    std::string json = slurp(root / "up.json");
    std::vector<std::string> keys{"\"tool\"", "\"version\"", "\"mode\": \"cp\"", "\"direction\": \"upload\"",
                                  "\"transport\": \"udp\"", "\"bytes\": 3000077", "\"verified\": true"};
    std::size_t at = 0;
    for (const auto& k : keys) {
        auto p = json.find(k, at);
        ASSERT_NE(p, std::string::npos) << k << "\n" << json;
        at = p;
    }
    EXPECT_EQ(json.find("\"attempts\""), std::string::npos);
    // Then the run as asked for: its paths as given, its one file, and the whole run's time, which
    // holds the transfer's.
    auto report = nlohmann::json::parse(json);
    EXPECT_EQ(report["sources"], nlohmann::json::array({(root / "big.bin").string()}));
    EXPECT_EQ(report["destination"], l.url());
    EXPECT_EQ(report["files"], 1);
    EXPECT_GE(report["run_seconds"].get<double>(), report["seconds"].get<double>());
    std::string paths = slurp(root / "state" / "ostrand" / "paths.json");
    EXPECT_NE(paths.find("\"udp:127.0.0.1:" + std::to_string(l.port()) + "\""), std::string::npos) << paths;
    EXPECT_TRUE(l.wait_lines("from 127.0.0.1:", 1)) << l.err();
    EXPECT_TRUE(l.wait_lines("to 127.0.0.1:", 1)) << l.err();
}

TEST_F(LabCopy, FolderGoesToTheListenerAndComesBackIdentical) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    fs::create_directories(root / "tree" / "sub" / "deeper");
    write_random(root / "tree" / "a.bin", 700'000, 2);
    write_random(root / "tree" / "sub" / "b.bin", 12'345, 3);
    write_random(root / "tree" / "sub" / "deeper" / "c.bin", 1, 4);
    std::ofstream(root / "tree" / "empty.txt");

    Ran up = run({"cp", "--key-file", key.string(), (root / "tree").string(), l.url(), "--json",
                  (root / "up.json").string()},
                 state_env());
    ASSERT_EQ(up.rc, 0) << up.err;
    EXPECT_TRUE(ends_with(last_line(up.err), ", BLAKE3 verified")) << up.err;
    // "-" is standard output, which holds the report alone.
    const bool dash_there = fs::exists("-");
    Ran down = run({"cp", "--key-file", key.string(), l.url("tree"), (root / "out").string(), "--json", "-"},
                   state_env());
    ASSERT_EQ(down.rc, 0) << down.err;
    EXPECT_EQ(fs::exists("-"), dash_there) << "no file named - is written";
    // The sender counts the folder's files; the receiver leaves that to its sink and says it cannot tell.
    auto up_report = nlohmann::json::parse(slurp(root / "up.json"));
    ASSERT_TRUE(nlohmann::json::accept(down.out)) << down.out;
    auto down_report = nlohmann::json::parse(down.out);
    EXPECT_EQ(up_report["files"], 4);
    EXPECT_EQ(down_report["sources"], nlohmann::json::array({l.url("tree")}));
    EXPECT_EQ(down_report["destination"], (root / "out").string());
    EXPECT_TRUE(down_report["files"].is_null());
    for (const char* rel : {"a.bin", "sub/b.bin", "sub/deeper/c.bin", "empty.txt"}) {
        EXPECT_EQ(slurp(root / "in" / "tree" / rel), slurp(root / "tree" / rel)) << rel;
        EXPECT_EQ(slurp(root / "out" / "tree" / rel), slurp(root / "tree" / rel)) << rel;
        EXPECT_TRUE(fs::exists(root / "out" / "tree" / rel)) << rel;
    }
}

// "." names the listener's whole folder: it arrives under the destination by the folder's own
// name. A refusal of this side's own checks on what arrives is final: no new try is made.
TEST_F(LabCopy, WholeFolderOfTheListenerArrivesUnderTheDestination) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    fs::create_directories(root / "in" / "sub");
    write_random(root / "in" / "a.bin", 300'000, 8);
    write_random(root / "in" / "sub" / "b.bin", 999, 9);
    fs::create_directories(root / "whole");
    Ran down = run({"cp", "--key-file", key.string(), l.url("."), (root / "whole").string() + "/"}, state_env());
    ASSERT_EQ(down.rc, 0) << down.err;
    EXPECT_TRUE(ends_with(last_line(down.err), ", BLAKE3 verified")) << down.err;
    for (const char* rel : {"a.bin", "sub/b.bin"})
        EXPECT_EQ(slurp(root / "whole" / "in" / rel), slurp(root / "in" / rel)) << rel;

    Ran refused = run({"cp", "--key-file", key.string(), l.url("a.bin"), (root / "nowhere").string() + "/"},
                      state_env());
    EXPECT_EQ(refused.rc, 1);
    // In an SSH download's words, before the listener is asked.
    EXPECT_NE(refused.err.find("ostrand: error: " + (root / "nowhere").string() + " does not exist"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("ostrand: try 1 stopped"), std::string::npos) << refused.err;
}

TEST_F(LabCopy, UploadUnderAChosenName) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    write_random(root / "x.bin", 40'000, 5);
    Ran up = run({"cp", "--key-file", key.string(), (root / "x.bin").string(), l.url("renamed.bin")}, state_env());
    ASSERT_EQ(up.rc, 0) << up.err;
    EXPECT_EQ(slurp(root / "in" / "renamed.bin"), slurp(root / "x.bin"));
}

// Refusals of the listener travel back in the hello; the listener carries on.
TEST_F(LabCopy, ListenerRefusesPathsOutsideItsFolder) {
    fs::create_directories(root / "in2");
    write_random(root / "secret.bin", 100, 6);
    fs::create_symlink(root / "secret.bin", root / "in" / "link.bin");
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    struct Case {
        std::string path, message;
    } cases[] = {
        {"../secret.bin", "../secret.bin is outside the folder this listener serves"},
        {"link.bin", "link.bin is outside the folder this listener serves"},
        {"nothing-here", "the listener does not have nothing-here"},
    };
    for (const auto& c : cases) {
        Ran r = run({"cp", "--key-file", key.string(), "--no-retry", l.url(c.path), (root / "out").string() + "/"},
                    state_env());
        EXPECT_EQ(r.rc, 1) << c.path;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.path << ": " << r.err;
    }
    EXPECT_FALSE(fs::exists(root / "out" / "secret.bin"));
    Ran up = run({"cp", "--key-file", key.string(), "--no-retry", (root / "secret.bin").string(),
                  l.url("../in2/x.bin")},
                 state_env());
    EXPECT_EQ(up.rc, 1);
    EXPECT_NE(up.err.find("is outside the folder this listener serves"), std::string::npos) << up.err;
    EXPECT_FALSE(fs::exists(root / "in2" / "x.bin"));
}

TEST_F(LabCopy, ChecksBeforeAnyPacket) {
    // No listener runs: each of these must fail on its own text, before any network.
    const std::string url = "ostrand://127.0.0.1:9/x";
    const std::string local = (root / "local.bin").string();
    write_random(local, 10, 7);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"cp", local, url}, "a ostrand:// copy needs --key-file, the key file the listener was started with"},
        {{"cp", "--key-file", key.string(), "-i", "id", "--ssh-port", "22", local, url},
         "-i, --ssh-port are for SSH copies; a ostrand listen uses --key-file"},
        {{"cp", "--key-file", key.string(), "--password-file", "pw", local, url},
         "--password-file is for SSH copies; a ostrand listen uses --key-file"},
        {{"cp", "--key-file", key.string(), url, "ostrand://127.0.0.1:9/y"},
         "copying between two listeners is not supported"},
        {{"cp", "--key-file", key.string(), url, local, "out"},
         "sources must be all on this machine or all on the same listener; to send, put "
         "ostrand://HOST[:PORT]/PATH last"},
        {{"cp", "--key-file", key.string(), url, "ostrand://127.0.0.1:10/y", "out"},
         "all the files to fetch must be on the same listener"},
        {{"cp", "--key-file", key.string(), "ostrand://127.0.0.1:9/", "out"},
         "name the file or folder to fetch, as ostrand://127.0.0.1:9/NAME"},
        {{"cp", "--key-file", key.string(), "otherhost:file", url},
         "copying between two remote hosts is not supported; run ostrand on one of them"},
        {{"cp", "--key-file", key.string(), local, "ostrand://127.0.0.1:x/y"}, "'x' is not a port"},
    };
    for (const auto& c : cases) {
        Ran r = run(c.args, state_env(), 20s);
        EXPECT_EQ(r.rc, 1) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("upload "), std::string::npos) << r.err;
    }
}

TEST_F(LabCopy, OnceEndsAfterOneSession) {
    Listener l(key, {"--dir", (root / "in").string(), "--once"});
    ASSERT_NE(l.port(), 0) << l.err();
    write_random(root / "one.bin", 1000, 8);
    Ran up = run({"cp", "--key-file", key.string(), (root / "one.bin").string(), l.url()}, state_env());
    ASSERT_EQ(up.rc, 0) << up.err;
    EXPECT_EQ(l.wait(20s), std::optional<int>(0)) << l.err();
}

TEST_F(LabCopy, OnceWithAFailedSessionEndsWithCodeOne) {
    Listener l(key, {"--dir", (root / "in").string(), "--once"});
    ASSERT_NE(l.port(), 0) << l.err();
    // A plain file already sits where the upload's folder would go.
    std::ofstream(root / "in" / "tree") << "x";
    fs::create_directories(root / "tree");
    write_random(root / "tree" / "f.bin", 1000, 9);
    Ran up = run({"cp", "--key-file", key.string(), "--no-retry", (root / "tree").string(), l.url()}, state_env());
    EXPECT_EQ(up.rc, 1) << up.err;
    EXPECT_EQ(l.wait(20s), std::optional<int>(1)) << l.err();
    EXPECT_NE(l.err().find("from 127.0.0.1:"), std::string::npos) << l.err();
}

TEST_F(LabCopy, StatusLineOnlyOnATerminal) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    write_random(root / "s.bin", 8'000'000, 10);
    // About two seconds at 40 Mb/s: long enough for the line to be redrawn.
    const std::string cmd = std::string(OSTRAND_BIN) + " cp --key-file " + key.string() + " --max-rate 40m " +
                            (root / "s.bin").string() + " " + l.url("tty.bin");
    Ran tty = run_argv({"/usr/bin/script", "-qec", cmd, "/dev/null"}, state_env());
    ASSERT_EQ(tty.rc, 0) << tty.out << tty.err;
    EXPECT_NE(tty.out.find("\rs.bin "), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find(", BLAKE3 verified"), std::string::npos) << tty.out;

    Ran pipe = run({"cp", "--key-file", key.string(), "--max-rate", "40m", (root / "s.bin").string(), l.url("pipe.bin")},
                   state_env());
    ASSERT_EQ(pipe.rc, 0) << pipe.err;
    EXPECT_EQ(pipe.err.find('\r'), std::string::npos) << pipe.err;
    EXPECT_EQ(slurp(root / "in" / "pipe.bin"), slurp(root / "s.bin"));
}

TEST_F(LabCopy, FailedSessionDoesNotEndTheListener) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    std::ofstream(root / "in" / "tree") << "x";
    fs::create_directories(root / "tree");
    write_random(root / "tree" / "f.bin", 1000, 13);
    Ran bad = run({"cp", "--key-file", key.string(), "--no-retry", (root / "tree").string(), l.url()}, state_env());
    EXPECT_EQ(bad.rc, 1) << bad.err;
    EXPECT_TRUE(l.wait_lines("from 127.0.0.1:", 1)) << l.err();
    write_random(root / "ok.bin", 5000, 14);
    Ran good = run({"cp", "--key-file", key.string(), (root / "ok.bin").string(), l.url()}, state_env());
    ASSERT_EQ(good.rc, 0) << good.err << l.err();
    EXPECT_EQ(slurp(root / "in" / "ok.bin"), slurp(root / "ok.bin"));
    EXPECT_FALSE(l.wait(0ms).has_value());
}

// As many lanes as a user can ask for, through a lossy link, up and down: every lane's writer
// soon holds a forward run and a back-fill run of resent blocks behind it, and the receiver must
// still have buffers for the runs after them.
TEST_F(LabCopy, SixteenLanesThroughALossyLinkUpAndDown) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    write_random(root / "up.bin", 16 << 20, 16);
    write_random(root / "in" / "down.bin", 16 << 20, 17);
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "upload" : "download");
        // A link of its own for each copy, whose seed loses none of the first 24 datagrams either
        // way: the hellos and their replies get through (a session whose first reply is lost ends
        // without a copy), the data does not all get through.
        e2e::Proc relay({e2e::tool("linkemu"), "udp", "--listen", "127.0.0.1:0", "--to",
                         "127.0.0.1:" + std::to_string(l.port()), "--both", "rate=1g,delay=5ms,loss=0.01", "--seed",
                         "16"});
        auto ready = relay.line("ready ", 10s);
        ASSERT_TRUE(ready) << relay.err();
        const std::string url = "ostrand://" + ready->substr(6) + "/";
        const fs::path report = root / "report.json";
        std::vector<std::string> args{"cp", "--key-file", key.string(), "--lanes", "16", "--no-retry", "--json",
                                      report.string()};
        if (up) {
            args.insert(args.end(), {(root / "up.bin").string(), url});
        } else {
            args.insert(args.end(), {url + "down.bin", (root / "out").string() + "/"});
        }
        Ran r = run(args, state_env(), 120s);
        relay.stop();
        ASSERT_EQ(relay.wait(10s), 0);
        EXPECT_EQ(r.rc, 0) << r.err << "\nlistener: " << l.err();
        if (r.rc != 0) continue;
        EXPECT_NE(slurp(report).find("\"lanes\": 16"), std::string::npos) << slurp(report);
        if (up) {
            EXPECT_EQ(slurp(root / "in" / "up.bin"), slurp(root / "up.bin"));
        } else {
            EXPECT_EQ(slurp(root / "out" / "down.bin"), slurp(root / "in" / "down.bin"));
        }
        const std::string out = relay.out();
        const auto counters = nlohmann::json::parse(out.substr(out.find('{', out.find('\n'))));
        EXPECT_GT(counters[up ? "fwd" : "rev"]["lost_random"].get<std::uint64_t>(), 0u) << out;
    }
}

TEST_F(LabCopy, TcpStreamsToTheListener) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    write_random(root / "t.bin", 2'000'000, 15);
    Ran up = run({"cp", "--key-file", key.string(), "--transport", "tcp", "--lanes", "3", (root / "t.bin").string(),
                  l.url()},
                 state_env());
    ASSERT_EQ(up.rc, 0) << up.err;
    EXPECT_NE(up.err.find(" over Ostrand (TCP) x3, BLAKE3 verified"), std::string::npos) << up.err;
    EXPECT_EQ(slurp(root / "in" / "t.bin"), slurp(root / "t.bin"));
    EXPECT_TRUE(l.wait_lines_like("from 127\\.0\\.0\\.1:[0-9]+ over TCP x3: ", 1)) << l.err();
}

// More connections that never send a hello than the listener keeps waiting at once: they hold no
// thread, and the keyed streams that come after them get through on the first try.
TEST_F(LabCopy, TcpStreamsGetThroughHundredsOfIdleConnections) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const auto at = ostrand::SockAddr::loopback(AF_INET, static_cast<std::uint16_t>(l.port()));
    std::vector<ostrand::Fd> idle;
    for (int i = 0; i < 600; ++i) {
        auto c = ostrand::tcp_connect(at, 10s);
        ASSERT_TRUE(c) << i << ": " << c.error().chain_text();
        idle.push_back(std::move(*c));
    }
    write_random(root / "t.bin", 2'000'000, 16);
    Ran up = run({"cp", "--key-file", key.string(), "--transport", "tcp", "--lanes", "4", "--no-retry",
                  (root / "t.bin").string(), l.url()},
                 state_env());
    ASSERT_EQ(up.rc, 0) << up.err;
    EXPECT_EQ(slurp(root / "in" / "t.bin"), slurp(root / "t.bin"));
}

TEST_F(LabCopy, ListenerStartChecks) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"listen", "--key-file", key.string(), "--bind", "127.0.0.1:0"},
         "give --sink (drop the data) or --dir DIR (save files there)"},
        {{"listen", "--key-file", (root / "nokey").string(), "--sink"}, "cannot read key file"},
        {{"listen", "--key-file", key.string(), "--sink", "--bind", "nonsense"}, "bad address nonsense"},
    };
    for (const auto& c : cases) {
        Ran r = run(c.args, {}, 20s);
        EXPECT_EQ(r.rc, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
