// The far-side start over a real OpenSSH server, with stub far sides given through the remote
// path, and the login check with the test's own known-hosts file.

#include <mutex>

#include <gtest/gtest.h>

#include "engine/session/boot.hpp"
#include "engine/session/ssh.hpp"
#include "platform/build_version.hpp"
#include "platform/retry_class.hpp"
#include "proto/hex.hpp"
#include "sshd_fixture.hpp"

namespace ostrand {
namespace {

using testing::Sshd;
using testing::slurp;
using testing::write_text;
namespace fs = std::filesystem;

class SshBoot : public testing::SshdSuite<SshBoot> {
protected:
    // A far side that records its arguments and the secret line, then runs `body`.
    std::string stub(const std::string& name, const std::string& body) {
        fs::path p = sshd_->dir() / name;
        std::string d = sshd_->dir().string();
        write_text(p,
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + d + "/" + name + ".argv\nIFS= read -r secret\nprintf '%s' \"$secret\" > " +
                       d + "/" + name + ".secret\n" + body + "\n",
                   fs::perms::owner_all);
        return p.string();
    }

    static BootRequest job() {
        BootRequest j;
        j.op = "recv";
        j.path = "/data";
        j.xfer.max_rate = 1e9;
        j.xfer.lanes = 4;
        return j;
    }

};

TEST_F(SshBoot, GoodReplyWithSecretAndJobDelivered) {
    std::string reply = R"({"port":47700,"tcp_port":null,"conn_ids":[7,9],"version":")" + this_version() +
                        R"(","error":null,"paths":[]})";
    SshSettings s = sshd_->settings();
    s.remote_path = stub("good", "echo '" + reply + "'\necho 'not read'\ncat > /dev/null");
    auto svc = start_askpass_server(std::nullopt, stderr_notices());
    ASSERT_TRUE(svc);
    ASSERT_TRUE(ssh_login(s, sshd_->destination(), *svc));
    auto b = ssh_boot(s, sshd_->destination(), job(), &*svc);
    ASSERT_TRUE(b) << b.error().chain_text();
    EXPECT_EQ(b->reply.port, 47700);
    EXPECT_EQ(b->reply.conn_ids, (std::vector<std::uint32_t>{7, 9}));
    EXPECT_TRUE(check_boot_reply(*b, sshd_->destination()));

    // The job is the last word, hex of its JSON; the secret came on standard input.
    std::string argv = slurp(sshd_->dir() / "good.argv");
    auto hex = std::string(argv.substr(argv.find('\n') + 1));
    hex.pop_back();
    EXPECT_EQ(argv.substr(0, 6), "serve\n");
    auto json = hex_decode(hex);
    ASSERT_TRUE(json);
    EXPECT_EQ(std::string(json->begin(), json->end()), json::to_json(job()));
    EXPECT_EQ(slurp(sshd_->dir() / "good.secret"), hex_encode(b->secret.span()));

    // The login check left a shared control connection behind.
    EXPECT_FALSE(fs::is_empty(sshd_->control_dir()));

    // The far side waits on its input; closing it lets the whole chain end with exit 0.
    b->child.in.reset();
    auto st = b->child.wait_for(20000);
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->code, 0);
}

TEST_F(SshBoot, FailingFarSides) {
    std::string own = this_version();
    const std::string dest = sshd_->destination();
    struct Case {
        std::string name;
        std::string body;  // empty: the far-side program does not exist
        std::string message;
        bool check = false;  // the message comes from the session checks
        std::optional<bool> final = std::nullopt;  // whether a new try is ruled out, where it matters
    } cases[] = {
        {"version", R"(echo '{"port":1,"version":"2.15.9"}'; cat > /dev/null)",
         "ostrand 2.15.9 on " + dest + " does not match ostrand " + own + " here; install the same version on both sides",
         true},
        {"error", R"(echo '{"port":null,"version":")" + own + R"(","error":"cannot write /data"}')",
         dest + ": cannot write /data", true},
        {"noport", R"(echo '{"version":")" + own + R"("}')", "remote side gave no port", true},
        {"silent", "exit 0",
         "the remote side did not start: " + (sshd_->dir() / "silent").string() + " on " + dest +
             " ended (exit status 0) without answering, so it is not ostrand. Name ostrand there with --remote-path",
         false, true},
        {"failing", "exit 1",
         "the remote side did not start: " + (sshd_->dir() / "failing").string() + " on " + dest +
             " ended (exit status 1) without answering, so it is not ostrand. Name ostrand there with --remote-path",
         false, true},
        {"missing", "",
         "the remote side did not start: " + dest + " has no program " + (sshd_->dir() / "no-such-ostrand").string() +
             ". Install ostrand there, or name its place with --remote-path: "},
        {"greeting", R"(echo 'Welcome to far'; echo 'bye')",
         "the shell on " + dest + " printed text and ostrand never answered; check that --remote-path names ostrand "
             "and that nothing on " + dest + " writes to standard output when ssh runs a command there: unexpected "
             "reply from the remote side: Welcome to far: "},
        {"flood", "yes far | tr -d '\\n'",
         "the reply from the remote side is longer than 16384 bytes; check that nothing on " + dest +
             " writes to standard output when ssh runs a command there"},
    };
    auto svc = start_askpass_server(std::nullopt, stderr_notices());
    ASSERT_TRUE(svc);
    for (const auto& c : cases) {
        SshSettings s = sshd_->settings();
        s.remote_path = c.body.empty() ? (sshd_->dir() / "no-such-ostrand").string() : stub(c.name, c.body);
        auto b = ssh_boot(s, dest, job(), &*svc);
        std::string got;
        if (c.check) {
            ASSERT_TRUE(b) << c.name << ": " << b.error().chain_text();
            auto r = check_boot_reply(*b, dest);
            ASSERT_FALSE(r) << c.name;
            got = r.error().chain_text();
            if (c.name == "version") {
                EXPECT_TRUE(b->child.reaped()) << "the child is stopped at once";
            }
        } else {
            ASSERT_FALSE(b) << c.name;
            got = b.error().chain_text();
        }
        EXPECT_TRUE(got.starts_with(c.message)) << c.name << ": " << got;
        if (c.name == "greeting") EXPECT_TRUE(is_final(retry_class(b.error())));
        if (c.final) EXPECT_EQ(is_final(retry_class(b.error())), *c.final) << c.name;
    }
}

