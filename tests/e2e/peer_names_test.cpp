// Names between two ends of this system, over SSH either way and to and from a listener: a name
// with ':' or '\' is plain bytes here and copies on every road, in a folder, in a set of sources
// and alone; a refusal that follows from the sources alone (two with one last name, ostrand's own
// name inside a folder) ends the copy on its first try; and a folder download onto a disk here
// that fills names the file by its own path in the folder.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e/lab_ssh_suite.hpp"
#include "engine/session/connect.hpp"
#include "engine/session/key_file.hpp"
#include "engine/stream/stream_request.hpp"
#include "platform/notices.hpp"
#include "support/mounted.hpp"

namespace {

using namespace lab;
using ostrand::testing::slurp;

// A copy ends well within this; past it the copy counts as hanging.
constexpr auto kCopyLimit = std::chrono::seconds(120);

// A file's bytes under the empty name, or every entry below a folder with its kind and content;
// nothing for nothing there.
std::map<std::string, std::string> contents(const fs::path& p) {
    if (!fs::exists(p)) return {};
    if (fs::is_regular_file(p)) return {{"", slurp(p)}};
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(p)) {
        const auto rel = fs::relative(e.path(), p).string();
        out[rel] = e.is_directory() ? "folder" : slurp(e.path());
    }
    return out;
}

