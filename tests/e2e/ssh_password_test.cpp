// The password road. The system has no password-only account to log in to without changing the
// machine, so a stand-in ssh plays the server's part: it asks through SSH_ASKPASS (the real
// helper) as OpenSSH does, checks the answer, and then runs the far-side command locally.

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/session/boot.hpp"
#include "engine/session/ssh.hpp"
#include "platform/build_version.hpp"
#include "sshd_fixture.hpp"

namespace ostrand {
namespace {

using testing::slurp;
using testing::write_text;
namespace fs = std::filesystem;

class SshPassword : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/ostrand-sshpw-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("FAKE_SSH_LOG", (dir_ / "log").c_str(), 1);
        ::setenv("FAKE_SSH_WANT", "right horse", 1);
        fake_ = (dir_ / "fake-ssh").string();
        // The loop leaves the last argument, the far-side command, in `last`. "log" gains one line
        // per answer received, right or wrong, and "log.env" gains 1 or 0 for whether this child
        // still saw OSTRAND_TEST_PW. A helper that exits non-zero ends the script before the
        // "asked" line, so a prompt without an answer is not counted. The command `true` is the
        // login check and ends there with 0.
        write_text(fake_, R"(#!/bin/sh
for last; do :; done
env | grep -c '^OSTRAND_TEST_PW=' >> "$FAKE_SSH_LOG.env"
tries=0
while :; do
  answer=$("$SSH_ASKPASS" "alice@far's password: ") || { echo "Permission denied (password)." >&2; exit 255; }
  echo asked >> "$FAKE_SSH_LOG"
  [ "$answer" = "$FAKE_SSH_WANT" ] && break
  tries=$((tries+1))
  [ $tries -ge 3 ] && exit 255
done
[ "$last" = true ] && exit 0
exec sh -c "$last"
)",
                   fs::perms::owner_all);
        far_ = (dir_ / "far").string();
        // Plays the started far side: it takes one line of input, replies with a port and this
        // build's own version, then stays up until its input closes.
        write_text(far_,
                   "#!/bin/sh\nread -r secret\necho '{\"port\":47700,\"version\":\"" + this_version() +
                       "\"}'\ncat > /dev/null\n",
                   fs::perms::owner_all);
    }
    void TearDown() override {
        ::unsetenv("OSTRAND_TEST_PW");
        fs::remove_all(dir_);
    }

    SshSettings settings(std::optional<PasswordSource> pw) const {
        SshSettings s{.notices = stderr_notices()};
        s.ssh = fake_;
        s.ssh_option = {"ControlMaster=no"};
        s.remote_path = far_;
        s.password = std::move(pw);
        return s;
    }
    // Before the first answer there is no log to count, so call this only after a login has been
    // tried.
    int asks() const {
        std::string log = slurp(dir_ / "log");
        return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    }

    // The login check and the far-side start, as a session runs them with one service.
    Result<void> login_and_boot(const SshSettings& s, AskpassServer& svc) {
        // A failed login returns here, so the second ssh child is never started and adds nothing
        // to the log.
        OST_TRY(ssh_login(s, "alice@far", svc));
        BootRequest job;
        job.op = "recv";
        auto b = OST_TRY(ssh_boot(s, "alice@far", job, &svc));
        OST_TRY(check_boot_reply(b, "alice@far"));
        // The far script sits in `cat` until end of input; waiting before closing this pipe would
        // hang.
        b.child.in.reset();
        (void)b.child.wait();
        return {};
    }

    fs::path dir_;
    std::string fake_;
    std::string far_;
};

TEST_F(SshPassword, StoredPasswordSentOncePerChildAndHiddenFromIt) {
    write_text(dir_ / "pw", "right horse\nignored\n");
    ::setenv("OSTRAND_TEST_PW", "right horse", 1);
    // The file holds a second line that must not become part of the answer, or the script's
    // comparison would fail.
    std::optional<PasswordSource> sources[] = {
        PasswordSource{PasswordSource::Kind::Env, "OSTRAND_TEST_PW"},
        PasswordSource{PasswordSource::Kind::File, (dir_ / "pw").string()},
    };
    for (const auto& src : sources) {
        // The script only appends, so without this the second source would count 4 answers instead
        // of 2.
        fs::remove(dir_ / "log");
        fs::remove(dir_ / "log.env");
        auto svc = start_askpass_server(src, stderr_notices());
        ASSERT_TRUE(svc);
        auto r = login_and_boot(settings(src), *svc);
        ASSERT_TRUE(r) << r.error().chain_text();
        EXPECT_EQ(asks(), 2) << "one answer per child";
        // Only a variable named as the password source is withheld from the children. With the
        // file source the same variable is still set in the test and passes through, giving 1 for
        // each of the two children.
        EXPECT_EQ(slurp(dir_ / "log.env"), src->kind == PasswordSource::Kind::Env ? "0\n0\n" : "1\n1\n");
    }
}

