#pragma once
// A copy in which this machine receives: the session opened with the far side sending, the
// transfer over lanes or streams into the client's sink, the run report filled, the route
// remembered, and the wait for the far side's ssh child.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/data/sink_choice.hpp"
#include "engine/session/askpass.hpp"
#include "engine/session/boot.hpp"
#include "engine/session/remote_spec.hpp"
#include "engine/session/run_report.hpp"
#include "engine/session/transfer_setup.hpp"
#include "platform/process.hpp"

namespace ostrand {

// The last component of one fetched path, empty when it has none of its own ("." or ".."). A
// server names these paths too: a name the peer-name gate refuses fails.
Result<std::string> fetch_display_name(const std::string& remote_path);

// Where a fetch of `remote_paths` into `local_dest` puts what arrives: one path under its own name
// (or the name given as the destination), several into the folder `local_dest`, which must be
// there (check_set_destination, before anything is asked of the far side).
Result<ClientTarget> fetch_target(const std::vector<std::string>& remote_paths, const std::string& local_dest);

Result<void> copy_from_remote(const RemoteSpec& remote, const std::vector<std::string>& remote_paths,
                              const std::string& local_dest, const XferOpts& opts, RunReport& report);

// `askpass`: the password service of a caller that already ran the login check; the session then
// neither starts its own nor checks the login again.
Result<void> run_copy_from_remote(const RemoteSpec& remote, const std::vector<std::string>& remote_paths,
                                  const ClientTarget& target, const XferOpts& opts, RunReport& report,
                                  AskpassServer* askpass = nullptr);

// Where the fetch of far wildcards puts what arrives, chosen from the paths the far side matched
// (in its order) before anything is received.
using MatchedTarget = std::function<Result<ClientTarget>(const std::vector<std::string>& matched)>;

// The fetch of far paths with wildcards over SSH, in one session: the far side expands them and
// sends the matches as it sends several named paths, and names them in its reply.
Result<void> run_copy_of_matches(const RemoteSpec& remote, const std::vector<std::string>& remote_paths,
                                 const MatchedTarget& target_of, const XferOpts& opts, RunReport& report);

// Receives the files at one remote path into a local folder (the far side sends a set of files),
// with clashes going to `hold` when given.
Result<void> copy_local_path(const RemoteSpec& remote, std::string remote_path, const std::filesystem::path& local,
                             const std::optional<std::string>& hold, const XferOpts& opts, RunReport& report);

// Rate saved for a receiving copy: new bytes per second scaled to the wire's packet overhead.
double received_wire_rate(std::uint64_t bytes, std::uint64_t resumed, double seconds, std::size_t payload);

}  // namespace ostrand
