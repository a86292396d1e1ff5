// The password helper in this very process: it hands its exit code back to the caller instead of
// ending the process, whatever the service answered.

#include <cstdlib>

#include <gtest/gtest.h>

#include "cli/askpass_helper.hpp"
#include "engine/session/askpass.hpp"

namespace ostrand::cli {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

struct HelperEnv {
    HelperEnv(const std::string& addr, const std::string& token) {
        ::setenv("OSTRAND_ASKPASS_ADDR", addr.c_str(), 1);
        ::setenv("OSTRAND_ASKPASS_TOKEN", token.c_str(), 1);
        ::unsetenv("SSH_ASKPASS_PROMPT");
    }
    ~HelperEnv() {
        ::unsetenv("OSTRAND_ASKPASS_ADDR");
        ::unsetenv("OSTRAND_ASKPASS_TOKEN");
        ::unsetenv("SSH_ASKPASS_PROMPT");
    }
};

TEST(PasswordHelper, ReturnsItsExitCode) {
    ::setenv("OSTRAND_TEST_HELPER_RETURN_PW", "pw", 1);
    auto svc = start_askpass_server(PasswordSource{PasswordSource::Kind::Env, "OSTRAND_TEST_HELPER_RETURN_PW", nullptr},
                                    stderr_notices());
    ASSERT_TRUE(svc);
    const std::string addr = svc->addr().to_string();

    {
        // A token the service never gave out: no answer, exit code 1, nothing written.
        HelperEnv env(addr, std::string(32, 'a'));
        CaptureStdout();
        CaptureStderr();
        auto code = run_askpass_helper();
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(GetCapturedStderr(), "");
        ASSERT_TRUE(code) << code.error().chain_text();
        EXPECT_EQ(*code, 1);
    }
    {
        // A notice needs no answer: exit code 0, nothing on standard output.
        HelperEnv env(addr, std::string(32, 'a'));
        ::setenv("SSH_ASKPASS_PROMPT", "none", 1);
        CaptureStdout();
        CaptureStderr();
        auto code = run_askpass_helper();
        EXPECT_EQ(GetCapturedStdout(), "");
        (void)GetCapturedStderr();
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);
    }
    {
        // An address that is no address: the error, for the caller to print and end with 1.
        HelperEnv env("localhost:1", "t");
        auto code = run_askpass_helper();
        ASSERT_FALSE(code);
        EXPECT_EQ(code.error().chain_text(), "bad askpass address: invalid socket address syntax");
    }
}

}  // namespace
}  // namespace ostrand::cli
