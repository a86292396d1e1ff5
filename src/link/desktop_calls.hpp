#pragma once
// The desktop upload calls of an open submission (base + "/api/v1/receive/desktop/" + a name):
// the frame they share, which carries the upload token in x-ostrand-upload and never in the
// address nor the link's passcode, and the upload information (`SendInfo`) with the link's
// accepted types and limits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "platform/error.hpp"
#include "proto/json.hpp"
#include "tls/http_client.hpp"

namespace ostrand::link {

struct Branding {
    std::string logo;
    std::string logo_dark;
    std::string accent;
    std::string company_name;

    static auto json_members() {
        using namespace json;
        return record<Branding>("Branding", field("logo", &Branding::logo, std::string()),
                                field("logoDark", &Branding::logo_dark, std::string()),
                                field("accent", &Branding::accent, std::string()),
                                field("companyName", &Branding::company_name, std::string()));
    }
};

// The answer of the upload information call; every key optional. Only the accepted types and the
// three limits are acted on.
struct SendInfo {
    std::string name;
    std::string owner_name;
    std::string sender_name;
    std::string sender_email;
    std::string message;
    std::string submission_id;
    std::string limits;  // a text for people; the numbers below are what is enforced
    std::optional<std::string> expires_at;
    std::vector<std::string> allowed_types;  // ".pdf", ...; empty: any type
    std::optional<std::uint64_t> max_files;
    std::optional<std::uint64_t> max_bytes_per_submission;
    std::optional<std::uint64_t> room_left;
    Branding branding;
    bool show_badge = false;
    bool scanning = false;

    static auto json_members() {
        using namespace json;
        return record<SendInfo>(
            "SendInfo", field("name", &SendInfo::name, std::string()),
            field("ownerName", &SendInfo::owner_name, std::string()),
            field("senderName", &SendInfo::sender_name, std::string()),
            field("senderEmail", &SendInfo::sender_email, std::string()),
            field("message", &SendInfo::message, std::string()),
            field("submissionId", &SendInfo::submission_id, std::string()),
            field("limits", &SendInfo::limits, std::string()), field("expiresAt", &SendInfo::expires_at),
            field("allowedTypes", &SendInfo::allowed_types, std::vector<std::string>{}),
            field("maxFiles", &SendInfo::max_files),
            field("maxBytesPerSubmission", &SendInfo::max_bytes_per_submission),
            field("roomLeft", &SendInfo::room_left), field("branding", &SendInfo::branding, Branding{}),
            field("showBadge", &SendInfo::show_badge, false), field("scanning", &SendInfo::scanning, false));
    }
};

// A request of the desktop frame: base + `path`, the upload header, then `body` as compact JSON
// with its content type.
HttpRequest desktop_request(const ApiClient& api, std::string method, std::string_view path,
                            const std::string& upload_token, std::optional<std::string> body = std::nullopt);

// GET {base}/api/v1/receive/desktop/send.
Result<SendInfo> fetch_send_info(const ApiClient& api, const std::string& upload_token);

}  // namespace ostrand::link
