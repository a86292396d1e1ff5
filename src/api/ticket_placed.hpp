#pragma once
// Where the files of a folder upload were placed: the server's answer, and the report that names
// those saved under another name because a different file reached the server first.

#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "api/ticket.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "platform/wait_clock.hpp"
#include "proto/json.hpp"

namespace ostrand {

struct Renamed {
    std::string path;
    std::string saved_as;
    static auto json_members() {
        using namespace json;
        return record<Renamed>("Renamed", field("path", &Renamed::path, std::string()),
                               field("savedAs", &Renamed::saved_as, std::string()));
    }
};

struct Placed {
    bool placing = false;
    std::vector<Renamed> renamed;
    static auto json_members() {
        using namespace json;
        return record<Placed>("Placed", field("placing", &Placed::placing, false),
                              field("renamed", &Placed::renamed, std::vector<Renamed>{}));
    }
};

// POST /api/v1/transfers/ticket/placed with {} (5 s).
Result<Placed> fetch_placed(const ApiClient& api, const Ticket& t);

// After a folder upload: asks (up to 10 times, 1 s apart on the client's clock) where its files
// were placed and names those saved under another name. Never fails.
void report_ticket_placed(const ApiClient& api, const Ticket& t, const NoticeSink& notice);
// The same through the ticket's own client, waiting on `clock`.
void report_ticket_placed(const Ticket& t, const WaitClock& clock, const NoticeSink& notice);

}  // namespace ostrand