// A login script's banner or a wrapper's words come before the far side's reply: they are shown
// once as the far shell's, and the reply after them is taken.
TEST_F(SshBoot, TheFarShellsLinesBeforeTheReplyAreShownOnceAndPassedOver) {
    std::string reply = R"({"port":47700,"conn_ids":[7],"version":")" + this_version() + R"("})";
    std::mutex mu;
    std::vector<std::string> shown;
    SshSettings s = sshd_->settings();
    s.notices = NoticeSink([&](std::string_view t) {
        std::lock_guard lock(mu);
        shown.emplace_back(t);
    });
    s.remote_path = stub("banner", "echo 'Welcome to far'; echo; echo 'Last login: today'; echo '" + reply +
                                       "'\necho 'not read'\ncat > /dev/null");
    auto b = ssh_boot(s, sshd_->destination(), job(), nullptr);
    ASSERT_TRUE(b) << b.error().chain_text();
    EXPECT_EQ(b->reply.port, 47700);
    EXPECT_TRUE(check_boot_reply(*b, sshd_->destination()));
    b->child.in.reset();
    ASSERT_TRUE(b->child.wait_for(20000));
    std::lock_guard lock(mu);
    const std::string head = "ostrand: warning: the shell on " + sshd_->destination() + " printed this before ostrand's reply: ";
    EXPECT_EQ(shown, (std::vector<std::string>{head + "Welcome to far\n", head + "Last login: today\n"}));
}

TEST_F(SshBoot, NoAnswerInTimeStopsTheChild) {
    SshSettings s = sshd_->settings();
    s.remote_path = stub("hang", "exec sleep 5");
    auto b = ssh_boot(s, sshd_->destination(), job(), nullptr, std::chrono::milliseconds(1500));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().chain_text(), "no answer from " + sshd_->destination() + " over SSH in 120 s");
}

TEST_F(SshBoot, HostKeyQuestionGoesToTheUserNotTheStoredPassword) {
    ::setenv("OSTRAND_TEST_SSH_PW", "never-sent", 1);
    std::vector<std::string> prompts;
    auto svc = start_askpass_server(PasswordSource{PasswordSource::Kind::Env, "OSTRAND_TEST_SSH_PW"}, stderr_notices(),
                                    [&](std::string_view p) -> Result<LockedSecret> {
                                        prompts.emplace_back(p);
                                        return lock_secret(std::string("no"));
                                    });
    ASSERT_TRUE(svc);
    write_text(sshd_->dir() / "empty_known_hosts", "");
    SshSettings s = sshd_->settings(sshd_->dir() / "empty_known_hosts");
    s.ssh_option.push_back("ControlMaster=no");
    auto r = ssh_login(s, sshd_->destination(), *svc);
    ASSERT_FALSE(r);
    // ssh's reason is kept, and no new try changes it.
    EXPECT_EQ(r.error().chain_text(), "ssh login to " + sshd_->destination() + " failed: Host key verification failed.");
    EXPECT_TRUE(is_final(retry_class(r.error())));
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(classify_prompt(prompts[0]), PromptKind::Question) << prompts[0];
    EXPECT_EQ(slurp(sshd_->dir() / "empty_known_hosts"), "");
}

TEST_F(SshBoot, HostThatLooksLikeAnOptionStartsNothing) {
    SshSettings s = sshd_->settings();
    s.ssh = (sshd_->dir() / "must-not-run").string();
    auto b = ssh_boot(s, "-oProxyCommand=touch /tmp/x", job(), nullptr);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().chain_text(), "bad host '-oProxyCommand=touch /tmp/x'");
}

TEST_F(SshBoot, HostLookupThroughSshConfigQuery) {
    SshSettings s = sshd_->settings();
    auto a = resolve_ssh_host(s, sshd_->destination(), "127.0.0.1");
    ASSERT_TRUE(a) << a.error().chain_text();
    EXPECT_EQ(a->to_string(), "127.0.0.1:0");
}

}  // namespace
}  // namespace ostrand