TEST_F(SshPassword, RefusedPasswordIsNeverSentAgain) {
    ::setenv("OSTRAND_TEST_PW", "wrong horse", 1);
    PasswordSource src{PasswordSource::Kind::Env, "OSTRAND_TEST_PW"};
    auto svc = start_askpass_server(src, stderr_notices());
    ASSERT_TRUE(svc);
    ::testing::internal::CaptureStderr();
    auto r = login_and_boot(settings(src), *svc);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "ssh login to alice@far failed: Permission denied (password).");
    // The script would allow three tries. Its second call to the helper gets no answer, which
    // produces the "Permission denied" line expected above and leaves the count at 1.
    EXPECT_EQ(asks(), 1);
    EXPECT_NE(err.find("ostrand: the SSH server refused the password in $OSTRAND_TEST_PW\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("wrong horse"), std::string::npos);
}

TEST_F(SshPassword, TypedPasswordReusedByTheNextChild) {
    int typed = 0;
    // Called when the service has no stored password; one call has to serve both the login check
    // and the far-side start.
    auto svc = start_askpass_server(std::nullopt, stderr_notices(), [&](std::string_view) -> Result<LockedSecret> {
        ++typed;
        return lock_secret(std::string("right horse"));
    });
    ASSERT_TRUE(svc);
    auto r = login_and_boot(settings(std::nullopt), *svc);
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(typed, 1);
    EXPECT_EQ(asks(), 2);
}

// ---- The helper mode of the program itself ---------------------------------------------------

struct HelperRun {
    // Stays -1 when the helper could not be run or ended without an exit code.
    int code = -1;
    std::string out, err;
};

HelperRun run_helper(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
                     std::vector<std::string> remove = {}) {
    Command c;
    c.program = OSTRAND_BIN;
    c.args = std::move(args);
    c.env_set = std::move(env);
    c.env_remove = std::move(remove);
    // Keeps the caller's own settings out of the run. Tests also pass some of these names in `env`
    // and rely on the set value winning over the removal.
    c.env_remove.insert(c.env_remove.end(), {"SSH_ASKPASS_PROMPT", "OSTRAND_ASKPASS_ADDR", "OSTRAND_ASKPASS_TOKEN"});
    auto r = run_capture(c);
    EXPECT_TRUE(r);
    if (!r) return {};
    return {r->status.code.value_or(-1), r->out, r->err};
}

TEST(SshHelperMode, AnswersFromTheServiceOnly) {
    ::setenv("OSTRAND_TEST_HELPER_PW", "pw\r", 1);
    auto svc = start_askpass_server(PasswordSource{PasswordSource::Kind::Env, "OSTRAND_TEST_HELPER_PW"},
                                    stderr_notices());
    ASSERT_TRUE(svc);
    std::string token = svc->add_token();
    std::string addr = svc->addr().to_string();
    // The empty variable still selects helper mode, and a prompt that starts like an option is
    // still taken as a prompt.
    auto h = run_helper({"--help password: "}, {{"OSTRAND_SSH_ASKPASS", ""}, {"OSTRAND_ASKPASS_ADDR", addr},
                                     {"OSTRAND_ASKPASS_TOKEN", token}});
    EXPECT_EQ(h.code, 0) << h.err;
    // The carriage return belongs to the password and is kept; only the newline is added.
    EXPECT_EQ(h.out, "pw\r\n");
    // The same child asking the same prompt again gets nothing: exit 1, silent.
    h = run_helper({"--help password: "}, {{"OSTRAND_SSH_ASKPASS", "1"}, {"OSTRAND_ASKPASS_ADDR", addr},
                                {"OSTRAND_ASKPASS_TOKEN", token}});
    EXPECT_EQ(h.code, 1);
    EXPECT_EQ(h.out, "");
    // A token the service never gave out.
    h = run_helper({}, {{"OSTRAND_SSH_ASKPASS", "1"}, {"OSTRAND_ASKPASS_ADDR", addr},
                        {"OSTRAND_ASKPASS_TOKEN", std::string(32, 'a')}});
    EXPECT_EQ(h.code, 1);
    EXPECT_EQ(h.out + h.err, "");
}

TEST(SshHelperMode, NoticesAndAddressErrors) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        int code;
        std::string out;
        // Compared with the whole of standard error, not just its start.
        std::string err_prefix;
    } cases[] = {
        {{{"SSH_ASKPASS_PROMPT", "none"}, {"OSTRAND_ASKPASS_ADDR", "127.0.0.1:1"}, {"OSTRAND_ASKPASS_TOKEN", "t"}},
         0, "", "Host key changed\r\nfor real\n"},
        {{{"OSTRAND_ASKPASS_ADDR", "localhost:1"}, {"OSTRAND_ASKPASS_TOKEN", "t"}},
         1, "", "ostrand: bad askpass address: invalid socket address syntax\n"},
        {{{"SSH_ASKPASS_PROMPT", "NONE"}, {"OSTRAND_ASKPASS_ADDR", "nonsense"}, {"OSTRAND_ASKPASS_TOKEN", "t"}},
         1, "", "ostrand: bad askpass address: invalid socket address syntax\n"},
    };
    // "none" is printed as a notice without using the address. "NONE" is not recognised as that,
    // so the run goes on to the address and fails there, as does a host name in place of a numeric
    // address.
    for (auto& c : cases) {
        c.env.emplace_back("OSTRAND_SSH_ASKPASS", "1");
        auto h = run_helper({"Host key changed\r\nfor real"}, c.env);
        EXPECT_EQ(h.code, c.code) << h.err;
        EXPECT_EQ(h.out, c.out);
        EXPECT_EQ(h.err, c.err_prefix);
    }
}

