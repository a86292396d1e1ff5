// A file edited in place while it is being sent: the copy fails at once and names it, whichever
// road carries it, and the listener keeps no file that would match neither the old nor the new one.

#include <csignal>
#include <functional>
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

class SourceChange : public LabDir {};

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
        std::vector<std::string> argv{OSTRAND_BIN, "cp", "--key-file", key.string()};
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

}  // namespace
