#include "api/email_code.hpp"

#include "api/answers.hpp"
#include "api/link_calls.hpp"

namespace ostrand::receive_link {

namespace {

struct CodeRequest {
    std::string email;
    static auto json_members() {
        using namespace json;
        return record<CodeRequest>("CodeRequest", field("email", &CodeRequest::email));
    }
};

// Members in byte order of their keys: "code" before "email".
struct CodeCheck {
    std::string code;
    std::string email;
    static auto json_members() {
        using namespace json;
        return record<CodeCheck>("CodeCheck", field("code", &CodeCheck::code), field("email", &CodeCheck::email));
    }
};

}  // namespace

Result<bool> send_email_code(const ApiClient& api, std::string_view token, const std::string& email) {
    auto sent = OST_TRY(send_counted_call<Sent>(
        api, link_request(api, "POST", token, "/email-code", json::to_json(CodeRequest{email}), std::nullopt)));
    return sent.sent;
}

Result<void> confirm_email_code(const ApiClient& api, std::string_view token, const std::string& email,
                                const std::string& code) {
    OST_TRY(send_counted_call<Confirmed>(api, link_request(api, "POST", token, "/email-code/confirm",
                                                       json::to_json(CodeCheck{code, email}), std::nullopt)));
    return {};
}

}  // namespace ostrand::receive_link
