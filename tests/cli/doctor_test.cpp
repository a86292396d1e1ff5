// The doctor driver: every argument reaches the job the speed check runs, the defaults among them.

#include <gtest/gtest.h>

#include "cli/doctor.hpp"

namespace ostrand::cli {
namespace {

TEST(DoctorDriver, ArgumentsReachTheJob) {
    DoctorArgs a;
    a.host = "u@h";
    a.paths = {"here", "/there"};
    a.size = " 1g ";
    a.far_paths = {"/srv/a b", "-odd"};
    a.quiet = true;
    a.doctor_ssh.ssh_port = 2222;
    a.doctor_ssh.identity = "/k/id";
    a.doctor_ssh.ssh_option = {"A=1", "B=2"};
    a.doctor_ssh.ssh = "/usr/bin/ssh";
    a.doctor_ssh.remote_path = "/opt/my ostrand";
    auto job = doctor_job(a);
    ASSERT_TRUE(job) << job.error().chain_text();
    EXPECT_EQ(job->test_size, 1024u * 1024 * 1024);
    EXPECT_EQ(job->host, a.host);
    EXPECT_EQ(job->paths, a.paths);
    Command c = speedcheck::far_doctor_command(*job, "u@h");
    EXPECT_EQ(c.program, "/usr/bin/ssh");
    EXPECT_EQ(c.args, (std::vector<std::string>{"-p", "2222", "-i", "/k/id", "-o", "A=1", "-o", "B=2", "-T", "--", "u@h",
                                                "'/opt/my ostrand' doctor --size 1g --quiet --path='/srv/a b' "
                                                "--path=-odd"}));

    auto plain = doctor_job(DoctorArgs{});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->test_size, 512u * 1024 * 1024);
    Command p = speedcheck::far_doctor_command(*plain, "h");
    EXPECT_EQ(p.program, "ssh");
    EXPECT_EQ(p.args, (std::vector<std::string>{"-T", "--", "h", "ostrand doctor --size 512M"}));
}

}  // namespace
}  // namespace ostrand::cli
