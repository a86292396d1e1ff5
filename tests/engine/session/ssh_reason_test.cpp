#include <gtest/gtest.h>

#include "engine/session/ssh_reason.hpp"
#include "platform/retry_class.hpp"

namespace ostrand {
namespace {

// ssh's last lines as OpenSSH 9 prints them, with its exit status: what no try can change ends the
// copy at once, what may pass is tried again.
TEST(SshReason, FailuresAreFinalOrRetriedByStatusAndReason) {
    struct Case {
        const char* what;
        std::optional<int> code;
        const char* reason;
        Retry retry;
    } cases[] = {
        {"a refused key", 255, "root@127.0.0.1: Permission denied (publickey).", Retry::Final},
        {"a refused password", 255, "alice@far: Permission denied (publickey,password).", Retry::Final},
        {"a failed host-key check", 255, "Host key verification failed.", Retry::Final},
        {"a name that does not resolve", 255,
         "ssh: Could not resolve hostname nosuch.invalid: Name or service not known", Retry::Final},
        {"a refused connection", 255, "ssh: connect to host 127.0.0.1 port 9: Connection refused", Retry::Final},
        {"a bad option", 255, "command-line line 0: Bad configuration option: nosuchoption", Retry::Final},
        {"a config file others may write", 255, "Bad owner or permissions on /home/alice/.ssh/config", Retry::Final},
        {"a time-out", 255, "ssh: connect to host 10.255.255.1 port 22: Connection timed out", Retry::Again},
        {"an unreachable network", 255, "ssh: connect to host 203.0.113.1 port 22: Network is unreachable",
         Retry::Again},
        {"no route", 255, "ssh: connect to host 192.0.2.7 port 22: No route to host", Retry::Again},
        {"a resolver that may answer later", 255,
         "ssh: Could not resolve hostname far: Temporary failure in name resolution", Retry::Again},
        {"a busy server that cut the exchange", 255,
         "kex_exchange_identification: read: Connection reset by peer", Retry::Again},
        {"a banner that never came", 255, "banner exchange: Connection to 127.0.0.1 port 22: Connection timed out",
         Retry::Again},
        {"ssh silent", 255, "", Retry::Again},
        {"an unknown reason", 255, "something new", Retry::Again},
        // The far shell's codes, whatever it said.
        {"no such far command", 127, "sh: 1: ostrand: not found", Retry::Final},
        {"a far command that cannot run", 126, "sh: 1: /opt/ostrand: Permission denied", Retry::Final},
        // ssh got in: its words are not ssh's own reasons.
        {"a far command that failed", 1, "Permission denied", Retry::Again},
        {"ssh ended by a signal", std::nullopt, "Connection refused", Retry::Again},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ssh_retry_class(c.code, c.reason), c.retry) << c.what;
        // The error made from them carries the class as a whole chain: no word of the reason
        // decides otherwise.
        ExitStatus st{c.code, c.code ? 0 : 9};
        Error e = ssh_failure("ssh login to far failed", st, c.reason);
        EXPECT_EQ(retry_class(e), c.retry) << c.what;
        EXPECT_EQ(e.chain_text(), *c.reason ? std::string("ssh login to far failed: ") + c.reason
                                            : std::string("ssh login to far failed"))
            << c.what;
    }
}

// A host that does not answer (a time-out, no route to it) is told apart, so that the copy says so
// and stops trying it within the time a user waits; a host that answered is not.
TEST(SshReason, AHostThatDoesNotAnswerIsSilent) {
    const ExitStatus failed{kSshFailed, 0};
    EXPECT_TRUE(ssh_failure("ssh login to far failed", failed, "ssh: connect to host 10.255.255.1 port 22: Connection timed out")
                    .has(ErrorKind::Silent));
    EXPECT_TRUE(ssh_failure("ssh login to far failed", failed, "ssh: connect to host 192.0.2.7 port 22: No route to host")
                    .has(ErrorKind::Silent));
    EXPECT_FALSE(ssh_failure("ssh login to far failed", failed, "ssh: connect to host h port 9: Connection refused")
                     .has(ErrorKind::Silent));
    EXPECT_FALSE(ssh_failure("ssh login to far failed", failed, "kex_exchange_identification: read: Connection reset by peer")
                     .has(ErrorKind::Silent));
    EXPECT_FALSE(ssh_failure("ssh login to far failed", failed,
                             "banner exchange: Connection to 127.0.0.1 port 22: Connection timed out")
                     .has(ErrorKind::Silent));
}

}  // namespace
}  // namespace ostrand
