#include "engine/session/status_line.hpp"

#include <charconv>
#include <chrono>
#include <ratio>

#include <fmt/format.h>

#include "engine/transport/units.hpp"
#include "platform/text.hpp"
#include "platform/time_units.hpp"
#include "platform/trace.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

constexpr std::size_t kNameChars = 24;
constexpr std::size_t kShortestName = 8;  // what a narrow terminal leaves of the name before the time goes
constexpr std::size_t kShortestCompactName = 6;  // the same once the figures have given up their columns
constexpr std::string_view kCheckWords = "checking the file";
constexpr Duration kRepaint = kSec;  // the same phase is redrawn once a second

std::uint64_t since(std::uint64_t now, std::uint64_t earlier) { return now > earlier ? now - earlier : 0; }
Duration since(MonoTime now, MonoTime earlier) { return now > earlier ? now - earlier : Duration{}; }

// The percentage at the end of a phase such as "(receiver checking the file 40%)".
std::optional<std::uint64_t> trailing_percent(std::string_view phase) {
    if (phase.size() < 2 || !phase.ends_with("%)")) return std::nullopt;
    std::string_view head = phase.substr(0, phase.size() - 2);
    auto sp = head.rfind(' ');
    std::string_view word = sp == std::string_view::npos ? head : head.substr(sp + 1);
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || p != word.data() + word.size()) return std::nullopt;
    return v;
}

// Keeps a line within the terminal so that "\r" returns to its start, and blanks whatever a
// longer earlier line left behind.
std::string fit(std::string body, StatusLine& line, std::size_t columns) {
    if (columns == 0) return body;
    std::size_t limit = columns > 1 ? columns - 1 : 1;
    std::size_t n = utf8_chars(body);
    if (n > limit) {
        body.resize(utf8_prefix(body, limit).size());
        n = limit;
    }
    std::size_t cover = std::min(line.drawn_chars, limit);
    if (n < cover) {
        body.append(cover - n, ' ');
        n = cover;
    }
    line.drawn_chars = n;
    return body;
}

// The rate since the last sample; before any, since the first report seen, so a first frame
// after bytes moved shows their rate. Nothing when no time has passed since either.
std::optional<double> interval_rate(const StatusLine& line, MonoTime now, std::uint64_t bytes) {
    if (line.has_sample) {
        const double h = to_seconds(since(now, line.sample_time));
        return h > 0 ? static_cast<double>(since(bytes, line.sample_bytes)) / h : 0;
    }
    if (!line.first_seen || now <= line.first_seen->first) return std::nullopt;
    return static_cast<double>(since(bytes, line.first_seen->second)) / to_seconds(now - line.first_seen->first);
}

struct Sample {
    std::optional<double> rate;  // none yet on a first report that is drawn at once
};

// The rate to show, or nothing when no repaint is due: a new phase repaints at once, the same one
// once a second. A sample is taken once a second, or half a second into a new phase.
std::optional<Sample> take_sample(StatusLine& line, MonoTime now, std::uint64_t bytes, std::string_view phase) {
    if (!line.first_seen) line.first_seen = std::pair(now, bytes);
    bool same_phase = phase == line.last_phase;
    const Duration gap = since(now, line.sample_time);
    if (same_phase && gap < kRepaint) return std::nullopt;
    const std::optional<double> rate = interval_rate(line, now, bytes);
    const double r = rate.value_or(0);
    if (same_phase || to_seconds(gap) >= 0.5) {
        line.smoothed_rate = line.smoothed_rate == 0 ? r : 0.3 * r + 0.7 * line.smoothed_rate;
        line.sample_time = now;
        line.sample_bytes = bytes;
        line.has_sample = true;
    }
    line.last_phase = std::string(phase);
    return Sample{rate};
}

std::string percent_text(const StatusLine& line, std::uint64_t bytes) {
    if (!line.total || *line.total == 0) return "    ";
    return fmt::format("{:>3.0f}%", static_cast<double>(bytes) * 100 / static_cast<double>(*line.total));
}

std::string_view check_state_name(CheckState s) {
    switch (s) {
        case CheckState::None: return "none";
        case CheckState::Started: return "started";
        case CheckState::Sampled: return "sampled";
    }
    return "?";
}

// Every change of the receiver's check as the line follows it, traced under OSTRAND_DEBUG.
void enter_check(StatusLine& line, CheckState next) {
    if (line.check_state == next) return;
    trace("status line: check {} => {}", check_state_name(line.check_state), check_state_name(next));
    line.check_state = next;
}

