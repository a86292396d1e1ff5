#include "receive_link/desktop_upload.hpp"

#include <chrono>
#include <utility>

#include "api/answers.hpp"
#include "server_wait/work_wait.hpp"

namespace ostrand::receive_link {

namespace {

constexpr auto kFinishLimit = std::chrono::seconds(3600);
constexpr auto kFinishPause = std::chrono::seconds(1);
constexpr auto kScanLimit = std::chrono::seconds(120);
constexpr auto kScanPause = std::chrono::seconds(2);

bool still_arriving(const Error& e) {
    const Refusal* r = find_refusal(e);
    return r && r->code == "still_arriving";
}

}  // namespace

Result<Receipt> finish_submission(const ApiClient& api, const std::string& upload_token) {
    std::optional<Result<Receipt>> receipt;
    ask_while(*api.clock, [&]() -> std::optional<AskAgain> {
        receipt = post_finish(api, upload_token);
        if (*receipt || !still_arriving(receipt->error())) return std::nullopt;
        return AskAgain{.after = kFinishPause, .within = kFinishLimit};
    });
    return std::move(*receipt);
}

bool scan_state_settled(std::string_view scan_state) {
    return !(scan_state.empty() || scan_state == "scanning" || scan_state == "pending");
}

Receipt fetch_submission_status(const ApiClient& api, const std::string& upload_token, Receipt receipt) {
    // The receipt in hand is the first answer: the first ask comes a pause after it.
    bool in_hand = true;
    ask_while(*api.clock, [&]() -> std::optional<AskAgain> {
        if (!std::exchange(in_hand, false)) {
            auto status = fetch_scan_status(api, upload_token);
            if (!status) return std::nullopt;
            if (status->receipt) receipt = std::move(*status->receipt);
        }
        if (scan_state_settled(receipt.scan_state)) return std::nullopt;
        return AskAgain{.after = kScanPause, .within = kScanLimit};
    });
    return receipt;
}

}  // namespace ostrand::receive_link
