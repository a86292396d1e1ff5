#pragma once
// Name clashes of ticket transfers of several files. Downloads: files whose destination already
// exists arrive in the hold folder ".ostrand-held" inside the destination, and are settled
// afterwards (asked, compared or replaced), with any an earlier run left unsettled. Uploads: the
// server's list of clashing files is settled before the transfer (waited for while another upload
// brings them, asked, compared, replaced on the server), giving the set of clashing paths the
// upload is to send.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "ticket/if_exists.hpp"
#include "engine/copy/ticket.hpp"
#include "ticket/clash_calls.hpp"
#include "ticket/ticket_calls.hpp"
#include "ticket/ticket_world.hpp"

namespace ostrand {

// The destination made canonical joined with the hold folder's name. Copies held by an earlier
// run that was stopped before it settled them stay there.
Result<std::filesystem::path> prepare_hold_folder(const std::filesystem::path& dest);

// Resolves the held files (an earlier run's among them) against the destination's copies by the
// if-exists mode (`ask` answering the question), then removes the hold folder.
Result<void> settle_held_files(const std::filesystem::path& dest, const std::filesystem::path& hold, bool quiet,
                               std::optional<IfExists> option, const ReplaceAsker& ask,
                               const NoticeSink& notice = stderr_notices());

// The clashes of the paths that were asked about, each path once (its first entry); any other
// path the server names is dropped.
std::vector<Clash> asked_clashes(std::vector<Clash> clashes, const std::set<std::string>& asked);

// The files to send among the clashes (sorted), after waiting, asking, comparing and asking the
// server to replace (`ask` answering the question); with `deltas`, large files get single-file
// tickets there instead.
Result<std::set<std::string>> ask_server_existing(const Ticket& t, const std::vector<std::filesystem::path>& sources,
                                                  bool quiet, std::optional<IfExists> option, const ReplaceAsker& ask,
                                                  std::vector<Clash> clashes, std::vector<DeltaTicket>* deltas,
                                                  const NoticeSink& notice = stderr_notices());

// Asks the server to replace `paths` (all at once, else one by one); the paths it refused.
std::set<std::string> request_replacements(const ApiClient& api, const Ticket& t, const std::vector<std::string>& paths,
                                           bool quiet, const NoticeSink& notice = stderr_notices());

// The upload's error with the files that were to be replaced named in front of it.
Error collect_unsent_replacements(Error e, const std::set<std::string>& replacing);

// (path, local size) for each clash whose local file can be found and read, in clash order.
std::vector<FileEntry> clash_local_sizes(const std::vector<Clash>& clashes, const std::vector<std::filesystem::path>& sources);

}  // namespace ostrand
