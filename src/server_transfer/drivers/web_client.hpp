#pragma once
// The HTTPS client of the space commands (space_client_settings, with the program's user agent)
// with the server version check it starts beside the command's first requests.

#include <memory>

#include "api/space_paths.hpp"
#include "platform/error.hpp"
#include "tls/http_client.hpp"
#include "version/check.hpp"

namespace ostrand {

struct WebClient {
    std::shared_ptr<HttpClient> client;
    VersionCheck version_check;
};

// Fails with "could not start the web client" over the cause, and then starts no check.
Result<WebClient> build_web_client(const ResolvedServer& server);

}  // namespace ostrand
