#pragma once
// Proving a sender's e-mail address to a receive link: the server mails a code to the address
// (`send_email_code`), and the sender hands it back (`confirm_email_code`). Both are calls of the
// receive-link frame, one request each within the API client's own time-out, and never carry the
// link's passcode.

#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "platform/error.hpp"
#include "proto/json.hpp"

namespace ostrand::receive_link {

// The answer of the code request.
struct Sent {
    bool sent = false;
    static auto json_members() {
        using namespace json;
        return record<Sent>("Sent", field("sent", &Sent::sent));
    }
};

// The answer of the code check; `ok` is read and not used: a readable 2xx answer confirms.
struct Confirmed {
    bool ok = false;
    static auto json_members() {
        using namespace json;
        return record<Confirmed>("Confirmed", field("ok", &Confirmed::ok));
    }
};

// POST {base}/api/v1/send/{token}/email-code with {"email":...}; whether a code was mailed.
Result<bool> send_email_code(const ApiClient& api, std::string_view token, const std::string& email);

// POST {base}/api/v1/send/{token}/email-code/confirm with {"code":...,"email":...}.
Result<void> confirm_email_code(const ApiClient& api, std::string_view token, const std::string& email,
                                const std::string& code);

}  // namespace ostrand::receive_link
