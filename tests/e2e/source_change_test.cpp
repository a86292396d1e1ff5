// A file edited in place while it is being sent fails the try and names it, whichever road carries
// it; the listener keeps no file that would match neither the old nor the new one, and the next try
// reads the file (or walks the folder) afresh. A chmod or a new hard link changes no byte: the copy
// goes on.

#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"

namespace {

using namespace lab;
using namespace std::chrono_literals;

// Whether process `pid` holds `file` open.
bool holds_open(pid_t pid, const fs::path& file) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        std::error_code rc;
        if (fs::read_symlink(e.path(), rc) == file) return true;
    }
    return false;
}

// What `dd conv=notrunc` does: a few bytes overwritten in the middle, the size kept.
void edit_in_place(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "edited", 6, 1'000'000), 6);
    ::close(fd);
}

// Whether a datagram waits at UDP port `port` of the loopback address: a held listener's first
// hello, which the copy sends only once it has walked its sources.
bool datagram_waits_at(int port) {
    std::ifstream in("/proc/net/udp");
    const std::string at = fmt::format("0100007F:{:04X}", port);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues;
        if (!(f >> slot >> local >> remote >> state >> queues) || local != at) continue;
        const auto colon = queues.find(':');
        if (colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) != 0) return true;
    }
    return false;
}

class SourceChange : public LabDir {};

