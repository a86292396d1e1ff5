#pragma once
// The files of a ticket transfer with their place on both sides, as a transfer over HTTPS needs
// them: for a download the server's listing, each file mapped under the destination (or the hold
// folder when it is already there); for an upload the local files, each tied to the path the user
// named; and where one downloaded file lands. Names the server chooses are checked before they
// become local paths.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/api_client.hpp"
#include "api/ticket.hpp"
#include "api/ticket_files.hpp"
#include "platform/notices.hpp"
#include "server_transfer/vocab/ticket_entries.hpp"

namespace ostrand {

// The destination joined with the last component of the server path `name` (refused unless one
// plain name) when it names a folder (an existing one, or a text ending in a separator), else the
// destination itself.
Result<std::filesystem::path> dest_file_path(const std::filesystem::path& dest, std::string_view name);

// The last '/'-separated component of a server path, refused unless it is one plain name.
Result<std::string> server_file_name(std::string_view path);

using TicketEntries = std::variant<std::vector<DownloadEntry>, std::vector<UploadEntry>>;

// One listed file of a folder download: under the destination, or under the hold folder when the
// destination already has it or a link stands on its way there (without a hold folder, such a link
// is refused). A path that is empty, absolute, climbs out, or names a file this program keeps for
// itself is refused.
Result<DownloadEntry> route_match_named(const Listed& listed, const std::filesystem::path& dest,
                                        const std::optional<std::filesystem::path>& hold);

// One local file of a folder upload tied to the named item its first component names;
// "cannot find {path} among what was named" when none does.
Result<UploadEntry> match_named_sources(const std::string& path, const std::vector<std::filesystem::path>& items);

Result<TicketEntries> list_ticket_files(const ApiClient& api, const Ticket& t, const std::vector<std::filesystem::path>& items,
                                        const std::set<std::string>& skip, const std::optional<std::filesystem::path>& hold,
                                        const NoticeSink& notices);

}  // namespace ostrand
