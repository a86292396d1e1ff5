/*
 * Turns a finished speed check result into lines of text and joins them into one string.
 * write_speed_report owns the list of lines and hands it to the push functions in turn, so the
 * order of those calls is the order of the sections. Each section after the head starts by pushing
 * an empty line to part it from the one before. Optional values pass through small helpers that
 * put a fixed phrase in place of a missing one. The only real calculation turns the start time
 * into a calendar date.
 */
#include "speedcheck/report.hpp"

#include <fmt/format.h>

#include "speedcheck/formats.hpp"

namespace ostrand::speedcheck {

namespace {

constexpr const char* kNotMeasured = "not measured";

// A measured zero is still a set value and goes to rate_text; only an unset rate becomes the
// phrase.
std::string rate_or_not(const std::optional<std::uint64_t>& rate) { return rate ? rate_text(*rate) : kNotMeasured; }
std::string size_or_not(const std::optional<std::uint64_t>& size) { return size ? size_text(*size) : kNotMeasured; }

// Anything other than Yes or No gives `unknown`, so each caller picks the wording that suits its
// line.
const char* answer_text(Answer a, const char* unknown) {
    return a == Answer::Yes ? "yes" : a == Answer::No ? "no" : unknown;
}

// Takes the name from the first row of the limiting kind, receiving rows before sending rows. The
// kind's own name covers a limit that has no row in either list.
std::string limiting_part_name(const SpeedCheckResult& r) {
    if (!r.limiting_part) return "none found";
    for (const auto* list : {&r.receive_parts, &r.send_parts})
        for (const auto& row : *list)
            if (row.kind == *r.limiting_part) return row.name;
    return part_kind_name(*r.limiting_part);
}

}  // namespace

// Worked through below for 1714554187 seconds, which is day 19844 with 32587 seconds left over:
// 2024-05-01 09:03:07.
std::optional<std::string> utc_time_text(std::uint64_t seconds) {
    std::uint64_t days = seconds / 86400;
    std::uint64_t rest = seconds % 86400;
    // Civil date from a day count (days since 1970-01-01), in 400-year eras.
    std::uint64_t z = days + 719468;
    // The shift by 719468 puts day 0 on 1 March of year 0, so a leap day is the last day of its
    // counted year. An era is 400 years, or 146097 days. Day 19844 gives z 739312, era 5 and doe
    // 8827.
    std::uint64_t era = z / 146097;
    std::uint64_t doe = z - era * 146097;
    // Leap days are taken out before dividing by 365; the last term keeps the final day of an era,
    // 146096, in year 399. Here (8827 - 6) / 365 is 24, and doy is 8827 - 8766 = 61.
    std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and (153 * mp + 2) / 5 is the number of days before month mp.
    // Day 61 gives mp 307 / 153 = 2, then day 61 - 61 + 1 = 1 and month 5.
    std::uint64_t mp = (5 * doy + 2) / 153;
    std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February end the counted year, so they belong to the next calendar year and add
    // one.
    std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year > 9999) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year, month, day, rest / 3600, rest % 3600 / 60,
                       rest % 60);
}

std::string part_row_line(const PartRow& row) {
    std::string line = "  " + row.name;
    if (!row.detail.empty()) line += " (" + row.detail + ")";
    line += ": ";
    // A note wins over a value, which matches mark_limit: it never marks a row that has a note.
    if (row.note) line += "not measured. " + *row.note;
    else if (row.value) line += rate_text(*row.value);
    else line += kNotMeasured;
    if (row.is_limit) line += "  <- the limit";
    return line;
}

void push_field_line(std::vector<std::string>& lines, std::string_view label, std::string_view value) {
    lines.push_back(fmt::format("    {}: {}", label, value));
}

