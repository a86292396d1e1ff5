#pragma once
// Turning a far side and a job into a connected transport: over SSH (login check, far-side start,
// version check), to a lab listener with its key, or to a ticket's direct endpoint.

#include <optional>
#include <string>
#include <vector>

#include "engine/session/askpass.hpp"
#include "engine/session/connect.hpp"
#include "engine/session/remote_spec.hpp"
#include "engine/session/ssh_stderr.hpp"
#include "platform/process.hpp"

namespace ostrand {

struct Session {
    Transport transport;
    SshStderr far_lines;         // the far side's error output, read to its end after the child
    std::optional<Child> child;  // the far side's ssh process (SSH form only)
};

inline constexpr std::size_t kMaxListenerNames = 32;

// `op` is the far side's job: "send" (it sends) or "recv" (it receives).
Result<Session> open_session(const RemoteSpec& remote, std::string_view op, const std::optional<std::string>& path,
                             const std::vector<std::string>& extra, bool sink, const XferOpts& opts,
                             AskpassServer* askpass);

// The listener form's checks: what is asked of the listener, and the options the copy uses.
struct ListenerPlan {
    ListenerRequest request;
    XferOpts opts;
};
Result<ListenerPlan> plan_listener_session(std::string_view op, const std::optional<std::string>& path,
                                           const std::vector<std::string>& extra, const XferOpts& opts);

}  // namespace ostrand
