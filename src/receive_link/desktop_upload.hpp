#pragma once
// The waits of the desktop upload around the upload itself: the finish call with its receipt
// (retried every second while the server says the files are still arriving, for up to an hour),
// and the bounded wait for the server's virus scan (every 2 s, up to 120 s). Waits run on the API
// client's clock; the calls themselves are the server API's (`desktop_calls`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "api/desktop_calls.hpp"
#include "platform/error.hpp"

namespace ostrand::receive_link {

// POST {base}/api/v1/receive/desktop/finish with {}; a refusal whose code is exactly
// "still_arriving" is tried again a second later until 3600 s have passed, then returned.
Result<Receipt> finish_submission(const ApiClient& api, const std::string& upload_token);

// False for the states of a scan still running: "", "pending" and "scanning" (exact).
bool scan_state_settled(std::string_view scan_state);

// Until the receipt's scan state settles or 120 s have passed: 2 s, then GET
// {base}/api/v1/receive/desktop/status, whose receipt (when it has one) replaces the one held.
// Any failure of a status call ends the wait silently. Gives the last receipt held.
Receipt fetch_submission_status(const ApiClient& api, const std::string& upload_token, Receipt receipt);

}  // namespace ostrand::receive_link
