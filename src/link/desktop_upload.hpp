#pragma once
// The desktop upload calls around the upload itself: the ticket for the chosen files, the finish
// call with its receipt (retried every second while the server says the files are still arriving,
// for up to an hour), and the bounded wait for the server's virus scan (every 2 s, up to 120 s).
// Waits run on the API client's clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "api/file_entry.hpp"
#include "platform/error.hpp"
#include "proto/json.hpp"

namespace ostrand::link {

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

// POST {base}/api/v1/receive/desktop/finish with {}; a refusal whose code is exactly
// "still_arriving" is tried again a second later until 3600 s have passed, then returned.
Result<Receipt> finish_submission(const ApiClient& api, const std::string& upload_token);

// False for the states of a scan still running: "", "pending" and "scanning" (exact).
bool scan_state_settled(std::string_view scan_state);

// Until the receipt's scan state settles or 120 s have passed: 2 s, then GET
// {base}/api/v1/receive/desktop/status, whose receipt (when it has one) replaces the one held.
// Any failure of a status call ends the wait silently. Gives the last receipt held.
Receipt fetch_submission_status(const ApiClient& api, const std::string& upload_token, Receipt receipt);

}  // namespace ostrand::link
