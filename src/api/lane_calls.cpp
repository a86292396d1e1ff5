#include "api/lane_calls.hpp"

#include <chrono>
#include <string>

#include "api/answers.hpp"
#include "api/ticket_calls.hpp"
#include "proto/json.hpp"

namespace ostrand {

namespace {

// A pause the server misses costs little: the direct route carries on either way.
constexpr auto kStopTimeout = std::chrono::seconds(5);

struct LaneOutcome {
    std::uint64_t bytes = 0;
    std::uint32_t lane = 0;
    std::string outcome;
    static auto json_members() {
        using namespace json;
        return record<LaneOutcome>("LaneOutcome", field("bytes", &LaneOutcome::bytes), field("lane", &LaneOutcome::lane),
                                   field("outcome", &LaneOutcome::outcome));
    }
};

struct StopBody {
    std::uint64_t lane = 0;
    std::string reason;
    static auto json_members() {
        using namespace json;
        return record<StopBody>("StopBody", field("lane", &StopBody::lane), field("reason", &StopBody::reason));
    }
};

struct Stopped {
    bool stopped = false;
    static auto json_members() {
        using namespace json;
        return record<Stopped>("Stopped", field("stopped", &Stopped::stopped));
    }
};

}  // namespace

Result<void> finish_ticket_transfer(const ApiClient& api, const Ticket& t) {
    HttpRequest r = ticket_request(api, "POST", "/api/v1/transfers/ticket/done");
    set_ticket_header(r, t.token);
    r.body = std::string();  // no body, said with a length of 0 so no reader waits for one
    r.timeout = kTicketCallTimeout;
    HttpResponse answer = OST_TRY(send_api_request(api, r));
    if (answer.status() >= 200 && answer.status() <= 299) {
        (void)answer.read_all(1 << 20);
        return {};
    }
    OST_TRY(read_api_answer(api, std::move(answer)));
    return {};
}

void report_lane_outcome(const ApiClient& api, const Ticket& t, std::string_view outcome, std::uint64_t bytes) {
    if (t.lane_ids.empty()) return;
    HttpRequest r = ticket_post(api, t, "/api/v1/transfers/ticket/outcome",
                                json::to_json(LaneOutcome{bytes, t.lane_ids.front(), std::string(outcome)}));
    r.timeout = kTicketCallTimeout;
    auto answer = send_api_request(api, r);
    if (answer) (void)read_api_answer(api, std::move(*answer));
}

void send_stop_call(const ApiClient& api, const Ticket& t) {
    if (t.lane_ids.empty()) return;
    HttpRequest r = ticket_post(api, t, "/api/v1/transfers/ticket/stop", json::to_json(StopBody{t.lane_ids.front(), "paused"}));
    r.timeout = kStopTimeout;
    (void)send_api_call<Stopped>(api, r);
}

}  // namespace ostrand
