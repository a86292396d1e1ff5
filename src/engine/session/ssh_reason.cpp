#include "engine/session/ssh_reason.hpp"

#include <array>
#include <string>

#include "platform/text.hpp"

namespace ostrand {

namespace {

struct SshReason {
    std::string_view words;  // lower case, as OpenSSH writes them
    Retry retry;
    bool silent = false;     // the host did not answer, when ssh says so of its connect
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
    {"connection timed out", Retry::Again, true},
    {"network is unreachable", Retry::Again},
    {"no route to host", Retry::Again, true},
    {"connection reset", Retry::Again},
    {"connection closed", Retry::Again},
    {"timed out", Retry::Again},
}};

}  // namespace

namespace {

const SshReason* ssh_reason_of(std::optional<int> exit_code, std::string_view reason) {
    if (!exit_code || *exit_code != kSshFailed) return nullptr;
    const std::string lower = lower_ascii(reason);
    for (const auto& r : kSshReasons)
        if (lower.find(r.words) != std::string::npos) return &r;
    return nullptr;
}

}  // namespace

Retry ssh_retry_class(std::optional<int> exit_code, std::string_view reason) {
    if (exit_code && (*exit_code == kShellNotFound || *exit_code == kShellCannotRun)) return Retry::Final;
    const SshReason* r = ssh_reason_of(exit_code, reason);
    return r ? r->retry : Retry::Again;
}

Error ssh_failure(std::string what, const ExitStatus& status, std::string_view reason) {
    const Retry retry = ssh_retry_class(status.code, reason);
    if (reason.empty()) return Error::msg(std::move(what)).retry(retry);
    const SshReason* r = ssh_reason_of(status.code, reason);
    // Silent only where ssh's connect failed: a banner that timed out came from a host that answered.
    const bool silent = r && r->silent && lower_ascii(reason).find("connect to host") != std::string::npos;
    Error said = silent ? Error::silent(std::string(reason)) : Error::msg(std::string(reason)).retry(retry);
    return std::move(said).context(std::move(what), retry);
}

}  // namespace ostrand
