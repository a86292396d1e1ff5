#pragma once
// The files a ticket covers as the server lists them (GET /api/v1/transfers/ticket/files): each
// file's path under the ticket's target, its size and its time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "api/ticket.hpp"
#include "proto/json.hpp"

namespace ostrand {

struct Listed {
    std::string path;
    std::uint64_t bytes = 0;
    std::optional<std::int64_t> modified;
    bool operator==(const Listed&) const = default;
    static auto json_members() {
        using namespace json;
        return record<Listed>("Listed", field("path", &Listed::path), field("bytes", &Listed::bytes),
                              field("modified", &Listed::modified, std::nullopt));
    }
};

// Named apart from the space listing's record: two records of one name break the program.
struct TicketListing {
    std::vector<Listed> files;
    static auto json_members() {
        using namespace json;
        return record<TicketListing>("Listing", field("files", &TicketListing::files));
    }
};

// A JSON list of Listed records.
Result<std::vector<Listed>> read_listed(std::string_view text);

// The ticket's listing (30 s); a size no file could have is refused (check_listed_size).
Result<std::vector<Listed>> fetch_ticket_files(const ApiClient& api, const Ticket& t);

}  // namespace ostrand
