// `ostrand doctor user@host` through a private sshd on loopback: the far report after this
// machine's, far folders that reach the far end literally (shell words, a leading "-"), a far end
// that is not there, and a stop signal while the far end runs, which must leave no ssh behind.

#include <csignal>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "doctor_proc.hpp"
#include "sshd_fixture.hpp"

namespace ostrand {
namespace {

using doctor_e2e::DoctorRun;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

class DoctorFar : public testing::SshdSuite<DoctorFar> {
protected:
    // doctor through this sshd, the far end at `remote_path`.
    std::vector<std::string> argv(const std::vector<std::string>& args,
                                  const std::string& remote_path = OSTRAND_BIN) const {
        std::vector<std::string> a = {"doctor", "-P", std::to_string(sshd_->port()), "-i",
                                      (sshd_->dir() / "user_key").string(), "--remote-path", remote_path};
        for (const auto& o : sshd_->settings().ssh_option) {
            a.push_back("-o");
            a.push_back(o);
        }
        a.insert(a.end(), args.begin(), args.end());
        a.push_back(sshd_->destination());
        return a;
    }
};

// Children of this process whose command name is `name`, zombies included.
std::vector<pid_t> children_named(const std::string& name) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string stat = testing::slurp(fs::path("/proc") / e->d_name / "stat");
        std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == name) out.push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
    return out;
}

TEST_F(DoctorFar, FarReportFollowsThisMachinesAndFarFoldersArriveLiterally) {
    fs::path local = work_ / "here";
    fs::create_directories(local);
    std::string odd = (work_ / "sp ace'q $(touch ").string() + (work_ / "made)").string();
    // A far folder whose name begins with "-" is a folder there, not an option.
    DoctorRun run(argv({"--size", "1m", "--path", local.string(), "--far-path", odd, "--far-path=-dash"}), work_,
                  work_);
    ASSERT_EQ(run.wait(), 0) << run.err();
    std::string out = run.out();
    std::string far_head = "\n" + sshd_->destination() + "\n\nOstrand speed check\n";
    ASSERT_THAT(out, StartsWith("This machine\n\nOstrand speed check\n"));
    ASSERT_THAT(out, HasSubstr(far_head));
    std::string mine = out.substr(0, out.find(far_head));
    std::string far = out.substr(out.find(far_head));
    EXPECT_THAT(mine, HasSubstr("  here (" + local.string() + "), root\n"));
    EXPECT_THAT(far, HasSubstr("    Skipped: " + odd + " does not exist "));
    EXPECT_THAT(far, HasSubstr("-dash does not exist "));
    EXPECT_FALSE(fs::exists(work_ / "made)"));
    EXPECT_FALSE(fs::exists(work_ / "made"));
    // Both ends' progress and verdicts reach this standard error.
    EXPECT_EQ(doctor_e2e::count_of(run.err(), "ostrand: 100% Done\n"), 2u);
    EXPECT_EQ(doctor_e2e::count_of(run.err(), "This server can "), 2u);
}

TEST_F(DoctorFar, AMissingFarEndFailsAfterTheLocalReport) {
    DoctorRun run(argv({"--quiet", "--size", "1m"}, "/nonexistent/ostrand"), work_, work_);
    EXPECT_EQ(run.wait(), 1);
    // This machine's whole report, and nothing of the far end's.
    EXPECT_THAT(run.out(), StartsWith("This machine\n\nOstrand speed check\n"));
    EXPECT_THAT(run.out(), HasSubstr("\nWhat to do\n"));
    EXPECT_THAT(run.out(), Not(HasSubstr("\n" + sshd_->destination() + "\n")));
    EXPECT_THAT(run.err(), EndsWith("ostrand: error: the far end did not finish `ostrand doctor` (exit code: 127). " +
                                    sshd_->destination() +
                                    " needs the same ostrand version installed as `/nonexistent/ostrand`; if it is "
                                    "somewhere else, use --remote-path\n"));
}

TEST_F(DoctorFar, AStopSignalWhileTheFarEndRunsStopsSsh) {
    // Whatever doctor leaves running would come to this process to be reaped.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    DoctorRun run(argv({"--size", "1m"}), work_, work_);
    ASSERT_TRUE(run.wait_out("This machine\n")) << run.err();
    // The far end's own progress: its processor test has begun.
    ASSERT_TRUE(run.wait_err("ostrand: 5% Network and memory\n", 2)) << run.err();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 130) << run.err();
    EXPECT_THAT(children_named("ssh"), ::testing::IsEmpty());
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace
}  // namespace ostrand
