#pragma once
// The API client of the ticket and receive-link calls (`ApiClient`): the server's checked base
// address, the label that names it in messages, who this program says it is, the shared HTTPS
// client (20 s to connect, 120 s per request unless a call gives its own) and the clock that
// every wait of those calls runs on. Also the pieces the other HTTPS clients share with it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "platform/wait_clock.hpp"
#include "server_wait/busy_wait.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

enum class ClientKind : std::uint8_t { CommandLine, Desktop };

struct ClientIdentity {
    ClientKind kind = ClientKind::CommandLine;
    std::string version;              // 1 to 64 characters
    std::optional<std::string> os;    // first item in the user agent's parentheses
    std::optional<std::string> arch;  // second item
    bool operator==(const ClientIdentity&) const = default;
};

// Who a user agent text says it is; nothing when the text lacks the expected form.
std::optional<ClientIdentity> identity_from_user_agent(std::string_view user_agent);

struct ApiClient {
    std::string base;        // "https://" and the authority, nothing after it
    std::string host_label;  // {host} in messages (host_label_of)
    std::optional<ClientIdentity> identity;
    std::shared_ptr<HttpClient> client;
    const WaitClock* clock = &system_wait_clock();
    // How long each call is tried (the command's --retry-max and --retry-for, where it has them),
    // and where the waits between tries are said.
    CallTries tries = kDefaultCallTries;
    NoticeSink notice = silent_notices();
};

// Limits and clock of an API client; tests shorten the limits and bring a fake clock.
struct ApiClientOptions {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
    std::chrono::milliseconds request_timeout = std::chrono::seconds(120);
    const WaitClock* clock = &system_wait_clock();
};

// Fails with "{base} is not a server address" or "could not set up HTTPS" over the cause.
Result<ApiClient> build_api_client(const std::string& base, bool insecure, const std::string& user_agent,
                                   const ApiClientOptions& options = {});

// The program's trust rules on a client's settings, or with `insecure` no certificate checking.
HttpSettings apply_tls_config(HttpSettings settings, bool insecure);

}  // namespace ostrand
