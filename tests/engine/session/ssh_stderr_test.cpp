#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/session/ssh_reason.hpp"
#include "engine/session/ssh_stderr.hpp"

namespace ostrand {
namespace {

struct Pipe {
    Fd read, write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = Fd(fds[0]);
        write = Fd(fds[1]);
    }
    void put(const std::string& s) { ASSERT_EQ(::write(write.get(), s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

// What a far side and ssh write, escape codes and a lone C1 byte among it; ssh's words about the
// shared connection; a far program's line dressed as this program's error.
const std::string kSaid =
    "ostrand: this transfer opens UDP port 47700 for itself.\n"
    "ostrand: warning: skip \x1b]0;PWNED\x07 link\r\n"
    "ostrand: error: cannot \x1b[31mread\n"
    "ControlSocket /x/ostrand-cm/abc already exists, disabling multiplexing\n"
    "mux_client_request_session: read from master failed: Broken pipe\n"
    "\n"
    "Welcome \x9b" "2J to far\n"
    "error: the key file lab.key is damaged; make a new one\n"
    "root@far: Permission denied (publickey).";

TEST(SshStderr, LinesPassTheSinkCleanedByKindAndTheLastIsHeldAsTheReason) {
    for (bool quiet : {false, true}) {
        std::vector<std::string> shown;
        {
            Pipe p;
            SshStderr said = SshStderr::start(std::move(p.read),
                                              NoticeSink([&](std::string_view t) { shown.emplace_back(t); }, quiet),
                                              "root@far");
            p.put(kSaid);
            p.write.reset();
            EXPECT_EQ(said.take_reason(), "root@far: Permission denied (publickey).");
        }
        std::vector<std::string> want;
        if (!quiet) want.push_back("ostrand: root@far: this transfer opens UDP port 47700 for itself.\n");
        want.push_back("ostrand: warning: root@far: skip ?]0;PWNED? link\n");
        want.push_back("ostrand: error: root@far: cannot ?[31mread\n");
        if (!quiet) {
            want.push_back("ostrand: root@far: Welcome \xef\xbf\xbd" "2J to far\n");
            want.push_back("ostrand: root@far: error: the key file lab.key is damaged; make a new one\n");
        }
        EXPECT_EQ(shown, want) << "quiet " << quiet;
    }
}

// A server that ends the login says why before ssh's own last line, which names no reason: the
// server's line is the reason, so that too many keys offered is final rather than tried again.
TEST(SshStderr, TheServersDisconnectReasonOutlivesSshsLastLine) {
    std::vector<std::string> shown;
    std::string reason;
    {
        Pipe p;
        SshStderr said = SshStderr::start(std::move(p.read), NoticeSink([&](std::string_view t) { shown.emplace_back(t); }),
                                          "far");
        p.put("Received disconnect from 127.0.0.1 port 38471:2: Too many authentication failures\n"
              "Disconnected from 127.0.0.1 port 38471\n");
        p.write.reset();
        reason = said.take_reason();
    }
    EXPECT_EQ(reason, "Received disconnect from 127.0.0.1 port 38471:2: Too many authentication failures");
    EXPECT_EQ(ssh_retry_class(kSshFailed, reason), Retry::Final);
    EXPECT_EQ(shown, std::vector<std::string>{"ostrand: far: Disconnected from 127.0.0.1 port 38471\n"});
}

TEST(SshStderr, AHeldLineNobodyTookIsShownAtTheEnd) {
    std::vector<std::string> shown;
    {
        Pipe p;
        SshStderr said = SshStderr::start(std::move(p.read), NoticeSink([&](std::string_view t) { shown.emplace_back(t); }),
                                          "far");
        p.put("Warning: Permanently added 'far' to the list of known hosts.\n");
        p.write.reset();
    }
    EXPECT_EQ(shown,
              std::vector<std::string>{"ostrand: far: Warning: Permanently added 'far' to the list of known hosts.\n"});
}

// A far side that goes on after it confirmed the copy keeps the output open: closing within a
// wait still shows every line that had come, the held one last, and ends with the writer open.
TEST(SshStderr, ClosingWithinAWaitShowsWhatCameThoughTheOutputStaysOpen) {
    for (auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(50)}) {
        std::vector<std::string> shown;
        Pipe p;
        SshStderr said = SshStderr::start(std::move(p.read), NoticeSink([&](std::string_view t) { shown.emplace_back(t); }),
                                          "far");
        p.put("ostrand: warning: far warning\nlast far line\n");
        said.close_within(wait);
        EXPECT_EQ(shown, (std::vector<std::string>{"ostrand: warning: far: far warning\n", "ostrand: far: last far line\n"}))
            << wait.count() << " ms";
        EXPECT_EQ(said.take_reason(), "");
    }
}

}  // namespace
}  // namespace ostrand
