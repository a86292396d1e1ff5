// The password road against the real sshd with a password-only account. The server's own log
// tells how often a password was accepted or refused, which is how often one was sent.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sshd_fixture.hpp"
#include "sshd_password.hpp"
#include "support/child_process.hpp"

namespace ostrand {
namespace {

using testing::PasswordUser;
using testing::Sshd;
using testing::count_of;
using testing::slurp;
using testing::write_text;
namespace fs = std::filesystem;

// What one run on a pseudo-terminal left behind. The child's output and error text both land in
// the terminal, so shown holds them mixed in the order they were written.
struct TerminalRun {
    // Stays -1 when the child ended by a signal, which includes the kill after the deadline.
    int code = -1;
    std::string shown;
    int prompts = 0;
};

// One account and one server serve the whole suite. Tests are kept apart by a directory of their
// own under the account's home and by log_from_, the log offset from which logins are counted.
class SshPasswordSshd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        // release() hands ownership to the raw static pointer, so TearDownTestSuite has to delete
        // it. A null result leaves the reason in why_, and sshd_ then stays null too.
        user_ = PasswordUser::create(why).release();
        if (!user_) {
            why_ = why;
            return;
        }
        sshd_ = Sshd::start(why, "PasswordAuthentication yes\nLogLevel VERBOSE\n", true).release();
        if (!sshd_) why_ = "no sshd: " + why;
    }
    static void TearDownTestSuite() {
        // Taken down in reverse order of setup: control connections, then the server, then the
        // account they log in to.
        if (sshd_) sshd_->close_masters();
        delete sshd_;
        sshd_ = nullptr;
        delete user_;
        user_ = nullptr;
    }
    void SetUp() override {
        // The skip returns from here, so work_ and log_from_ stay unset and the test body never
        // runs.
        if (!user_ || !sshd_) GTEST_SKIP() << why_;
        work_ = user_->home() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work_ / "far");
        // The far side of a copy logs in as this account, so it needs to be able to work in both
        // directories.
        user_->give(work_);
        user_->give(work_ / "far");
        // The log keeps growing through the suite; remembering its size keeps earlier logins out
        // of this test's counts.
        log_from_ = slurp(sshd_->log_file()).size();
        ::unsetenv("OSTRAND_PWTEST_PW");
    }
    // Also runs after a skipped SetUp, hence the check for a missing server.
    void TearDown() override {
        ::unsetenv("OSTRAND_PWTEST_PW");
        // Each test starts without a control master, so its first child must log in.
        if (sshd_) sshd_->close_masters();
    }

    std::string remote(const fs::path& p) const { return user_->name() + "@127.0.0.1:" + p.string(); }

    // Builds the command line shared by both ways of running cp: port, remote binary, ssh options,
    // then the test's own arguments last.
    std::vector<std::string> cp_args(std::vector<std::string> args, bool share_control = true) const {
        std::vector<std::string> all = {"cp", "-P", std::to_string(sshd_->port()), "--remote-path", OSTRAND_BIN};
        std::vector<std::string> opts = sshd_->settings().ssh_option;
        // Password is left as the only login method, so neither a key nor a keyboard-interactive
        // login can stand in for it and upset the counts.
        opts.insert(opts.end(), {"PubkeyAuthentication=no", "PreferredAuthentications=password"});
        // With this, ssh never becomes a master itself, but it could still join a live one through
        // the same control path. Masters left by shared runs therefore have to be closed first.
        if (!share_control) opts.push_back("ControlMaster=no");
        for (const auto& o : opts) all.insert(all.end(), {"-o", o});
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    Captured cp(std::vector<std::string> args, bool share_control = true) const {
        Command c;
        c.program = OSTRAND_BIN;
        c.args = cp_args(std::move(args), share_control);
        c.in = Stdio::Null;
        return run_capture(c).value();
    }

    // Runs cp on a new pseudo-terminal and types `typed` at every password prompt.
    TerminalRun cp_on_terminal(std::vector<std::string> args, bool share_control, const std::string& typed) const {
        // argv holds pointers into all and bin, so neither may change or go away before the exec.
        // Building it all before the fork leaves the child only execv and _exit to call.
        std::vector<std::string> all = cp_args(std::move(args), share_control);
        std::vector<char*> argv;
        std::string bin = OSTRAND_BIN;
        argv.push_back(bin.data());
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int master = -1;
        // The child gets the new terminal as its controlling terminal, which is where ssh prints
        // its prompt and reads the answer. If the exec fails, the run reports code 127.
        pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            ::execv(bin.c_str(), argv.data());
            ::_exit(127);
        }
        TerminalRun run;
        // Only the tail of ssh's prompt is matched, so the account and host in front of it don't
        // matter.
        const std::string prompt = "'s password: ";
        // Offset just past the last answered prompt. The search covers all text so far, so a
        // prompt split across two reads is still found, and none is answered twice: a match at 20
        // moves this to 33, since the text is 13 long.
        std::size_t looked = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                run.shown += "\n[timed out]";
                break;
            }
            // A quiet second or an interrupted wait goes round again, so the deadline is noticed
            // even when the child prints nothing.
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(master, buf, sizeof buf);
            // On Linux the read fails with EIO once the child's side of the terminal is closed, so
            // an error is the normal end here, as zero would be.
            if (n <= 0) break;
            run.shown.append(buf, static_cast<std::size_t>(n));
            for (auto at = run.shown.find(prompt, looked); at != std::string::npos;
                 at = run.shown.find(prompt, looked)) {
                looked = at + prompt.size();
                ++run.prompts;
                // Echo goes off once the prompt is written; a short pause lets that happen.
                ::usleep(100'000);
                (void)!::write(master, typed.data(), typed.size());
            }
        }
        ::close(master);
        // Reached after a timeout as well, so the killed child is also reaped.
        int st = 0;
        ::waitpid(pid, &st, 0);
        run.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return run;
    }

    // What the server logged for the account since this test began.
    int accepted() const { return logged("Accepted password for " + user_->name() + " "); }
    // The trailing space ends the name, so an account whose name merely starts the same is not
    // counted.
    int refused() const { return logged("Failed password for " + user_->name() + " "); }
    int logged(const std::string& what) const {
        std::string log = slurp(sshd_->log_file());
        // substr throws when its start lies past the end. With an offset of 1000 and a log of 900,
        // min gives 900, an empty tail and a count of 0.
        return static_cast<int>(count_of(log.substr(std::min(log_from_, log.size())), what));
    }

    static inline PasswordUser* user_ = nullptr;
    static inline Sshd* sshd_ = nullptr;
    static inline std::string why_;
    fs::path work_;
    // Tests with several cases move this forward before each one, so the counts cover that case
    // alone.
    std::size_t log_from_ = 0;
};

