#include "server_wait/busy_wait.hpp"

#include <fmt/format.h>

#include "platform/decimal.hpp"

namespace ostrand {

namespace {

// A server asking for more than two minutes between tries is waited for two minutes: the call's
// own limit decides when to stop, not one answer.
constexpr std::uint64_t kLongestRetryAfter = 120;

const BusyStatus* busy_rule(const BusyRules& rules, std::uint16_t status) {
    for (const BusyStatus& s : rules.statuses)
        if (s.status == status) return &s;
    return nullptr;
}

}  // namespace

std::optional<std::uint64_t> retry_after_value(std::string_view value) {
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 32 && b <= 126))) return std::nullopt;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.starts_with('+')) value.remove_prefix(1);
    const auto v = parse_decimal(value);
    if (!v) return std::nullopt;
    if (*v == 0) return 1;
    return *v > kLongestRetryAfter ? kLongestRetryAfter : *v;
}

std::optional<std::uint64_t> retry_after_seconds(const HttpResponse& answer) {
    auto value = answer.header("retry-after");
    if (!value) return std::nullopt;
    return retry_after_value(*value);
}

Result<HttpResponse> send_while_busy(const BusyRules& rules, const BusyWorld& world,
                                     const std::function<Result<HttpResponse>()>& send) {
    const auto began = world.clock.steady();
    for (;;) {
        HttpResponse answer = OST_TRY(send());
        const BusyStatus* rule = busy_rule(rules, answer.status());
        if (!rule) return answer;
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(world.clock.steady() - began);
        if (static_cast<std::uint64_t>(waited.count()) > rule->last_second) return answer;
        const auto asked = retry_after_seconds(answer);
        if (!asked && !rule->pause) return answer;
        const auto wait = asked ? std::chrono::seconds(*asked) : *rule->pause;
        { HttpResponse dropped = std::move(answer); }
        if (!rules.line.empty()) world.notice.row(fmt::format(fmt::runtime(rules.line), wait.count()));
        world.clock.sleep(wait);
    }
}

}  // namespace ostrand
