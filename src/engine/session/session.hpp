#pragma once
// Turning a far side and a job into a connected transport: over SSH (login check, far-side start,
// version check), to a lab listener with its key, or to a ticket's direct endpoint.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/session/askpass.hpp"
#include "engine/session/connect.hpp"
#include "engine/session/remote_spec.hpp"
#include "engine/session/ssh_stderr.hpp"
#include "engine/transport/transfer.hpp"
#include "platform/process.hpp"

namespace ostrand {

struct Session {
    Transport transport;
    SshStderr far_lines;         // the far side's error output, read to its end after the child
    std::optional<Child> child;  // the far side's ssh process (SSH form only)
    // The paths the far side sends, as it named them when asked to list them (SSH form only).
    std::vector<std::string> far_paths;
};

// The far side's end (its ssh child gone, as `status` says) as a try's failure: passing, for a
// new far side may be started, and the far side's, so that from_host names its host.
Error far_side_ended(const ExitStatus& status);

// What the transfers of a session poll: far_side_ended once the session's ssh child has ended,
// and kFarLastWordWait has passed since that was first seen.
inline constexpr std::chrono::milliseconds kFarLastWordWait{500};
// None without a child (a listener, a direct endpoint). The session outlives the transfer, and
// is polled on the thread that opened it.
FarEndCheck far_end_check(Session& session);

// A failed try's error, or the far side's end when that explains it: a failure that may pass and
// is neither the far side's own words nor of this side's files (a stream cut, lanes gone quiet)
// while the ssh child has ended, or ends within kFarEndGrace, since a far side's sockets close
// a moment before ssh hears of its end.
inline constexpr std::chrono::milliseconds kFarEndGrace{1000};
Error explained_by_far_end(Session& session, Error e);

// The end of a copy its far side confirmed, over SSH: ssh's input closes (the far side's word
// that this side is done) and the far side's end is waited for only up to kConfirmedEndWait, then
// what its error output holds is shown and the ssh child is left to end on its own. What the far
// side does after confirming (its clean-up, a flush of a large file to disk that can take seconds)
// is no part of the copy; the wait lets a far side that ends at once free its UDP port for the
// next copy, which would otherwise find the port busy and take another.
inline constexpr std::chrono::milliseconds kConfirmedEndWait{300};
void leave_far_side(Session& session);

inline constexpr std::size_t kMaxListenerNames = 32;

// `op` is the far side's job: "send" (it sends) or "recv" (it receives). With `list`, a far side
// over SSH names the paths it sends (the matches of wildcards) in `far_paths`.
Result<Session> open_session(const RemoteSpec& remote, std::string_view op, const std::optional<std::string>& path,
                             const std::vector<std::string>& extra, bool sink, const XferOpts& opts,
                             AskpassServer* askpass, bool list = false);

// The listener form's checks: what is asked of the listener, and the options the copy uses.
struct ListenerPlan {
    ListenerRequest request;
    XferOpts opts;
};
Result<ListenerPlan> plan_listener_session(std::string_view op, const std::optional<std::string>& path,
                                           const std::vector<std::string>& extra, const XferOpts& opts);

}  // namespace ostrand
