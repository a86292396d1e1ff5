#pragma once
// The settings of the program's HTTPS clients besides the API client's (build_api_client), all
// made here, each with the program's trust rules (apply_tls_config) and the caller's user agent.

#include <string>

#include "tls/http_client.hpp"

namespace ostrand {

// A package link's client: 20 s to connect and no limit on a call, since a file's body may take
// hours, but an answer that sends nothing for 120 s counts as broken off, so a get never hangs.
HttpSettings link_client_settings(std::string user_agent, bool insecure);

// The space commands' client: 30 s per call.
HttpSettings space_client_settings(std::string user_agent, bool insecure);

}  // namespace ostrand