// Runs the helper on a new pseudo-terminal, types `typed` and gives everything the terminal
// showed with the exit code.
std::pair<int, std::string> helper_on_terminal(const std::string& prompt, const std::string& typed) {
    int master = -1;
    // The child gets the new terminal as its controlling terminal and as its standard input,
    // output and error, so `shown` mixes prompt, echo and answer.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::setenv("OSTRAND_SSH_ASKPASS", "1", 1);
        ::unsetenv("OSTRAND_ASKPASS_ADDR");
        ::unsetenv("OSTRAND_ASKPASS_TOKEN");
        ::unsetenv("SSH_ASKPASS_PROMPT");
        ::execl(OSTRAND_BIN, OSTRAND_BIN, prompt.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string shown;
    bool sent = false;
    for (;;) {
        char buf[256];
        ssize_t n = ::read(master, buf, sizeof buf);
        // On Linux, reading the master fails once the child has gone, which is the normal way out
        // of this loop.
        if (n <= 0) break;
        shown.append(buf, static_cast<std::size_t>(n));
        // Type only once the prompt is up, so the terminal mode is already set.
        if (!sent && shown.find(prompt) != std::string::npos) {
            ::usleep(100'000);
            (void)!::write(master, typed.data(), typed.size());
            // The prompt stays in `shown`, so without this flag each later read would type the
            // answer again.
            sent = true;
        }
    }
    ::close(master);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // 127 means the program could not be started, -1 that a signal ended it.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, shown};
}

TEST(SshHelperMode, ConsolePromptHidesSecretsButNotAnswersToQuestions) {
    auto [code, shown] = helper_on_terminal("Password for far: ", "hunter2\n");
    EXPECT_EQ(code, 0) << shown;
    // Shown once: the answer on standard output, never the typing.
    std::size_t first = shown.find("hunter2");
    ASSERT_NE(first, std::string::npos) << shown;
    EXPECT_EQ(shown.find("hunter2", first + 1), std::string::npos) << shown;

    auto [qcode, qshown] = helper_on_terminal("Continue connecting (yes/no)? ", "yes\n");
    EXPECT_EQ(qcode, 0) << qshown;
    // The terminal shows a newline as "\r\n". Searching with it skips the "yes" inside the prompt
    // itself, so the two matches are the echo and the printed answer.
    std::size_t y = qshown.find("yes\r\n");
    ASSERT_NE(y, std::string::npos) << qshown;
    EXPECT_NE(qshown.find("yes\r\n", y + 1), std::string::npos) << "echoed and answered: " << qshown;
}

TEST(SshHelperMode, NoConsole) {
    Command c;
    c.program = "setsid";
    // setsid gives the helper a session with no controlling terminal; -w makes it wait and pass on
    // the helper's exit code.
    c.args = {"-w", OSTRAND_BIN, "Password: "};
    c.env_set = {{"OSTRAND_SSH_ASKPASS", "1"}};
    c.env_remove = {"OSTRAND_ASKPASS_ADDR", "OSTRAND_ASKPASS_TOKEN", "SSH_ASKPASS_PROMPT"};
    auto r = run_capture(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 1);
    EXPECT_EQ(r->out, "");
    // The prompt is written before the missing console is noticed, so both share one line.
    EXPECT_EQ(r->err, "Password: ostrand: no console for the SSH prompt\n");
}

}  // namespace
}  // namespace ostrand
