#include "api/ticket_placed.hpp"

#include <chrono>

#include <fmt/format.h>

#include "api/ticket_calls.hpp"
#include "proto/peer_text.hpp"
#include "server_wait/work_wait.hpp"

namespace ostrand {

namespace {

// The placed answer only names the files saved under another name: a server slow to give it is
// not waited on for long.
constexpr auto kPlacedTimeout = std::chrono::seconds(5);
// Where placed files went is asked again once a second while the server is still placing them,
// ten times at most; then the report ends without a word: the files are on the server either way.
constexpr int kPlacedAsks = 10;
constexpr auto kPlacedAskInterval = std::chrono::seconds(1);

}  // namespace

Result<Placed> fetch_placed(const ApiClient& api, const Ticket& t) {
    HttpRequest r = ticket_post(api, t, "/api/v1/transfers/ticket/placed", "{}");
    r.timeout = kPlacedTimeout;
    return send_api_call<Placed>(api, r);
}

void report_ticket_placed(const ApiClient& api, const Ticket& t, const NoticeSink& notice) {
    int asked = 0;
    // The last answer ends the report: no wait after it.
    ask_while(*api.clock, [&]() -> std::optional<AskAgain> {
        auto placed = fetch_placed(api, t);
        if (!placed) return std::nullopt;
        if (placed->placing) {
            if (++asked == kPlacedAsks) return std::nullopt;
            return AskAgain{.after = kPlacedAskInterval};
        }
        for (const auto& r : placed->renamed)
            notice.notice(fmt::format("a different {} reached the server first, so yours was saved as {}",
                                      clean_peer_text(r.path), clean_peer_text(r.saved_as)));
        return std::nullopt;
    });
}

void report_ticket_placed(const Ticket& t, const WaitClock& clock, const NoticeSink& notice) {
    if (auto api = ticket_api_client(t)) {
        api->clock = &clock;
        report_ticket_placed(*api, t, notice);
    }
}

}  // namespace ostrand
