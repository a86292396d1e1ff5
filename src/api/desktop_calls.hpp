#pragma once
// The desktop upload calls of an open submission (base + "/api/v1/receive/desktop/" + a name):
// the frame they share, which carries the upload token in x-ostrand-upload and never in the
// address nor the link's passcode; the upload information (`SendInfo`) with the link's accepted
// types and limits, the ticket for the chosen files, the finish call and its receipt, and the scan
// status. Each is one request within the API client's own time-out; the waits around them are
// the link's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "api/file_entry.hpp"
#include "platform/error.hpp"
#include "proto/json.hpp"
#include "tls/http_client.hpp"

namespace ostrand::receive_link {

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


// The answer of the ticket call (not the transfer ticket itself, whose text it carries).
struct Ticket {
    std::string ticket_id;
    std::string ticket;  // the transfer ticket's text; a secret, never shown
    std::string expires_at;

    static auto json_members() {
        using namespace json;
        return record<Ticket>("Ticket", field("ticketId", &Ticket::ticket_id), field("ticket", &Ticket::ticket),
                              field("expiresAt", &Ticket::expires_at));
    }
};

struct ReceiptFile {
    std::string path;
    std::uint64_t bytes = 0;
    std::string checksum;  // the server's BLAKE3 of the file
    std::optional<std::string> scan_result;  // "blocked": the file was not accepted

    static auto json_members() {
        using namespace json;
        return record<ReceiptFile>("ReceiptFile", field("path", &ReceiptFile::path, std::string()),
                                   field("bytes", &ReceiptFile::bytes, std::uint64_t{0}),
                                   field("checksum", &ReceiptFile::checksum, std::string()),
                                   field("scanResult", &ReceiptFile::scan_result));
    }
};

struct Receipt {
    std::string submission_id;
    std::vector<ReceiptFile> files;
    std::uint64_t bytes = 0;
    std::string scan_state;  // "", "pending", "scanning", "clean", "blocked", "notScanned", ...
    std::optional<std::string> emailed_to;

    static auto json_members() {
        using namespace json;
        return record<Receipt>("Receipt", field("submissionId", &Receipt::submission_id, std::string()),
                               field("files", &Receipt::files, std::vector<ReceiptFile>{}),
                               field("bytes", &Receipt::bytes, std::uint64_t{0}),
                               field("scanState", &Receipt::scan_state, std::string()),
                               field("emailedTo", &Receipt::emailed_to));
    }
};

// The answer of the scan status call.
struct Status {
    std::optional<Receipt> receipt;
    std::string state;
    std::string via;

    static auto json_members() {
        using namespace json;
        return record<Status>("Status", field("receipt", &Status::receipt),
                              field("state", &Status::state, std::string()), field("via", &Status::via, std::string()));
    }
};

// POST {base}/api/v1/receive/desktop/ticket with {"files":[...]}; one attempt.
Result<Ticket> request_upload_ticket(const ApiClient& api, const std::string& upload_token,
                                     const std::vector<FileEntry>& files);

// POST {base}/api/v1/receive/desktop/finish with {}; one attempt.
Result<Receipt> post_finish(const ApiClient& api, const std::string& upload_token);

// GET {base}/api/v1/receive/desktop/status; one attempt.
Result<Status> fetch_scan_status(const ApiClient& api, const std::string& upload_token);

}  // namespace ostrand::receive_link
