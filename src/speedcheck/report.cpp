#include "speedcheck/report.hpp"

#include <fmt/format.h>

#include "speedcheck/formats.hpp"

namespace ostrand::speedcheck {

namespace {

constexpr const char* kNotMeasured = "not measured";

std::string rate_or_not(const std::optional<std::uint64_t>& rate) { return rate ? rate_text(*rate) : kNotMeasured; }
std::string size_or_not(const std::optional<std::uint64_t>& size) { return size ? size_text(*size) : kNotMeasured; }

const char* answer_text(Answer a, const char* unknown) {
    return a == Answer::Yes ? "yes" : a == Answer::No ? "no" : unknown;
}

std::string limiting_part_name(const SpeedCheckResult& r) {
    if (!r.limiting_part) return "none found";
    for (const auto* list : {&r.receive_parts, &r.send_parts})
        for (const auto& row : *list)
            if (row.kind == *r.limiting_part) return row.name;
    return part_kind_name(*r.limiting_part);
}

}  // namespace

std::optional<std::string> utc_time_text(std::uint64_t seconds) {
    std::uint64_t days = seconds / 86400;
    std::uint64_t rest = seconds % 86400;
    // Civil date from a day count (days since 1970-01-01), in 400-year eras.
    std::uint64_t z = days + 719468;
    std::uint64_t era = z / 146097;
    std::uint64_t doe = z - era * 146097;
    std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::uint64_t mp = (5 * doy + 2) / 153;
    std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year > 9999) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year, month, day, rest / 3600, rest % 3600 / 60,
                       rest % 60);
}

std::string part_row_line(const PartRow& row) {
    std::string line = "  " + row.name;
    if (!row.detail.empty()) line += " (" + row.detail + ")";
    line += ": ";
    if (row.note) line += "not measured. " + *row.note;
    else if (row.value) line += rate_text(*row.value);
    else line += kNotMeasured;
    if (row.is_limit) line += "  <- the limit";
    return line;
}

void push_field_line(std::vector<std::string>& lines, std::string_view label, std::string_view value) {
    lines.push_back(fmt::format("    {}: {}", label, value));
}

std::string write_speed_report(const SpeedCheckResult& r, std::string_view version, std::uint64_t started) {
    std::vector<std::string> lines;
    auto push = [&](std::string line) { lines.push_back(std::move(line)); };

    push("Ostrand speed check");
    push("Server version: " + std::string(version));
    auto when = utc_time_text(started);
    push("Run started: " + (when ? *when : std::string("unknown")));

    push("");
    push("Result");
    push(r.summary);
    if (!r.advice.empty()) push(r.advice);
    push("Limiting part: " + limiting_part_name(r));
    push("Can receive: " + rate_or_not(r.can_receive));
    push("Can send: " + rate_or_not(r.can_send));

    push("");
    push("Receiving, part by part");
    for (const auto& row : r.receive_parts) push(part_row_line(row));
    push("");
    push("Sending, part by part");
    for (const auto& row : r.send_parts) push(part_row_line(row));

    push("");
    push("Disks and storage");
    if (r.locations.empty()) push("  none were measured");
    for (const auto& l : r.locations) {
        push("  " + l.name + " (" + l.shown_path + "), " + l.role);
        push_field_line(lines, "Write", rate_or_not(l.write_rate));
        push_field_line(lines, "Read", rate_or_not(l.read_rate));
        push_field_line(lines, "Small files",
                        l.small_files_rate ? fmt::format("{} files per second", *l.small_files_rate) : kNotMeasured);
        push_field_line(lines, "Free space", size_or_not(l.free_space));
        push_field_line(lines, "Kind", l.disk_kind ? *l.disk_kind : "not known");
        push_field_line(lines, "On the same disk as staging", answer_text(l.same_disk_as_staging, "not known"));
        if (l.region) push_field_line(lines, "Region", *l.region);
        if (l.read_may_be_cached) push("    Note: the read speed may include the system's cache");
        if (l.skip_note) push_field_line(lines, "Skipped", *l.skip_note);
    }

    push("");
    push("Processor");
    push("  Model: " + r.processor_model);
    push(fmt::format("  Cores: {}", r.cores));
    push("  Load: " + (r.load_percent ? fmt::format("{:.1f}% of the cores", *r.load_percent) : kNotMeasured));
    push("  One thread: " + rate_text(r.one_thread_rate));
    push(fmt::format("  All threads ({} used): {}", r.threads_used, rate_text(r.all_threads_rate)));

    push("");
    push("Memory");
    push("  Total: " + size_or_not(r.memory_total));
    push("  Available: " + size_or_not(r.memory_available));
    push("  Used by Ostrand: " + size_or_not(r.memory_used_by_self));

    const NetworkFacts& n = r.network;
    push("");
    push("Network");
    if (n.link_speed_known) {
        push("  Link speed: " + rate_text(n.link_speed));
        push("  " + n.card_note);
    } else {
        push("  Link speed: " + n.card_note);
    }
    push("  Packet size (MTU): " + (n.mtu ? std::to_string(*n.mtu) : kNotMeasured));
    push(std::string("  Uses the host's network: ") + answer_text(n.uses_host_network, kNotMeasured));
    push("  UDP receive buffer limit: " + size_or_not(n.udp_receive_limit));
    push("  UDP send buffer limit: " + size_or_not(n.udp_send_limit));

    push("");
    push("What to do");
    if (r.findings.empty()) push("  Nothing to change.");
    for (const auto& f : r.findings) {
        push("  [" + f.severity + "] " + f.text);
        if (f.fix_command) {
            push("    Command:");
            push("      " + *f.fix_command);
        }
        if (f.fix_note) push("    " + *f.fix_note);
        push("    More: " + f.more);
    }

    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

}  // namespace ostrand::speedcheck
