#pragma once
// The version call of the server API (GET /api/v1/version): the server's facts (its version, the
// lowest client versions it accepts and its optional features) in one record, asked in the version
// check's form (its own time-out, no answer on any failure) or the API client's (says why it
// failed). Each asks afresh: a run that reads the facts more than once keeps them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "platform/error.hpp"
#include "proto/json.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

struct MinClient {
    std::string cli;
    std::string desktop;
    static auto json_members() {
        using namespace json;
        return record<MinClient>("MinClient", field("cli", &MinClient::cli, std::string()),
                                 field("desktop", &MinClient::desktop, std::string()));
    }
};

// What the server says of itself (GET /api/v1/version): its version, the lowest client versions
// it accepts, and the optional features it offers.
struct ServerFacts {
    std::string version;
    MinClient min_client;
    std::vector<std::string> capabilities;

    // True when the server lists `feature` exactly (byte for byte).
    bool offers(std::string_view feature) const;

    static auto json_members() {
        using namespace json;
        return record<ServerFacts>("Version", field("version", &ServerFacts::version, std::string()),
                                   field("minClient", &ServerFacts::min_client, MinClient{}),
                                   field("capabilities", &ServerFacts::capabilities, std::vector<std::string>{}));
    }
};

// The version check's form: GET `server_address` + "/api/v1/version" within `limit` (and `limit`
// again for the body); nothing when it fails or its answer is not a version.
std::optional<ServerFacts> fetch_version_answer(const HttpClient& client, std::string_view server_address,
                                                std::chrono::milliseconds limit);

// The API client's form (GET {base}/api/v1/version, 10 s and 10 s more for the body, a busy
// server's Retry-After waited out as for every API call); fails with why the server could not be
// asked: no answer (classify_transport_error), "{host} answered {status}", or an answer that is no
// version.
Result<ServerFacts> fetch_server_facts(const ApiClient& api);

}  // namespace ostrand
