#pragma once
// How an answer of the ticket and receive-link calls becomes what the caller and the user get: a
// message naming the server when no answer came, the server's refusal with its status and code
// (`Refused`), the version mismatch (`Mismatch`, exit code 3), or the JSON value of a 2xx body.
// Also the wording of upgrade messages that the space commands share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "platform/error.hpp"
#include "proto/json.hpp"
#include "proto/json_words.hpp"
#include "server_wait/busy_wait.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

// The maker's download page, named by every upgrade message.
inline constexpr std::string_view kDownloadPage = "https://ostrand.io/download";

// What the server sends with HTTP 426; each text empty when absent.
struct UpgradeRequired {
    std::string component;       // "cli" or "desktop"
    std::string minimum_version;
    std::string docs_url;

    static auto json_members() {
        using namespace json;
        return record<UpgradeRequired>("UpgradeRequired", field("component", &UpgradeRequired::component, std::string()),
                                       field("minimumVersion", &UpgradeRequired::minimum_version, std::string()),
                                       field("docsUrl", &UpgradeRequired::docs_url, std::string()));
    }
};

// The object under "error" of a failed answer; the upgrade fields sit beside code and message.
struct ErrorDetail {
    std::string code;
    std::string message;
    std::string component;
    std::string minimum_version;
    std::string docs_url;

    UpgradeRequired upgrade() const { return {component, minimum_version, docs_url}; }

    static auto json_members() {
        using namespace json;
        return record<ErrorDetail>("ErrorDetail", field("code", &ErrorDetail::code, std::string()),
                                   field("message", &ErrorDetail::message, std::string()),
                                   field("component", &ErrorDetail::component, std::string()),
                                   field("minimumVersion", &ErrorDetail::minimum_version, std::string()),
                                   field("docsUrl", &ErrorDetail::docs_url, std::string()));
    }
};

struct ErrorBody {
    ErrorDetail error;
    static auto json_members() {
        using namespace json;
        return record<ErrorBody>("ErrorBody", field("error", &ErrorBody::error));
    }
};

// A request of `api` that got no answer, worded for people: a refused proxy's own text, the
// certificate text when the failure names a certificate, the time-out text, else "Could not reach
// {host}...".
Error classify_transport_error(const ApiClient& api, const HttpFailure& failure);

// The JSON value of a 2xx answer (read within the call's time-out, counted afresh), or the
// `Mismatch` / `Refused` error of any other status.
Result<json::Any> read_api_answer(const ApiClient& api, HttpResponse answer);

// read_api_answer, then the value read as a record T.
template <class T>
Result<T> read_api_record(const ApiClient& api, HttpResponse answer) {
    auto value = OST_TRY(read_api_answer(api, std::move(answer)));
    auto record = json::from_answer<T>(value.raw);
    if (!record)
        return std::unexpected(
            std::move(record).error().context(api.host_label + " answered in a way this version does not understand"));
    return std::move(*record);
}

// The request sent once by `api`'s client, its answer as it came (whatever the status); a request
// that got no answer is worded by classify_transport_error.
Result<HttpResponse> send_api_once(const ApiClient& api, const HttpRequest& request);

// The request sent by `api`'s client through the one loop of every call (send_while_busy, within
// `api`'s tries, its waits said on `api`'s notices, `rules` for the statuses the call treats its own
// way); the last answer as it came, or why none came.
Result<HttpResponse> send_api_request(const ApiClient& api, const HttpRequest& request, const BusyRules& rules = {});

// The clock, notices and tries of `api`'s calls, for a loop that sends on their behalf.
BusyWorld api_busy_world(const ApiClient& api);

// One call of `api`: send_api_request, then its answer read as the record T.
template <class T>
Result<T> send_api_call(const ApiClient& api, const HttpRequest& request) {
    HttpResponse answer = OST_TRY(send_api_request(api, request));
    return read_api_record<T>(api, std::move(answer));
}

// The statuses of a call whose tries the server counts (a passcode's, a mailed code's): its 429
// says too many tries, and asking again would be one more.
inline constexpr std::uint16_t kCountedTries[] = {429};

// A call whose tries the server counts when `counted`: send_api_call, a 429 sent back at once and
// final, with the server's message or "Too many tries. Wait a minute, then try again."; any other
// call is send_api_call itself, whose 429 is waited out within the tries.
template <class T>
Result<T> send_counted_call(const ApiClient& api, const HttpRequest& request, bool counted = true) {
    if (!counted) return send_api_call<T>(api, request);
    HttpResponse answer = OST_TRY(send_api_request(api, request, {.settled = kCountedTries}));
    const bool too_many = answer.status() == 429;
    auto record = read_api_record<T>(api, std::move(answer));
    if (!record && too_many) return std::unexpected(std::move(record).error().retry(Retry::Final));
    return record;
}

// The detail of a failed answer's body; nothing whenever it cannot be read as an ErrorBody.
std::optional<ErrorDetail> read_error_body(HttpResponse& answer);

// The message of a version mismatch: who must update, to what, and where to get it.
std::string upgrade_hint_text(bool desktop, std::string_view this_version, std::string_view host,
                              const UpgradeRequired& upgrade);

// A 426 answer becomes the `Mismatch` error (worded for this program's version and the answering
// host); any other answer passes.
Result<HttpResponse> check_upgrade_required(HttpResponse answer);

// The first `Mismatch` in the chain.
const Error::Link* find_upgrade_required(const Error& e);

// The first `Refused` in the chain.
const Refusal* find_refusal(const Error& e);

// The mark of the server's refusal with `status`: the one status rule, http_status_retry.
Retry refusal_retry(std::uint16_t status);

// "This Ostrand Server is older than this app. Ask your administrator to update it."
Error server_too_old_error();

}  // namespace ostrand
