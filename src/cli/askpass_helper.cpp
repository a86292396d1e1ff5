#include "cli/askpass_helper.hpp"

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/parse/exit.hpp"
#include "engine/session/askpass.hpp"
#include "engine/session/password.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/term.hpp"
#include "platform/text.hpp"
#include "proto/peer_text.hpp"

namespace ostrand::cli {

Result<int> run_askpass_helper() {
    std::vector<std::string> args = self_args();
    std::string prompt = args.size() > 1 ? args[1] : std::string("Password: ");
    auto unicode_env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr || !valid_utf8(v)) return std::nullopt;
        return std::string(v);
    };
    if (unicode_env("SSH_ASKPASS_PROMPT") == "none") {
        write_stderr(clean_peer_lines(prompt) + "\n");
        return code_of(Exit::Ok);
    }
    auto addr = unicode_env("OSTRAND_ASKPASS_ADDR");
    auto token = unicode_env("OSTRAND_ASKPASS_TOKEN");
    LockedSecret answer;
    if (addr && token) {
        auto got = OST_TRY(ask_password_service(*addr, *token, prompt));
        if (!got) return code_of(Exit::Failed);  // the service has no answer: end silently
        answer = std::move(*got);
    } else {
        answer = OST_TRY(prompt_console(prompt));
    }
    std::string_view nl("\n");
    OST_TRY(write_all_fd(1, answer.bytes()));
    OST_TRY(write_all_fd(1, std::span(reinterpret_cast<const std::uint8_t*>(nl.data()), nl.size())));
    return code_of(Exit::Ok);
}

}  // namespace ostrand::cli
