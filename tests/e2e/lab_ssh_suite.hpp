#pragma once
// A suite that copies both over its private sshd and to lab listeners with a key file of its own:
// the runner of each road, each copy with the test's own state folder and a limit past which it
// counts as hanging, and the line a copy ends with.

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "e2e/sshd_fixture.hpp"

namespace lab {

template <class Suite>
class LabSshSuite : public ostrand::testing::SshdSuite<Suite> {
protected:
    using Base = ostrand::testing::SshdSuite<Suite>;

    explicit LabSshSuite(std::chrono::seconds limit) : limit_(limit) {}

    void SetUp() override {
        Base::SetUp();
        if (::testing::Test::IsSkipped()) return;
        Ran k = run({"keygen"});
        ASSERT_EQ(k.rc, 0) << k.err;
        key_ = this->work_ / "lab.key";
        std::ofstream(key_) << k.out;
        fs::permissions(key_, fs::perms::owner_read | fs::perms::owner_write);
    }

    Ran over_ssh(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = this->cp_argv(args);
        argv.insert(argv.begin(), OSTRAND_BIN);
        return run_argv(argv, state_env(), limit_);
    }
    Ran to_listener(std::vector<std::string> args) const {
        args.insert(args.begin(), {OSTRAND_BIN, "cp", "--key-file", key_.string()});
        return run_argv(args, state_env(), limit_);
    }

    fs::path key_;

private:
    std::vector<std::string> state_env() const { return {"XDG_STATE_HOME=" + (this->work_ / "state").string()}; }

    std::chrono::seconds limit_;
};

// The line a copy ends with: its error line, or nothing.
inline std::string error_line(const std::string& err) {
    const auto at = err.find("ostrand: error: ");
    if (at == std::string::npos) return {};
    return err.substr(at, err.find('\n', at) - at);
}

}  // namespace lab