struct TimeField {
    double seconds = 0;
    bool estimate = false;  // the time left, not the time so far
};

// While the receiver checks the file: the time the check has taken, or what is left of it once two
// of its percentages show its pace.
TimeField check_time(StatusLine& line, MonoTime now, std::string_view phase) {
    if (line.check_state == CheckState::None) {
        line.check_started = now;
        enter_check(line, CheckState::Started);
    }
    TimeField out{to_seconds(since(now, line.check_started)), false};
    auto n = trailing_percent(phase);
    if (!n || *n > 100) return out;
    if (line.check_state == CheckState::Started) {
        line.check_first_time = now;
        line.check_first_percent = *n;
        enter_check(line, CheckState::Sampled);
    } else if (line.check_first_time < now && line.check_first_percent < *n) {
        double per_point = to_seconds(now - line.check_first_time) /
                           static_cast<double>(*n - line.check_first_percent);
        out = {static_cast<double>(100 - *n) * per_point, true};
    }
    return out;
}

// While bytes move: the time left at the smoothed rate, or the time so far without one.
TimeField copy_time(StatusLine& line, MonoTime now, std::uint64_t bytes) {
    enter_check(line, CheckState::None);
    if (line.total && line.smoothed_rate > 0)
        return {static_cast<double>(since(*line.total, bytes)) / line.smoothed_rate, true};
    return {to_seconds(since(now, line.started)), false};
}

// The name in `width` characters: cut with "…" when longer, padded when shorter.
std::string name_in(std::string_view name, std::size_t width) {
    std::string out(name);
    if (utf8_chars(out) > width) out = std::string(utf8_prefix(out, width - 1)) + "\u2026";
    out.append(width - std::min(width, utf8_chars(out)), ' ');
    return out;
}

std::size_t width_limit(std::size_t columns) { return columns == 0 ? 0 : columns > 1 ? columns - 1 : 1; }

struct Figures {
    std::string text;
    std::size_t shortest_name;  // the fewest characters the name keeps beside them
};

// The figures in their columns, or, where the columns would not fit beside the shortest name
// within `limit`, each once with a single space between and the name allowed a little shorter
// still (a narrow terminal's frames then hop a little, but show every figure).
Figures figures_text(std::string_view percent, std::string_view bytes, std::string_view rate, std::string_view time,
                     std::size_t limit) {
    std::string aligned = fmt::format("{} {:>10}  {:>11}  {}", percent, bytes, rate, time);
    if (limit == 0 || kShortestName + 1 + utf8_chars(aligned) <= limit) return {std::move(aligned), kShortestName};
    std::string out(trim_ascii(percent));
    for (std::string_view part : {bytes, rate, time})
        if (!part.empty()) out += fmt::format("{}{}", out.empty() ? "" : " ", part);
    return {std::move(out), kShortestCompactName};
}

// How wide the name may be beside `figures` within `limit` characters (0: no limit): its full
// width where that fits, never below the few characters that still tell one file from another.
std::size_t name_width_for(const Figures& figures, std::size_t limit) {
    const std::size_t core = kNameChars + 1 + utf8_chars(figures.text);
    if (limit == 0 || core <= limit) return kNameChars;
    return std::max(figures.shortest_name, kNameChars - std::min(kNameChars, core - limit));
}

// The pieces of a live line after its name, each with the two spaces that lead it.
struct LineParts {
    Figures figures;
    std::string rtt;
    std::string loss;
    std::string phase;
    std::string pace;
};

// What a narrow terminal gives up, in this order: the loss, the round-trip time, then the name's
// padding and its end; the time stays as long as the name keeps a few characters.
std::string narrow_to(const std::string& full_name, const LineParts& parts, std::size_t limit) {
    const std::size_t core = kNameChars + 1 + utf8_chars(parts.figures.text);
    const std::size_t phase_room = utf8_chars(parts.phase);
    auto fits = [&](std::size_t n) { return limit == 0 || n <= limit; };
    std::string path;
    if (fits(core + utf8_chars(parts.rtt) + utf8_chars(parts.loss) + phase_room)) path = parts.rtt + parts.loss;
    else if (fits(core + utf8_chars(parts.rtt) + phase_room)) path = parts.rtt;
    std::string body = name_in(full_name, name_width_for(parts.figures, limit)) + " " + parts.figures.text + path +
                       parts.phase;
    if (fits(utf8_chars(body) + utf8_chars(parts.pace))) body += parts.pace;
    return body;
}

}  // namespace