namespace {

using Lines = std::vector<std::string>;

void push_head(Lines& lines, const SpeedCheckResult& r, std::string_view version, std::uint64_t started) {
    lines.push_back("Ostrand speed check");
    lines.push_back("Server version: " + std::string(version));
    auto when = utc_time_text(started);
    lines.push_back("Run started: " + (when ? *when : std::string("unknown")));
    lines.push_back("");
    lines.push_back("Result");
    lines.push_back(r.summary);
    // Empty advice is skipped so that it does not leave a blank line inside the head.
    if (!r.advice.empty()) lines.push_back(r.advice);
    lines.push_back("Limiting part: " + limiting_part_name(r));
    lines.push_back("Can receive: " + rate_or_not(r.can_receive));
    lines.push_back("Can send: " + rate_or_not(r.can_send));
}

void push_parts(Lines& lines, const SpeedCheckResult& r) {
    lines.push_back("");
    lines.push_back("Receiving, part by part");
    for (const auto& row : r.receive_parts) lines.push_back(part_row_line(row));
    lines.push_back("");
    lines.push_back("Sending, part by part");
    for (const auto& row : r.send_parts) lines.push_back(part_row_line(row));
}

void push_locations(Lines& lines, const SpeedCheckResult& r) {
    lines.push_back("");
    lines.push_back("Disks and storage");
    if (r.locations.empty()) lines.push_back("  none were measured");
    for (const auto& l : r.locations) {
        lines.push_back("  " + l.name + " (" + l.shown_path + "), " + l.role);
        push_field_line(lines, "Write", rate_or_not(l.write_rate));
        push_field_line(lines, "Read", rate_or_not(l.read_rate));
        push_field_line(lines, "Small files",
                        l.small_files_rate ? fmt::format("{} files per second", *l.small_files_rate) : kNotMeasured);
        push_field_line(lines, "Free space", size_or_not(l.free_space));
        push_field_line(lines, "Kind", l.disk_kind ? *l.disk_kind : "not known");
        push_field_line(lines, "On the same disk as staging", answer_text(l.same_disk_as_staging, "not known"));
        // The region and the two notes appear only when they apply, while the lines above are
        // written for every location.
        if (l.region) push_field_line(lines, "Region", *l.region);
        if (l.read_may_be_cached) lines.push_back("    Note: the read speed may include the system's cache");
        if (l.skip_note) push_field_line(lines, "Skipped", *l.skip_note);
    }
}

void push_processor_and_memory(Lines& lines, const SpeedCheckResult& r) {
    lines.push_back("");
    lines.push_back("Processor");
    lines.push_back("  Model: " + r.processor_model);
    lines.push_back(fmt::format("  Cores: {}", r.cores));
    lines.push_back("  Load: " +
                    (r.load_percent ? fmt::format("{:.1f}% of the cores", *r.load_percent) : kNotMeasured));
    lines.push_back("  One thread: " + rate_text(r.one_thread_rate));
    // The thread count comes from the caller's setting, not from the core count, so the two can
    // differ.
    lines.push_back(fmt::format("  All threads ({} used): {}", r.threads_used, rate_text(r.all_threads_rate)));
    lines.push_back("");
    lines.push_back("Memory");
    lines.push_back("  Total: " + size_or_not(r.memory_total));
    lines.push_back("  Available: " + size_or_not(r.memory_available));
    lines.push_back("  Used by Ostrand: " + size_or_not(r.memory_used_by_self));
}

void push_network(Lines& lines, const NetworkFacts& n) {
    lines.push_back("");
    lines.push_back("Network");
    // link_speed means nothing while the speed is unknown, so the card note then takes its place
    // on the line.
    if (n.link_speed_known) {
        lines.push_back("  Link speed: " + rate_text(n.link_speed));
        lines.push_back("  " + n.card_note);
    } else {
        lines.push_back("  Link speed: " + n.card_note);
    }
    lines.push_back("  Packet size (MTU): " + (n.mtu ? std::to_string(*n.mtu) : kNotMeasured));
    // Both operands would otherwise be plain character pointers, which cannot be added, hence the
    // explicit string.
    lines.push_back(std::string("  Uses the host's network: ") + answer_text(n.uses_host_network, kNotMeasured));
    lines.push_back("  UDP receive buffer limit: " + size_or_not(n.udp_receive_limit));
    lines.push_back("  UDP send buffer limit: " + size_or_not(n.udp_send_limit));
}

// Keeps the order it is given; collect_findings has already put the warnings first.
void push_findings(Lines& lines, const SpeedCheckResult& r) {
    lines.push_back("");
    lines.push_back("What to do");
    if (r.findings.empty()) lines.push_back("  Nothing to change.");
    for (const auto& f : r.findings) {
        lines.push_back("  [" + f.severity + "] " + f.text);
        if (f.fix_command) {
            lines.push_back("    Command:");
            lines.push_back("      " + *f.fix_command);
        }
        if (f.fix_note) lines.push_back("    " + *f.fix_note);
        lines.push_back("    More: " + f.more);
    }
}

}  // namespace

std::string write_speed_report(const SpeedCheckResult& r, std::string_view version, std::uint64_t started) {
    Lines lines;
    push_head(lines, r, version, started);
    push_parts(lines, r);
    push_locations(lines, r);
    push_processor_and_memory(lines, r);
    push_network(lines, r.network);
    push_findings(lines, r);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

}  // namespace ostrand::speedcheck
