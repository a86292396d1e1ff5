#include "engine/copy/summary.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "engine/transport/units.hpp"
#include "platform/trace.hpp"

namespace ostrand {

namespace {

// A figure that is not finite (a zero-length timed run, a broken counter) shows as 0, never as
// "inf" or "nan".
double shown(double x) { return std::isfinite(x) ? x : 0.0; }

}  // namespace

std::string copy_summary_line(const RunReport& r) {
    std::string line = fmt::format("{} {} in {:.2f} s = {}", r.direction, format_bytes(r.bytes), shown(r.seconds),
                                   format_rate(shown(r.goodput_mbps) * 1e6 / 8));
    if (r.resumed_bytes != 0) line += fmt::format(" ({} resumed from an earlier copy)", format_bytes(r.resumed_bytes));
    std::string label = !r.transport_label.empty() ? r.transport_label
                        : !r.transport.empty()     ? transport_label(r.transport)
                                                   : std::string();
    if (!label.empty()) line += " over " + label;
    if (r.packets_sent != 0) {
        line += fmt::format(", resent {:.2f}%", shown(r.retransmit_ratio) * 100);
        // The tail's further copies buy a round trip at the end; no loss made them.
        if (r.packets_tail_copies != 0)
            line += fmt::format(", {} extra tail cop{}", r.packets_tail_copies, r.packets_tail_copies == 1 ? "y" : "ies");
        line += fmt::format(", rtt {:.0f} ms", std::nearbyint(shown(r.rtt_min_ms)));
    }
    // A check that failed ends the command with an error before this line: false here means that
    // no check could be made.
    if (r.verified) line += *r.verified ? ", BLAKE3 verified" : ", not verified";
    return line;
}

Result<void> print_copy_summary(RunReport& report, const std::optional<std::filesystem::path>& json,
                                const NoticeSink& notices, std::optional<Error> final_error) {
    // The process began with the run: its age is the whole run's time, logging in and listing too.
    report.run_seconds = std::chrono::duration<double>(Clock::now() - start_instant()).count();
    if (final_error) set_report_error(report, *final_error);
    else notices.row(copy_summary_line(report));
    if (json) OST_TRY(write_run_summary(report, *json));
    if (final_error) return std::unexpected(std::move(*final_error));
    return {};
}

}  // namespace ostrand
