#include "engine/session/ssh_reason.hpp"

#include <array>
#include <string>

#include "platform/text.hpp"

namespace ostrand {

namespace {

struct SshReason {
    std::string_view words;  // lower case, as OpenSSH writes them
    Retry retry;
};

// OpenSSH's own reasons, the first found wins: the transient resolver answer comes before the
// name that does not resolve. A refused connection is final: the host answered, and nothing
// listens on that port; an sshd that is restarting answers within the first pause, which is no
// reason to spend four minutes on a mistyped port.
constexpr std::array<SshReason, 20> kSshReasons{{
    {"temporary failure in name resolution", Retry::Again},
    {"could not resolve hostname", Retry::Final},
    {"permission denied", Retry::Final},
    {"too many authentication failures", Retry::Final},
    {"no more authentication methods", Retry::Final},
    {"host key verification failed", Retry::Final},
    {"remote host identification has changed", Retry::Final},
    {"no matching host key type", Retry::Final},
    {"unable to negotiate", Retry::Final},
    {"bad configuration option", Retry::Final},
    {"bad owner or permissions", Retry::Final},
    {"command-line line", Retry::Final},
    {"bad port", Retry::Final},
    {"connection refused", Retry::Final},
    {"connection timed out", Retry::Again},
    {"network is unreachable", Retry::Again},
    {"no route to host", Retry::Again},
    {"connection reset", Retry::Again},
    {"connection closed", Retry::Again},
    {"timed out", Retry::Again},
}};

}  // namespace

Retry ssh_retry_class(std::optional<int> exit_code, std::string_view reason) {
    if (!exit_code) return Retry::Again;
    if (*exit_code == kShellNotFound || *exit_code == kShellCannotRun) return Retry::Final;
    if (*exit_code != kSshFailed) return Retry::Again;
    const std::string lower = lower_ascii(reason);
    for (const auto& r : kSshReasons)
        if (lower.find(r.words) != std::string::npos) return r.retry;
    return Retry::Again;
}

Error ssh_failure(std::string what, const ExitStatus& status, std::string_view reason) {
    const Retry retry = ssh_retry_class(status.code, reason);
    if (reason.empty()) return Error::msg(std::move(what)).retry(retry);
    return Error::msg(std::string(reason)).retry(retry).context(std::move(what), retry);
}

}  // namespace ostrand
