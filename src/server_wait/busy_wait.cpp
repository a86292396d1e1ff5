#include "server_wait/busy_wait.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/random.hpp"
#include "platform/retry_class.hpp"
#include "proto/json.hpp"
#include "proto/peer_text.hpp"
#include "server_wait/call_name.hpp"
#include "server_wait/retry_after.hpp"
#include "tls/status_text.hpp"

namespace ostrand {

namespace {

using namespace std::chrono;

const BusyStatus* own_rule(const BusyRules& rules, std::uint16_t status) {
    for (const BusyStatus& s : rules.statuses)
        if (s.status == status) return &s;
    return nullptr;
}

bool settled(const BusyRules& rules, std::uint16_t status) {
    return std::find(rules.settled.begin(), rules.settled.end(), status) != rules.settled.end();
}

std::uint16_t random16() {
    std::array<std::uint8_t, 2> b{};
    random_bytes(b);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

// "8 s", "3 min 20 s", "24 h": a wait as the notices say it.
std::string wait_text(nanoseconds wait) {
    const auto s = ceil<seconds>(wait).count();
    if (s < 120) return fmt::format("{} s", s);
    if (s < 2 * 3600) return s % 60 ? fmt::format("{} min {} s", s / 60, s % 60) : fmt::format("{} min", s / 60);
    return fmt::format("{} h", (s + 1800) / 3600);
}

// The message under "error" of a refusal's body, as the notices show a busy server's words.
struct SaidDetail {
    std::string message;
    static auto json_members() {
        using namespace json;
        return record<SaidDetail>("ErrorDetail", field("message", &SaidDetail::message, std::string()));
    }
};
struct SaidBody {
    SaidDetail error;
    static auto json_members() {
        using namespace json;
        return record<SaidBody>("ErrorBody", field("error", &SaidBody::error));
    }
};

std::string server_message(HttpResponse& answer) {
    auto body = answer.read_all(64 * 1024);
    if (!body) return {};
    auto said = json::from_json<SaidBody>(*body);
    return said ? clean_peer_text(said->error.message) : std::string();
}

// The line said before a passing answer's wait: a server that said it is busy (503, 429 or a
// Retry-After) is waited for, with its own words when it gave some; any other failure names the
// call it failed and how.
std::string answer_wait_line(HttpResponse& answer, bool asked_to_wait) {
    const std::uint16_t status = answer.status();
    if (status == 503 || status == 429 || asked_to_wait) {
        const std::string said = server_message(answer);
        return said.empty() ? "server busy" : "server busy (\"" + said + "\")";
    }
    return call_name(answer.shown_url()) + " failed (" + status_text(status) + ")";
}

// Look at the stop this often while waiting: seconds of backoff are not sat out by a stopped worker.
constexpr nanoseconds kStopLook = 100ms;

// The wait before the next try; false when the world's stop cut it short.
bool pause_unless_stopped(const BusyWorld& world, nanoseconds wait) {
    if (!world.stop) {
        world.clock.sleep(wait);
        return true;
    }
    const auto until = world.clock.steady() + wait;
    for (;;) {
        if (world.stop->load()) return false;
        const auto now = world.clock.steady();
        if (now >= until) return true;
        world.clock.sleep(std::min<nanoseconds>(until - now, kStopLook));
    }
}

}  // namespace

bool passing_status(std::uint16_t status) { return http_status_retry(status) == Retry::Again; }

bool passing_failure(const Error& e) { return retry_class(e) == Retry::Again; }

milliseconds call_backoff(std::uint32_t n, std::uint16_t r) {
    const std::uint32_t shift = std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 6);
    const std::int64_t base_ms = std::min<std::int64_t>(std::int64_t{1000} << shift, 60'000);
    return milliseconds(base_ms - base_ms * r / 4 / 65535);
}

std::shared_ptr<RunTries> run_tries(const WaitClock& clock, nanoseconds limit) {
    const auto now = clock.steady();
    const auto most = steady_clock::time_point::max() - now;
    return std::make_shared<RunTries>(limit >= most ? steady_clock::time_point::max() : now + limit);
}

Result<HttpResponse> send_while_busy(const BusyRules& rules, const BusyWorld& world,
                                     const std::function<Result<HttpResponse>()>& send) {
    const auto began = world.clock.steady();
    const std::uint32_t tries = std::max<std::uint32_t>(world.tries.max_tries, 1);
    RunTries* const run = world.tries.run.get();
    // The tries end here on a failure that may pass: the run hears it.
    auto spent = [run](std::uint32_t n, Result<HttpResponse> last) {
        if (run) run->spend(n);
        return last;
    };
    bool answered = false;  // some try had an answer
    for (std::uint32_t n = 1;; ++n) {
        Result<HttpResponse> sent = send();
        std::optional<nanoseconds> wait;
        std::optional<seconds> asked;
        std::string line = "server busy";
        bool own_words = false;  // a passing answer of the one judgement: its line names it
        if (!sent) {
            if (!passing_failure(sent.error())) return sent;
            // Its own sentence names the host and why ("could not reach files.example: connection refused").
            line = sent.error().chain_text();
            wait = call_backoff(n, random16());
        } else {
            answered = true;
            const std::uint16_t status = sent->status();
            const BusyStatus* rule = own_rule(rules, status);
            if (settled(rules, status) || (!rule && !passing_status(status))) return sent;
            asked = retry_after_wait(*sent, world.clock);
            if (rule) {
                const auto waited = duration_cast<seconds>(world.clock.steady() - began);
                if (static_cast<std::uint64_t>(waited.count()) > rule->last_second) return sent;
                if (!asked && !rule->pause) return sent;
                wait = asked ? *asked : *rule->pause;
            } else {
                wait = asked ? nanoseconds(*asked) : nanoseconds(call_backoff(n, random16()));
                own_words = true;
            }
        }
        if (n >= tries) return spent(n, std::move(sent));
        const auto now = world.clock.steady();
        nanoseconds left = world.tries.limit - (now - began);
        if (run) left = std::min(left, run->deadline() - now);
        if (!answered) left = std::min(left, nanoseconds(kSilentCallWindow) - (now - began));
        if (*wait > left) {
            // A wait longer than the call's whole time is no busy spell the call can sit out.
            if (asked && sent && nanoseconds(*asked) > world.tries.limit)
                return fail(fmt::format("the server is busy and asks to be asked again in {}, later than the time "
                                        "given to try",
                                        wait_text(*asked)),
                            Retry::Final);
            return spent(n, std::move(sent));
        }
        if (sent) {
            if (own_words) line = answer_wait_line(*sent, asked.has_value());
            HttpResponse dropped = std::move(*sent);
        }
        world.notice.notice(line + ", trying again in " + wait_text(*wait));
        // A stopped call did not spend its tries: the run is not told, so no sibling reads it as spent.
        if (!pause_unless_stopped(world, *wait)) {
            if (!sent) return sent;
            return fail(line, Retry::Again);  // the answer was let go before the wait
        }
    }
}

}  // namespace ostrand
