#include "engine/copy/retry.hpp"

#include <array>
#include <cmath>
#include <string>
#include <thread>

#include "engine/transport/transfer.hpp"
#include "platform/notices.hpp"
#include "platform/random.hpp"
#include "platform/retry_class.hpp"
#include "platform/term.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

// Numbers shown without decimals round to the nearest whole number, halves to the even one.
std::string whole(double x) { return fmt::format("{:.0f}", std::nearbyint(x)); }

// A --retry-for limit spelt as the option takes it, in its largest whole unit: "40s", "5m", "1h".
std::string duration_as_given(double seconds) {
    const auto s = static_cast<std::uint64_t>(std::nearbyint(seconds));
    if (s != 0 && s % 3600 == 0) return fmt::format("{}h", s / 3600);
    if (s != 0 && s % 60 == 0) return fmt::format("{}m", s / 60);
    return fmt::format("{}s", s);
}

std::uint16_t system_random16() {
    std::array<std::uint8_t, 2> b{};
    random_bytes(b);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace

RetryPolicy retry_policy(bool enabled, std::uint32_t max_tries, std::uint64_t limit_seconds) {
    using std::chrono::nanoseconds;
    constexpr auto most = static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000'000);
    RetryPolicy p;
    p.enabled = enabled;
    p.max_tries = max_tries;
    p.limit = limit_seconds >= most ? nanoseconds::max()
                                    : nanoseconds(static_cast<nanoseconds::rep>(limit_seconds) * 1'000'000'000);
    return p;
}

RetryWorld system_retry_world(NoticeSink notice) {
    return RetryWorld{.now = [] { return std::chrono::steady_clock::now(); },
                      .sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); },
                      .random16 = system_random16,
                      .notice = notice.quieted(false)};
}

RetryDelay retry_delay_from(std::uint32_t n, std::uint16_t r) {
    double base = n >= 1 && n <= 6 ? std::ldexp(1.0, static_cast<int>(n) - 1) : 64.0;
    if (base > 60) base = 60;
    return {base * (1 - 0.25 * r / 65535.0), base};
}

RetryDelay retry_delay(std::uint32_t n) { return retry_delay_from(n, system_random16()); }

bool is_permanent_error(const Error& e) { return is_final(retry_class(e)); }

Error add_ticket_expiry_hint(Error e, std::uint64_t try_bytes, bool earlier_progress) {
    // A receiver whose kept bytes were not the source's did answer: the next try sends them.
    if (e.has(ErrorKind::Peer) || try_bytes != 0 || earlier_progress || kept_part_was_unproven(e)) return e;
    return std::move(e).context(
        "the server did not answer. A ticket has to be used before it expires, and one that finished a transfer "
        "cannot be used again; ask for a new one.",
        Retry::Final);
}

RetryOutcome retry_with_backoff(const RetryPolicy& policy, std::string_view mode, std::string_view direction,
                                const RetryTry& attempt, const RetryWorld& world) {
    using Seconds = std::chrono::duration<double>;
    const auto start = world.now();
    const std::uint32_t max_tries = policy.max_tries == 0 ? 1 : policy.max_tries;
    const double limit_s = Seconds(policy.limit).count();
    RetryOutcome out;
    double waited = 0;
    bool silent = true;  // no try so far heard the far host
    bool kept = false;   // some try so far held bytes that the next one finds (its own or resumed)
    for (std::uint32_t n = 1;; ++n) {
        const auto t0 = world.now();
        out.report = new_run_report(mode, direction);
        Result<void> r = attempt(out.report);
        AttemptReport a;
        a.n = n;
        a.seconds = Seconds(world.now() - t0).count();
        a.bytes = out.report.bytes;
        out.moved += moved_bytes(out.report);
        a.waited_s = waited;
        if (!r) a.error = r.error().chain_text();
        kept = kept || out.report.bytes > 0;
        out.attempts.push_back(std::move(a));
        if (r) break;

        Error e = std::move(r).error();
        // A receiver that held bytes not proven the source's dropped them: the next try finds none.
        if (kept_part_was_unproven(e)) kept = false;
        if (!policy.enabled || is_permanent_error(e)) {
            out.error = std::move(e);
            break;
        }
        if (n >= max_tries) {
            out.error = std::move(e).context(fmt::format("gave up after {} tries", n));
            break;
        }
        const double d = retry_delay_from(n, world.random16()).seconds;
        const double elapsed = Seconds(world.now() - start).count();
        if (elapsed + d > limit_s) {
            out.error = std::move(e).context(fmt::format("gave up after {} tries: the next would come after --retry-for {}",
                                                         n, duration_as_given(limit_s)));
            break;
        }
        silent = silent && e.has(ErrorKind::Silent);
        if (silent && elapsed + d > kSilentHostWindowS) {
            out.error = std::move(e).context(
                fmt::format("gave up after {} tries in {} s: the host never answered", n, whole(elapsed)));
            break;
        }
        // The chain may hold the far side's own words: no control characters reach the terminal.
        if (silent)
            world.notice.notice(fmt::format(
                "try {} stopped ({}): the host does not answer, so it may be down or a firewall drops what is sent "
                "to it; starting again in {} s, for {} s at most",
                n, clean_peer_text(e.chain_text()), whole(d), whole(kSilentHostWindowS)));
        else
            world.notice.notice(fmt::format("try {} stopped ({}); starting again in {} s{}", n,
                                            clean_peer_text(e.chain_text()), whole(d),
                                            kept ? ", keeping what is already there" : ""));
        world.sleep(d);
        waited = d;
    }
    if (out.attempts.size() >= 2) out.report.attempts = out.attempts;
    return out;
}

}  // namespace ostrand
