#include "api/ticket_files.hpp"

#include <chrono>

#include "api/ticket_calls.hpp"
#include "pieces/fetch_part.hpp"
#include "proto/json_words.hpp"

namespace ostrand {

Result<std::vector<Listed>> read_listed(std::string_view text) { return json::from_answer<std::vector<Listed>>(text); }

Result<std::vector<Listed>> fetch_ticket_files(const ApiClient& api, const Ticket& t) {
    HttpRequest r = ticket_request(api, "GET", "/api/v1/transfers/ticket/files");
    set_ticket_header(r, t.token);
    r.timeout = kTicketCallTimeout;
    TicketListing listing = OST_TRY(send_api_call<TicketListing>(api, r));
    for (const Listed& l : listing.files) OST_TRY(check_listed_size(l.path, l.bytes));
    return std::move(listing.files);
}

}  // namespace ostrand