void status_line_begin(StatusLine& line, bool enabled, std::string_view name,
                       std::optional<std::uint64_t> total, MonoTime now) {
    line = StatusLine{};
    // The name may be the far side's: no control characters reach the terminal.
    std::string clean = clean_peer_text(name);
    if (utf8_chars(clean) <= kNameChars)
        line.name = std::move(clean);
    else
        line.name = std::string(utf8_prefix(clean, kNameChars - 1)) + "\u2026";
    line.started = now;
    line.sample_time = now;
    line.enabled = enabled;
    line.total = total;
}

void status_line_begin(StatusLine& line, bool enabled, std::string_view name,
                       std::optional<std::uint64_t> total) {
    status_line_begin(line, enabled, name, total, MonoClock::now());
}

std::optional<std::string> status_line_update(StatusLine& line, MonoTime now,
                                              std::uint64_t bytes, double pace, Duration rtt,
                                              std::uint64_t lost, std::uint64_t sent,
                                              std::string_view phase, std::size_t columns) {
    if (!line.enabled) return std::nullopt;
    auto sample = take_sample(line, now, bytes, phase);
    if (!sample) return std::nullopt;
    TimeField time = phase.find(kCheckWords) != std::string_view::npos ? check_time(line, now, phase)
                                                                       : copy_time(line, now, bytes);
    double loss = sent > 0 ? static_cast<double>(lost) * 100 / static_cast<double>(sent) : 0;
    const double rtt_ms = std::chrono::duration<double, std::milli>(rtt).count();
    const std::size_t limit = width_limit(columns);
    LineParts parts;
    parts.figures = figures_text(percent_text(line, bytes), format_bytes(bytes),
                                 sample->rate ? format_rate(*sample->rate) : std::string(),
                                 fmt::format("{} {}", time.estimate ? "ETA" : "elapsed", format_duration(time.seconds)),
                                 limit);
    parts.rtt = fmt::format("  rtt {:>4.0f} ms", rtt_ms);
    parts.loss = fmt::format("  loss {:>4.1f}%", loss);
    // A phase says why the bytes stand still: it outranks the path's figures, and a long one is cut.
    // The pace is shown whole or not at all.
    parts.phase = phase.empty() ? std::string() : "  " + clean_peer_text(phase);
    parts.pace = phase.empty() && pace > 0 ? fmt::format("  (pace {})", format_rate(pace)) : "";
    std::string body = narrow_to(line.name, parts, limit);
    body.append(10, ' ');
    return "\r" + fit(std::move(body), line, columns);
}

std::optional<std::string> progress_line_text(StatusLine& line, MonoTime now,
                                              std::uint64_t bytes, std::size_t columns) {
    if (!line.enabled) return std::nullopt;
    double t = to_seconds(since(now, line.started));
    double rate = t > 0 ? static_cast<double>(bytes) / t : 0;
    // Narrowed as the live line is, so the last frame fits the terminal the others did.
    const std::size_t limit = width_limit(columns);
    const Figures figures = figures_text("100%", format_bytes(bytes), format_rate(rate), "in " + format_duration(t), limit);
    std::string body = name_in(line.name, name_width_for(figures, limit)) + " " + figures.text;
    body.append(50, ' ');
    std::string out = "\r" + fit(std::move(body), line, columns) + "\n";
    line.drawn_chars = 0;
    return out;
}

StatusLineDrawer::StatusLineDrawer(NoticeSink sink, std::function<std::size_t()> columns)
    : sink_(std::move(sink)), columns_(std::move(columns)) {}

void StatusLineDrawer::started(std::string_view name, std::optional<std::uint64_t> total, MonoTime now) {
    status_line_begin(line_, true, name, total, now);
}

void StatusLineDrawer::sampled(const TransferSample& s, MonoTime now) {
    if (auto text = status_line_update(line_, now, s.bytes, s.pace, s.rtt, s.lost, s.sent, s.phase, columns_()))
        sink_(*text);
}

void StatusLineDrawer::finished(std::uint64_t bytes, MonoTime now) {
    if (auto text = progress_line_text(line_, now, bytes, columns_())) sink_(*text);
}

std::shared_ptr<TransferObserver> status_line_observer(bool shown, const NoticeSink& sink) {
    if (!shown) return nullptr;
    return std::make_shared<StatusLineDrawer>(sink, [sink] { return sink.columns(); });
}

}  // namespace ostrand
