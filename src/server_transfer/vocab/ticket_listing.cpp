#include "server_transfer/vocab/ticket_listing.hpp"

#include <fmt/format.h>

#include "api/package_link.hpp"
#include "api/ticket_calls.hpp"
#include "engine/data/tree_list.hpp"
#include "engine/data/tree_sink.hpp"
#include "pieces/listing_limit.hpp"
#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "proto/peer_name.hpp"
#include "proto/peer_text.hpp"
#include "server_transfer/vocab/named_source.hpp"

namespace ostrand {

Result<std::filesystem::path> dest_file_path(const std::filesystem::path& dest, std::string_view name) {
    if (!names_a_folder(dest)) return dest;
    return dest / OST_TRY(server_file_name(name));
}

Result<std::string> server_file_name(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!is_plain_peer_name(last) || last.find('\\') != std::string_view::npos)
        return fail("the server names this file in a way that is not one plain file name");
    return std::string(last);
}

Result<DownloadEntry> route_match_named(const Listed& listed, const std::filesystem::path& dest,
                                        const std::optional<std::filesystem::path>& hold) {
    std::filesystem::path target = OST_TRY(safe_join_server_path(dest, listed.path));
    std::filesystem::path root = dest;
    // A link on the way is a clash, as a file already there is: held while the user decides, else
    // refused as the direct route's merge refuses it. It is never written through.
    const auto link = link_on_the_way(dest, listed.path);
    if (link && !hold) return std::unexpected(link_in_destination(*link));
    if (hold && (link || path_meta_nofollow(target))) {
        target = OST_TRY(safe_join_server_path(*hold, listed.path));
        root = *hold;
    }
    return DownloadEntry{listed.modified, listed.path, std::move(target), listed.bytes, std::move(root)};
}

Result<UploadEntry> match_named_sources(const std::string& path, const std::vector<std::filesystem::path>& items) {
    auto local = resolve_named_source(items, path);
    if (!local) return failf("cannot find {} among what was named", path);
    return UploadEntry{path, std::move(*local)};
}

Result<TicketEntries> list_ticket_files(const ApiClient& api, const Ticket& t, const std::vector<std::filesystem::path>& items,
                                        const std::set<std::string>& skip, const std::optional<std::filesystem::path>& hold,
                                        const NoticeSink& notices) {
    if (t.download()) {
        std::vector<Listed> listed = OST_TRY(fetch_ticket_files(api, t));
        std::uint64_t name_bytes = 0;
        for (const Listed& l : listed) name_bytes += l.path.size();
        OST_TRY(check_listing_size(listed.size(), name_bytes));
        std::vector<DownloadEntry> out;
        out.reserve(listed.size());
        if (t.version >= 2) {
            for (const auto& l : listed) out.push_back(OST_TRY(route_match_named(l, items.front(), hold)));
            return out;
        }
        if (listed.empty()) return fail("the server listed no file for this ticket");
        std::filesystem::path dest = OST_TRY(dest_file_path(items.front(), t.path));
        out.push_back(DownloadEntry{listed.front().modified, "", std::move(dest), listed.front().bytes, {}});
        return out;
    }
    std::vector<UploadEntry> out;
    if (t.version >= 2) {
        SendFileList files = OST_TRY(list_send_files_into(items, skip, notices));
        for (const auto& [path, size] : files.files) out.push_back(OST_TRY(match_named_sources(path, items)));
        return out;
    }
    for (const auto& item : items) out.push_back(UploadEntry{"", item});
    return out;
}

}  // namespace ostrand
