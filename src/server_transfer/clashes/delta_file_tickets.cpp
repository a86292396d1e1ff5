#include "server_transfer/clashes/delta_file_tickets.hpp"

#include "api/answers.hpp"
#include "api/delta_calls.hpp"
#include "engine/data/delta.hpp"
#include "platform/fs.hpp"
#include "server_transfer/vocab/named_source.hpp"

namespace ostrand {

std::vector<DeltaTicket> request_delta_file_tickets(const ApiClient& api, const ServerFactsOnce& facts, const Ticket& t,
                                                    const std::vector<std::filesystem::path>& sources,
                                                    const std::vector<std::string>& paths) {
    std::vector<DeltaTicket> out;
    for (const auto& path : paths) {
        auto local = resolve_named_source(sources, path);
        if (!local) continue;
        auto meta = path_meta_nofollow(*local);
        if (!meta || !meta->regular || meta->size < kDeltaMinSize) continue;
        if (!facts.offers("delta.folder")) return out;
        if (t.lane_ids.empty()) continue;
        auto issued = request_single_ticket(api, t, path);
        if (!issued) {
            const Refusal* refused = find_refusal(issued.error());
            if (refused && (refused->status == 404 || refused->status == 405)) return out;
            continue;
        }
        // Only a ticket for one file upload to this same server is used: it carries the file's bytes.
        auto single = parse_ticket(issued->ticket);
        if (!single || single->version >= 2 || !single->upload() || ticket_base_url(*single) != ticket_base_url(t)) continue;
        out.push_back(DeltaTicket{path, *local, std::move(issued->ticket)});
    }
    return out;
}

}  // namespace ostrand