// A folder as a log rotation, a mail store and another system leave them.
void write_box(const fs::path& at, unsigned seed) {
    fs::create_directories(at / "Maildir" / "cur");
    write_random(at / "10:00.log", 1000, seed);
    write_random(at / "Maildir" / "cur" / "123.M1P2.host:2,S", 70'000, seed + 1);
    write_random(at / "back\\slash.txt", 10, seed + 2);
}

class PeerNames : public LabSshSuite<PeerNames> {
protected:
    PeerNames() : LabSshSuite(kCopyLimit) {}

    void SetUp() override {
        LabSshSuite::SetUp();
        if (IsSkipped()) return;
        here_ = work_ / "here";
        far_ = work_ / "far";
        got_ = work_ / "got";
        for (const auto& p : {here_, far_, got_}) fs::create_directories(p);
    }

    // Folders for each road's copy to land in, below `parent`.
    static void make_folders(const fs::path& parent, const std::vector<std::string>& names) {
        for (const auto& n : names) fs::create_directories(parent / n);
    }

    fs::path here_, far_, got_;
};

TEST_F(PeerNames, NamesWithAColonOrABackslashCopyOnEveryRoad) {
    // Here holds the folder and the file alone, so that a set of both lands as here is.
    write_box(here_ / "box", 1);
    write_random(here_ / "12:30.txt", 5000, 4);
    write_box(far_ / "box", 5);
    write_random(far_ / "12:30.txt", 5000, 8);
    make_folders(far_, {"up-ssh", "up-lab", "set-ssh", "set-lab", "one-ssh", "one-lab"});
    make_folders(got_, {"ssh", "lab", "one-ssh", "one-lab"});
    Listener l(key_, {"--dir", far_.string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const std::string box = (here_ / "box").string(), file = (here_ / "12:30.txt").string();
    struct Road {
        std::string what;
        Ran ran;
        fs::path landed, sent;
    };
    const std::vector<Road> roads = {
        {"a folder over SSH, up", over_ssh({"--no-retry", box, remote(far_ / "up-ssh") + "/"}),
         far_ / "up-ssh" / "box", here_ / "box"},
        {"a folder over SSH, down", over_ssh({"--no-retry", remote(far_ / "box"), (got_ / "ssh").string() + "/"}),
         got_ / "ssh" / "box", far_ / "box"},
        {"a folder to a listener", to_listener({"--no-retry", box, l.url("up-lab/")}),
         far_ / "up-lab" / "box", here_ / "box"},
        {"a folder from a listener", to_listener({"--no-retry", l.url("box"), (got_ / "lab").string() + "/"}),
         got_ / "lab" / "box", far_ / "box"},
        {"a set over SSH", over_ssh({"--no-retry", box, file, remote(far_ / "set-ssh") + "/"}), far_ / "set-ssh",
         here_},
        {"a set to a listener", to_listener({"--no-retry", box, file, l.url("set-lab/")}),
         far_ / "set-lab", here_},
        {"a file over SSH, up", over_ssh({"--no-retry", file, remote(far_ / "one-ssh") + "/"}),
         far_ / "one-ssh" / "12:30.txt", here_ / "12:30.txt"},
        {"a file over SSH, down", over_ssh({"--no-retry", remote(far_ / "12:30.txt"), (got_ / "one-ssh").string() + "/"}),
         got_ / "one-ssh" / "12:30.txt", far_ / "12:30.txt"},
        {"a file to a listener", to_listener({"--no-retry", file, l.url("one-lab/")}),
         far_ / "one-lab" / "12:30.txt", here_ / "12:30.txt"},
        {"a file from a listener", to_listener({"--no-retry", l.url("12:30.txt"), (got_ / "one-lab").string() + "/"}),
         got_ / "one-lab" / "12:30.txt", far_ / "12:30.txt"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.what);
        EXPECT_EQ(road.ran.rc, 0) << road.ran.err;
        EXPECT_EQ(contents(road.landed), contents(road.sent));
    }
}

// Two sources with one last name, and ostrand's own name inside a folder, are refused the same way
// on every try: the first ends the copy, and nothing lands. Each copy may try twice, so a second
// try would show.
TEST_F(PeerNames, RefusalsThatFollowFromTheSourcesEndOnTheFirstTry) {
    for (const char* sub : {"a", "b"}) {
        fs::create_directories(here_ / sub);
        write_random(here_ / sub / "x.txt", 100, 1);
    }
    for (const auto& p : {here_ / "own", far_ / "own"}) {
        fs::create_directories(p);
        write_random(p / "keep.txt", 100, 2);
        write_random(p / ".f.bin.ostrand-part", 100, 3);
    }
    make_folders(far_, {"dup-ssh", "dup-lab", "own-ssh", "own-lab"});
    make_folders(got_, {"own-ssh", "own-lab"});
    Listener l(key_, {"--dir", far_.string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const std::string a = (here_ / "a" / "x.txt").string(), b = (here_ / "b" / "x.txt").string();
    const std::string own = (here_ / "own").string();
    const std::string dup = "duplicate name x.txt in the transfer";
    const std::string sent_own = "cannot send " + (here_ / "own" / ".f.bin.ostrand-part").string() +
                                 ": the name .f.bin.ostrand-part is reserved for ostrand's own files";
    const std::string fetched_own = (far_ / "own" / ".f.bin.ostrand-part").string() +
                                    ": the name .f.bin.ostrand-part is reserved for ostrand's own files";
    struct Row {
        std::string what;
        Ran ran;
        std::string says;
        fs::path dest;  // stays empty
    };
    const std::vector<Row> rows = {
        {"two sources with one last name over SSH", over_ssh({"--retry-max", "2", a, b, remote(far_ / "dup-ssh") + "/"}),
         dup, far_ / "dup-ssh"},
        {"two sources with one last name to a listener",
         to_listener({"--retry-max", "2", a, b, l.url("dup-lab/")}), dup, far_ / "dup-lab"},
        {"ostrand's own name in a folder sent over SSH",
         over_ssh({"--retry-max", "2", own, remote(far_ / "own-ssh") + "/"}), sent_own, far_ / "own-ssh"},
        {"ostrand's own name in a folder sent to a listener",
         to_listener({"--retry-max", "2", own, l.url("own-lab/")}), sent_own,
         far_ / "own-lab"},
        {"ostrand's own name in a folder fetched over SSH",
         over_ssh({"--retry-max", "2", remote(far_ / "own"), (got_ / "own-ssh").string() + "/"}), fetched_own, got_ / "own-ssh"},
        {"ostrand's own name in a folder fetched from a listener",
         to_listener({"--retry-max", "2", l.url("own"), (got_ / "own-lab").string() + "/"}), "the name .f.bin.ostrand-part is reserved for ostrand's own files",
         got_ / "own-lab"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.ran.rc, 1) << row.ran.err;
        EXPECT_NE(error_line(row.ran.err).find(row.says), std::string::npos) << row.ran.err;
        EXPECT_EQ(row.ran.err.find("try 1 stopped"), std::string::npos) << "tried again\n" << row.ran.err;
        EXPECT_TRUE(fs::is_empty(row.dest));
    }
}

// A name that is not UTF-8 is sent with U+FFFD in place of its stray bytes and said once, its
// bytes shown; two names of a folder that become one so are both named, each with a skip line, by
// the side that lists the folder: the rest of the folder copies, either way and over streams too,
// and the copy ends failing with both names, on its first try, once the rest is in place. A
// listener says its lines in its log.
TEST_F(PeerNames, NamesThatAreNotUtf8AreSaidOnceAndTwoThatBecomeOneAreNamed) {
    for (const auto& p : {here_ / "box", far_ / "box"}) {
        fs::create_directories(p);
        write_random(p / "good.txt", 1000, 1);
        write_random(p / "solo\xfd", 100, 2);
        write_random(p / "bad\xfe", 10, 3);
        write_random(p / "bad\xff", 20, 4);
    }
    make_folders(far_, {"up-ssh", "up-lab", "up-tcp"});
    make_folders(got_, {"ssh", "ssh-tcp", "lab", "lab-tcp"});
    // One listener for each download, so that each log holds one listing of the folder.
    Listener l(key_, {"--dir", far_.string()}), down_udp(key_, {"--dir", far_.string()}),
        down_tcp(key_, {"--dir", far_.string()});
    for (const Listener* each : {&l, &down_udp, &down_tcp}) ASSERT_NE(each->port(), 0) << each->err();
    const std::string box = (here_ / "box").string();
    struct Road {
        std::string what;
        Ran ran;
        fs::path box;                  // the folder the copy was made from
        fs::path landed;               // where the rest lands
        const Listener* says = nullptr;  // the listener whose log has the lines; none: the copy's own
    };
    const std::vector<Road> roads = {
        {"up over SSH", over_ssh({"--retry-max", "2", box, remote(far_ / "up-ssh") + "/"}), here_ / "box",
         far_ / "up-ssh" / "box"},
        {"up to a listener", to_listener({"--retry-max", "2", box, l.url("up-lab/")}), here_ / "box",
         far_ / "up-lab" / "box"},
        {"up to a listener over streams", to_listener({"--retry-max", "2", "--transport", "tcp", box, l.url("up-tcp/")}),
         here_ / "box", far_ / "up-tcp" / "box"},
        {"down over SSH", over_ssh({"--retry-max", "2", remote(far_ / "box"), (got_ / "ssh").string() + "/"}),
         far_ / "box", got_ / "ssh" / "box"},
        {"down over SSH and streams",
         over_ssh({"--retry-max", "2", "--transport", "tcp", remote(far_ / "box"), (got_ / "ssh-tcp").string() + "/"}),
         far_ / "box", got_ / "ssh-tcp" / "box"},
        {"down from a listener", to_listener({"--retry-max", "2", down_udp.url("box"), (got_ / "lab").string() + "/"}),
         far_ / "box", got_ / "lab" / "box", &down_udp},
        {"down from a listener over streams",
         to_listener(
             {"--retry-max", "2", "--transport", "tcp", down_tcp.url("box"), (got_ / "lab-tcp").string() + "/"}),
         far_ / "box", got_ / "lab-tcp" / "box", &down_tcp},
    };
    const std::string replaced = "bad\uFFFD";
    const auto count = [](const std::string& text, const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.what);
        EXPECT_EQ(road.ran.rc, 1) << road.ran.err;
        const std::string bad = (road.box / "bad").string();
        const std::string last = error_line(road.ran.err);
        EXPECT_NE(last.find("the rest was copied, but not these: " + bad + "\\xfe and " + bad + "\\xff both become "),
                  std::string::npos)
            << road.ran.err;
        EXPECT_NE(last.find(replaced + " where names are sent as UTF-8"), std::string::npos) << road.ran.err;
        EXPECT_EQ(road.ran.err.find("try 1 stopped"), std::string::npos) << "tried again\n" << road.ran.err;
        const std::string lines = road.says ? road.says->err() : road.ran.err;
        const std::string renamed = (road.box / "solo").string() + "\\xfd: the name is not UTF-8, so it is sent as solo\uFFFD";
        EXPECT_EQ(count(lines, renamed), 1u) << lines;
        for (const char* stray : {"\\xfe", "\\xff"})
            EXPECT_EQ(count(lines, "skip " + bad + stray + ": its name becomes "), 1u) << lines;
        EXPECT_EQ(contents(road.landed), (std::map<std::string, std::string>{
                                             {"good.txt", slurp(road.box / "good.txt")},
                                             {"solo\uFFFD", slurp(road.box / "solo\xfd")}}));
    }
}

// A client of an older release lists no word for names left out, and would take the rest of the
// folder for all of it: a listener refuses it the folder over streams, naming both names, as it
// did before names were left out, and goes on serving.
TEST_F(PeerNames, AListenerRefusesAClientThatListsNoWordForNamesLeftOutTheFolderNamingThem) {
    fs::create_directories(far_ / "box");
    write_random(far_ / "box" / "good.txt", 100, 1);
    write_random(far_ / "box" / "bad\xfe", 10, 3);
    write_random(far_ / "box" / "bad\xff", 20, 4);
    Listener l(key_, {"--dir", far_.string()});
    ASSERT_NE(l.port(), 0) << l.err();
    auto key = ostrand::read_key_file(key_, ostrand::stderr_notices());
    ASSERT_TRUE(key) << key.error().chain_text();
    auto t = ostrand::open_tcp_streams(ostrand::SockAddr::loopback(AF_INET, l.port()), 1, *key, 7,
                                       ostrand::StreamHelloForm::Timed);
    ASSERT_TRUE(t) << t.error().chain_text();
    ostrand::StreamRequest asked;
    asked.want = {"box"};
    ASSERT_TRUE(ostrand::send_stream_request(t->streams.front().writer, asked));
    auto grant = ostrand::read_stream_grant(t->streams.front().reader);
    ASSERT_FALSE(grant) << "granted";
    const std::string bad = (far_ / "box" / "bad").string();
    EXPECT_NE(grant.error().chain_text().find(bad + "\\xfe and " + bad + "\\xff both become bad\uFFFD"), std::string::npos)
        << grant.error().chain_text() << "\n" << l.err();
    // The listener told it on the streams it was asked on, and serves on.
    Ran after = to_listener({l.url("box/good.txt"), got_.string() + "/"});
    EXPECT_EQ(after.rc, 0) << after.err << "\n" << l.err();
    EXPECT_EQ(slurp(got_ / "good.txt"), slurp(far_ / "box" / "good.txt"));
}

// What a copy passes over (a link in a folder, a FIFO a far pattern matched) is said on each road
// unless --quiet, whichever side lists it; the rest copies.
TEST_F(PeerNames, WhatACopyPassesOverIsSaidUnlessQuietOnEveryRoad) {
    for (const auto& p : {here_ / "tree", far_ / "tree"}) {
        fs::create_directories(p);
        write_random(p / "x.txt", 100, 1);
        fs::create_symlink("x.txt", p / "link");
    }
    fs::create_directories(far_ / "pat");
    write_random(far_ / "pat" / "a.dat", 100, 2);
    ASSERT_EQ(::mkfifo((far_ / "pat" / "fifo.dat").c_str(), 0600), 0);
    make_folders(far_, {"up", "up-q"});
    make_folders(got_, {"down", "down-q", "pat", "pat-q"});
    const std::string tree = (here_ / "tree").string();
    const std::string fifo_line = "skip " + (far_ / "pat" / "fifo.dat").string() + ": not a regular file";
    struct Road {
        std::string what;
        Ran ran;
        std::string line;  // empty: no skip line at all
        fs::path landed;
    };
    const std::vector<Road> roads = {
        {"a folder up", over_ssh({tree, remote(far_ / "up") + "/"}), "skip symlink " + tree + "/link",
         far_ / "up" / "tree" / "x.txt"},
        {"a folder up, quiet", over_ssh({"-q", tree, remote(far_ / "up-q") + "/"}), "", far_ / "up-q" / "tree" / "x.txt"},
        {"a folder down", over_ssh({remote(far_ / "tree"), (got_ / "down").string() + "/"}),
         "skip symlink " + (far_ / "tree" / "link").string(), got_ / "down" / "tree" / "x.txt"},
        {"a folder down, quiet", over_ssh({"-q", remote(far_ / "tree"), (got_ / "down-q").string() + "/"}), "",
         got_ / "down-q" / "tree" / "x.txt"},
        {"a far pattern", over_ssh({remote(far_ / "pat") + "/*.dat", (got_ / "pat").string() + "/"}), fifo_line,
         got_ / "pat" / "a.dat"},
        {"a far pattern, quiet", over_ssh({"-q", remote(far_ / "pat") + "/*.dat", (got_ / "pat-q").string() + "/"}), "",
         got_ / "pat-q" / "a.dat"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.what);
        EXPECT_EQ(road.ran.rc, 0) << road.ran.err;
        if (road.line.empty()) EXPECT_EQ(road.ran.err.find("skip"), std::string::npos) << road.ran.err;
        else EXPECT_NE(road.ran.err.find(road.line), std::string::npos) << road.ran.err;
        EXPECT_TRUE(fs::is_regular_file(road.landed));
    }
}

// The file is named as the user will find it, below the folder named: never by a place in the
// packed payload or the hidden part the folder is received in.
TEST_F(PeerNames, AFolderDownloadOntoADiskHereThatFillsNamesTheFileInTheFolder) {
    fs::create_directories(far_ / "fill");
    write_random(far_ / "fill" / "a.bin", 800'000, 1);
    write_random(far_ / "fill" / "b.bin", 800'000, 2);
    ostrand::testing::Mounted ssh_disk(got_ / "ssh"), lab_disk(got_ / "lab");
    if (!ssh_disk.ok_ || !lab_disk.ok_) GTEST_SKIP() << "the small disk needs a mount, and that needs root";
    Listener l(key_, {"--dir", far_.string()});
    ASSERT_NE(l.port(), 0) << l.err();
    struct Road {
        std::string what;
        Ran ran;
        fs::path disk;
    };
    const std::vector<Road> roads = {
        {"over SSH", over_ssh({"--retry-max", "2", remote(far_ / "fill"), (got_ / "ssh").string() + "/"}), got_ / "ssh"},
        {"from a listener", to_listener({"--retry-max", "2", l.url("fill"), (got_ / "lab").string() + "/"}), got_ / "lab"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.what);
        const std::string line = error_line(road.ran.err);
        EXPECT_EQ(road.ran.rc, 1) << road.ran.err;
        const std::string in_folder = "cannot write " + (road.disk / "fill").string() + "/";
        const auto at = line.find(in_folder);
        ASSERT_NE(at, std::string::npos) << road.ran.err;
        const std::string file = line.substr(at + in_folder.size(), 5);
        EXPECT_TRUE(file == "a.bin" || file == "b.bin") << road.ran.err;
        EXPECT_NE(line.find(file + ": No space left on device"), std::string::npos) << road.ran.err;
        EXPECT_EQ(line.find("packed"), std::string::npos) << road.ran.err;
        EXPECT_EQ(line.find("ostrand-part"), std::string::npos) << road.ran.err;
        EXPECT_EQ(road.ran.err.find("try 1 stopped"), std::string::npos) << "tried again\n" << road.ran.err;
    }
}

}  // namespace
