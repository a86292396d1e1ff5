#pragma once
// The version call of the server API (GET /api/v1/version): what the version check reads of it
// (the server's version and the lowest client versions it accepts) and the server's optional
// features (`has_capability`). Each is one request with its own time-out; none fails: an answer
// that cannot be had or read is no answer.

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

// GET /api/v1/version as the check reads it.
struct ServerVersion {
    std::string version;
    MinClient min_client;
    static auto json_members() {
        using namespace json;
        return record<ServerVersion>("ServerVersion", field("version", &ServerVersion::version, std::string()),
                                     field("minClient", &ServerVersion::min_client, MinClient{}));
    }
};

// The same answer as the capability query reads it.
struct ServerCapabilities {
    std::vector<std::string> capabilities;
    static auto json_members() {
        using namespace json;
        return record<ServerCapabilities>(
            "Version", field("capabilities", &ServerCapabilities::capabilities, std::vector<std::string>{}));
    }
};

// GET `server_address` + "/api/v1/version" within `limit` (and `limit` again for the body);
// nothing when it fails or its answer is not a version.
std::optional<ServerVersion> fetch_version_answer(const HttpClient& client, std::string_view server_address,
                                                  std::chrono::milliseconds limit);

// The server's optional features (GET {base}/api/v1/version, 10 s and 10 s more for the body, a
// busy server's Retry-After waited out as for every API call); fails with why the server could not
// be asked: no answer (classify_transport_error), "{host} answered {status}", or an answer that is
// no version.
Result<std::vector<std::string>> fetch_server_version(const ApiClient& api);

// True when fetch_server_version lists `name` exactly; asks afresh every time.
bool has_capability(const ApiClient& api, std::string_view name);

}  // namespace ostrand