// The far side's start logs in itself, with no login check before it: one password, shared
// connection or not.
TEST_F(SshPasswordSshd, StoredPasswordSentOncePerChild) {
    // The newline is not part of the password; a login without a refusal shows that it is dropped.
    write_text(work_ / "pw", user_->password() + "\n");
    write_text(work_ / "data.bin", std::string(200'000, 'p'));
    struct Case {
        std::string option;
        bool share_control;
        int logins;
    } cases[] = {
        {"--password-env", false, 1},
        {"--password-file", false, 1},
        {"--password-env", true, 1},
        {"--password-file", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option + (c.share_control ? " shared" : " unshared"));
        ::setenv("OSTRAND_PWTEST_PW", user_->password().c_str(), 1);
        // The first option takes a variable's name, the second a path, so the secret itself is
        // never on the command line.
        std::string value = c.option == "--password-env" ? "OSTRAND_PWTEST_PW" : (work_ / "pw").string();
        log_from_ = slurp(sshd_->log_file()).size();
        // Otherwise the file from the case before could pass for this one's result.
        fs::remove(work_ / "far/data.bin");
        auto r = cp({c.option, value, (work_ / "data.bin").string(), remote(work_ / "far") + "/", "--no-retry"},
                    c.share_control);
        ASSERT_EQ(r.status.code, 0) << r.err;
        EXPECT_NE(r.err.find(", BLAKE3 verified"), std::string::npos) << r.err;
        EXPECT_EQ(slurp(work_ / "far/data.bin"), std::string(200'000, 'p'));
        EXPECT_EQ(accepted(), c.logins);
        EXPECT_EQ(refused(), 0);
        // A master left by the first shared case would carry the second, which would then log 0
        // logins instead of 1.
        sshd_->close_masters();
    }
}

TEST_F(SshPasswordSshd, RefusedPasswordIsNeverSentAgain) {
    write_text(work_ / "data.bin", "x");
    // The wrong password contains the real one, so the search for the real one in the error text
    // below catches a leak of either.
    write_text(work_ / "pw", "not-" + user_->password() + "\n");
    ::setenv("OSTRAND_PWTEST_PW", ("not-" + user_->password()).c_str(), 1);
    struct Case {
        std::vector<std::string> option;
        std::string message;
    } cases[] = {
        {{"--password-env", "OSTRAND_PWTEST_PW"}, "ostrand: the SSH server refused the password in $OSTRAND_PWTEST_PW\n"},
        {{"--password-file", (work_ / "pw").string()},
         "ostrand: the SSH server refused the password in " + (work_ / "pw").string() + "\n"},
    };
    // No master needs closing between these cases, because no login succeeds and so none is left
    // to join.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option[0]);
        log_from_ = slurp(sshd_->log_file()).size();
        std::vector<std::string> args = c.option;
        args.insert(args.end(), {(work_ / "data.bin").string(), remote(work_ / "far") + "/", "--no-retry"});
        auto r = cp(args);
        EXPECT_NE(r.status.code, 0);
        EXPECT_EQ(count_of(r.err, c.message), 1u) << r.err;
        EXPECT_NE(r.err.find("ssh login to " + user_->name() + "@127.0.0.1 failed"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(user_->password()), std::string::npos) << "the secret never shows";
        // ssh prompts three times; the helper answers only the first, and ssh sends an empty
        // password for each prompt it declines.
        EXPECT_EQ(refused(), 3);
        EXPECT_EQ(accepted(), 0);
        EXPECT_FALSE(fs::exists(work_ / "far/data.bin"));
    }
}

// Typed once on the console: reused by the next child when nothing is shared, and asked once per
// host when the control connection carries every child of a copy.
TEST_F(SshPasswordSshd, TypedPasswordAskedOncePerHost) {
    fs::create_directories(work_ / "src");
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) {
        write_text(work_ / "src" / n, std::string("typed ") + n);
        user_->give(work_ / "src" / n);
    }
    user_->give(work_ / "src");
    {
        SCOPED_TRACE("unshared upload");
        write_text(work_ / "up.bin", std::string(100'000, 'u'));
        auto run = cp_on_terminal({(work_ / "up.bin").string(), remote(work_ / "far") + "/", "--no-retry"}, false,
                                  user_->password() + "\n");
        EXPECT_EQ(run.code, 0) << run.shown;
        EXPECT_EQ(run.prompts, 1) << run.shown;
        EXPECT_EQ(slurp(work_ / "far/up.bin"), std::string(100'000, 'u'));
        EXPECT_EQ(accepted(), 1) << "the far side's start logged in with the typed answer";
        EXPECT_EQ(refused(), 0);
    }
    {
        // The pattern's one session uses the service that checked the login: the user types once.
        SCOPED_TRACE("unshared wildcard download");
        log_from_ = slurp(sshd_->log_file()).size();
        fs::create_directories(work_ / "back-unshared");
        // No shell runs here, so the pattern reaches cp unexpanded and is matched on the far side.
        auto run = cp_on_terminal({remote(work_ / "src/*.txt"), (work_ / "back-unshared").string() + "/", "--no-retry"},
                                  false, user_->password() + "\n");
        EXPECT_EQ(run.code, 0) << run.shown;
        EXPECT_EQ(run.prompts, 1) << run.shown;
        for (const char* n : {"a.txt", "b.txt", "c.txt"})
            EXPECT_EQ(slurp(work_ / "back-unshared" / n), std::string("typed ") + n);
        EXPECT_EQ(accepted(), 1) << "the one session that sends every match";
        EXPECT_EQ(refused(), 0);
    }
    {
        SCOPED_TRACE("shared wildcard download");
        log_from_ = slurp(sshd_->log_file()).size();
        fs::create_directories(work_ / "back");
        // The two blocks before this ran unshared and left no master, so this copy has to log in
        // itself, and one prompt must cover all its children.
        auto run = cp_on_terminal({remote(work_ / "src/*.txt"), (work_ / "back").string() + "/", "--no-retry"}, true,
                                  user_->password() + "\n");
        EXPECT_EQ(run.code, 0) << run.shown;
        EXPECT_EQ(run.prompts, 1) << run.shown;
        for (const char* n : {"a.txt", "b.txt", "c.txt"})
            EXPECT_EQ(slurp(work_ / "back" / n), std::string("typed ") + n);
        EXPECT_EQ(count_of(run.shown, ", BLAKE3 verified"), 1u) << "the matches travel as one set\n" << run.shown;
        EXPECT_EQ(accepted(), 1);
        EXPECT_EQ(refused(), 0);
    }
}

}  // namespace
}  // namespace ostrand