// With no new try allowed, the edit ends the copy.
TEST_F(SourceChange, FileEditedWhileSentFailsNamingIt) {
    struct Case {
        const char* road;
        std::vector<std::string> args;
        // Edit during the transfer (rate-limited, so it lasts seconds); else while the listener is
        // held still, after the copy opened the file and before it could read it.
        bool mid_send;
    } cases[] = {
        {"UDP lanes, mid-send", {"--max-rate", "40m"}, true},
        {"UDP lanes, before the reads", {}, false},
        {"TCP streams, before the reads", {"--transport", "tcp", "--lanes", "3"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        fs::remove_all(root / "in");
        fs::create_directories(root / "in");
        Listener l(key, {"--dir", (root / "in").string()});
        ASSERT_NE(l.port(), 0) << l.err();
        const fs::path src = fs::canonical(root) / "s.bin";
        write_random(src, 24'000'000, 48);
        // Well away from any clock tick of the edit below, which then shows in the modification time.
        fs::last_write_time(src, fs::last_write_time(src) - 1h);
        std::vector<std::string> argv{OSTRAND_BIN, "cp", "--key-file", key.string(), "--no-retry"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {src.string(), l.url()});
        if (!c.mid_send) l.signal(SIGSTOP);
        e2e::Proc cp(argv, state_env());
        if (c.mid_send) {
            ASSERT_TRUE(wait_for([&] { return fs::exists(root / "in" / ".s.bin.ostrand-part"); }, 60s)) << cp.err();
            edit_in_place(src);
        } else {
            const bool opened = wait_for([&] { return holds_open(cp.pid(), src) || cp.wait(0ms); }, 60s) &&
                                holds_open(cp.pid(), src);
            if (opened) edit_in_place(src);
            l.signal(SIGCONT);
            ASSERT_TRUE(opened) << cp.err();
        }
        const auto rc = cp.wait(180s);
        ASSERT_TRUE(rc.has_value()) << cp.err();
        EXPECT_NE(*rc, 0) << cp.err();
        EXPECT_NE(cp.err().find(src.string() + " changed while it was being sent"), std::string::npos) << cp.err();
        EXPECT_EQ(cp.err().find("verified"), std::string::npos) << cp.err();
        EXPECT_EQ(cp.err().find("starting again"), std::string::npos) << cp.err();
        EXPECT_FALSE(fs::exists(root / "in" / "s.bin"));
    }
}

// A copy the edit stopped starts again, within the tries allowed, and reads the file afresh: on
// either side of a listener, over either transport, and for a folder, which is walked again.
TEST_F(SourceChange, AnEditWhileSentIsSentAgainOnTheNextTry) {
    struct Case {
        const char* road;
        std::vector<std::string> args;
        bool upload;
        bool folder = false;  // edited after the walk and before its reads, while the listener is held
    } cases[] = {
        {"UDP lanes, upload", {"--max-rate", "40m"}, true},
        {"TCP streams, upload", {"--transport", "tcp", "--max-rate", "40m"}, true},
        {"UDP lanes, download", {"--max-rate", "40m"}, false},
        {"UDP lanes, a folder", {}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        for (const char* d : {"in", "out", "tree"}) {
            fs::remove_all(root / d);
            fs::create_directories(root / d);
        }
        Listener l(key, {"--dir", (root / "in").string()});
        ASSERT_NE(l.port(), 0) << l.err();
        const fs::path src = fs::canonical(root) / (c.folder ? "tree/s.bin" : c.upload ? "s.bin" : "in/s.bin");
        write_random(src, c.folder ? 3'000'000 : 24'000'000, 49);
        if (c.folder) write_random(root / "tree" / "other.bin", 1'000'000, 50);
        fs::last_write_time(src, fs::last_write_time(src) - 1h);
        std::vector<std::string> argv{OSTRAND_BIN, "cp", "--key-file", key.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (c.folder) argv.insert(argv.end(), {src.parent_path().string(), l.url()});
        else if (c.upload) argv.insert(argv.end(), {src.string(), l.url()});
        else argv.insert(argv.end(), {l.url("s.bin"), (root / "out").string() + "/"});
        if (c.folder) l.signal(SIGSTOP);
        e2e::Proc cp(argv, state_env());
        if (c.folder) {
            const bool walked = wait_for([&] { return datagram_waits_at(l.port()) || cp.wait(0ms); }, 60s);
            edit_in_place(src);
            l.signal(SIGCONT);
            ASSERT_TRUE(walked) << cp.err();
        } else {
            const fs::path part = root / (c.upload ? "in" : "out") / ".s.bin.ostrand-part";
            ASSERT_TRUE(wait_for([&] { return fs::exists(part); }, 60s)) << cp.err();
            edit_in_place(src);
        }
        const auto rc = cp.wait(180s);
        ASSERT_EQ(rc, std::optional<int>(0)) << cp.err();
        // The far side names its file as the user knows it, by its last name.
        EXPECT_NE(cp.err().find("s.bin changed while it was being sent"), std::string::npos) << cp.err();
        EXPECT_NE(cp.err().find("starting again"), std::string::npos) << cp.err();
        const fs::path placed = c.folder ? root / "in" / "tree" / "s.bin" : root / (c.upload ? "in" : "out") / "s.bin";
        EXPECT_TRUE(ostrand::testing::slurp(placed) == ostrand::testing::slurp(src)) << "not the file as edited";
        if (c.folder)
            EXPECT_TRUE(ostrand::testing::slurp(root / "in" / "tree" / "other.bin") ==
                        ostrand::testing::slurp(root / "tree" / "other.bin"));
    }
}

// A chmod of the file, or a new hard link to it, while it is sent: its bytes and its time stay, so
// the copy goes on to its end, checked, on the first try.
TEST_F(SourceChange, AChmodOrANewLinkWhileSentIsNoChange) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool link;  // else chmod
    } cases[] = {
        {"chmod, UDP lanes", {"--max-rate", "40m"}, false},
        {"a new link, UDP lanes", {"--max-rate", "40m"}, true},
        {"chmod, TCP streams", {"--transport", "tcp", "--max-rate", "40m"}, false},
        {"a new link, TCP streams", {"--transport", "tcp", "--max-rate", "40m"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root / "in");
        fs::create_directories(root / "in");
        fs::remove(root / "s.link");
        Listener l(key, {"--dir", (root / "in").string()});
        ASSERT_NE(l.port(), 0) << l.err();
        const fs::path src = fs::canonical(root) / "s.bin";
        write_random(src, 12'000'000, 51);
        fs::permissions(src, fs::perms(0644));
        std::vector<std::string> argv{OSTRAND_BIN, "cp", "--key-file", key.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {src.string(), l.url()});
        e2e::Proc cp(argv, state_env());
        ASSERT_TRUE(wait_for([&] { return fs::exists(root / "in" / ".s.bin.ostrand-part"); }, 60s)) << cp.err();
        if (c.link) fs::create_hard_link(src, root / "s.link");
        else fs::permissions(src, fs::perms(0600));
        const auto rc = cp.wait(180s);
        ASSERT_EQ(rc, std::optional<int>(0)) << cp.err();
        EXPECT_EQ(cp.err().find("changed while it was being sent"), std::string::npos) << cp.err();
        EXPECT_EQ(cp.err().find("starting again"), std::string::npos) << cp.err();
        EXPECT_NE(cp.err().find("BLAKE3 verified"), std::string::npos) << cp.err();
        EXPECT_TRUE(ostrand::testing::slurp(root / "in" / "s.bin") == ostrand::testing::slurp(src));
    }
}

}  // namespace
