#pragma once
// The local password service of a session and the helper's side of its exchange. Every ssh child
// of a session runs this program as its prompt program (SSH_ASKPASS); the helper forwards the
// prompt with the child's token over loopback TCP, and the service answers from the stored
// password, from an answer the user already typed, or by asking on the console.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/session/password.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "platform/udp.hpp"

namespace ostrand {

enum class PromptKind : std::uint8_t { Password = 0, Passphrase = 1, Question = 2, Other = 3 };

// "yes/no" → Question, else "passphrase" → Passphrase, else "password" → Password, else Other;
// ASCII letters compared in lower case.
PromptKind classify_prompt(std::string_view prompt);

// Shows the prompt on standard error and reads one line from the console (the controlling
// terminal), echo off unless the prompt is a yes/no question. "no console for the SSH prompt",
// "could not turn off console echo", "could not read the answer to the SSH prompt" (also when
// `stop` is requested before the answer came).
Result<LockedSecret> prompt_console(std::string_view prompt, std::stop_token stop = {});

using ConsolePrompt = std::function<Result<LockedSecret>(std::string_view prompt)>;

// Shared by the service thread, ssh_command and the handle, all under `mu`.
struct AskpassState {
    explicit AskpassState(NoticeSink n) : notices(std::move(n)) {}
    std::mutex mu;
    std::optional<PasswordSource> source;
    std::vector<std::string> tokens;                                    // one per ssh child
    std::map<std::pair<std::string, std::string>, std::uint32_t> asks;  // (token, prompt) → count
    std::map<std::string, LockedSecret> answers;                        // prompt → last typed answer
    ConsolePrompt console;                                              // prompt_console unless replaced
    NoticeSink notices;  // where a prompt that failed is reported, whether quiet or not
};

// The running service. Dropping the handle stops it: tokens and remembered answers are gone, and
// its thread is joined (a console prompt still open is cut short).
class AskpassServer {
public:
    AskpassServer() = default;
    AskpassServer(AskpassServer&&) noexcept = default;
    AskpassServer& operator=(AskpassServer&& o) noexcept;
    AskpassServer(const AskpassServer&) = delete;
    AskpassServer& operator=(const AskpassServer&) = delete;
    ~AskpassServer();

    const SockAddr& addr() const { return addr_; }
    const std::shared_ptr<AskpassState>& state() const { return state_; }
    // Draws a new token (16 random bytes as 32 lower-case hex digits) and accepts it from now on.
    std::string add_token();

private:
    friend Result<AskpassServer> start_askpass_server(std::optional<PasswordSource>, NoticeSink, ConsolePrompt);
    void stop();
    SockAddr addr_;
    std::shared_ptr<AskpassState> state_;
    std::jthread thread_;
};

// Listens on 127.0.0.1 (a port the system chooses) on one unnamed thread that the handle owns.
// A prompt that failed is reported to `notices`. `console` replaces the console prompt (tests); empty
// means prompt_console.
Result<AskpassServer> start_askpass_server(std::optional<PasswordSource> source, NoticeSink notices,
                                           ConsolePrompt console = {});

// The helper's side: sends the token and the prompt (CR and LF turned into spaces) to the service
// at `addr` and gives its answer, or nothing when the service closed without one.
// "bad askpass address" over "invalid socket address syntax"; "could not reach ostrand for the SSH
// password" over the system's error (2 s to connect).
Result<std::optional<LockedSecret>> ask_password_service(std::string_view addr, std::string_view token,
                                                         std::string_view prompt);

}  // namespace ostrand
