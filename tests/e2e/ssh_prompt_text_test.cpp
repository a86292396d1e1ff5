// The prompts ssh hands its password helper may be the SSH server's own words (keyboard-interactive
// prompts and instructions): they reach the terminal cleaned, their lines kept.

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace ostrand {
namespace {

TEST(SshPromptText, ShownWithoutControlCharacters) {
    const std::string prompt = "Code for \x1b]0;PWNED\x07\nyour token\x1b[8m: ";
    const std::string shown = "Code for ?]0;PWNED?\nyour token?[8m: ";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        std::string err;
    } cases[] = {
        {"a notice", {{"SSH_ASKPASS_PROMPT", "none"}}, shown + "\n"},
        // No controlling terminal (setsid): the prompt is written, then no answer can be read.
        {"a question", {}, shown + "ostrand: no console for the SSH prompt\n"},
    };
    for (const auto& c : cases) {
        Command cmd;
        cmd.program = "setsid";
        cmd.args = {"-w", OSTRAND_BIN, prompt};
        cmd.env_set = {{"OSTRAND_SSH_ASKPASS", "1"}};
        cmd.env_set.insert(cmd.env_set.end(), c.env.begin(), c.env.end());
        cmd.env_remove = {"OSTRAND_ASKPASS_ADDR", "OSTRAND_ASKPASS_TOKEN"};
        if (c.env.empty()) cmd.env_remove.push_back("SSH_ASKPASS_PROMPT");
        auto r = run_capture(cmd);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->err, c.err) << c.what;
    }
}

}  // namespace
}  // namespace ostrand
