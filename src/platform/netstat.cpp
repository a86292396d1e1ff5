/*
 * Turns the text of two /proc/net tables into UDP error counters. Text is split into lines and
 * words; the snmp form pairs a row of names with the row of values below it, while the snmp6 form
 * has one name and value per line. A file that cannot be opened, or text without an in-errors
 * figure, gives nullopt, which the final sum counts as 0.
 */
#include "platform/netstat.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace ostrand {

namespace {

// The words are views into `line`, so the text behind it must outlive them.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::optional<std::uint64_t> number(std::string_view w) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    // The whole word must be a number that fits: "12x" stops early and "-1" does not parse, so
    // both give nullopt.
    if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // With <=, text ending in a newline yields a last empty line: "a\n" gives "a" and "".
    while (i <= text.size()) {
        std::size_t j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::optional<std::string> slurp(const std::string& path) {
    std::ifstream f(path);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

std::optional<UdpCounters> parse_snmp_udp(std::string_view text) {
    auto ls = lines(text);
    for (std::size_t i = 0; i + 1 < ls.size(); ++i) {
        auto head = words(ls[i]);
        auto vals = words(ls[i + 1]);
        if (head.empty() || head[0] != "Udp:" || vals.empty() || vals[0] != "Udp:") continue;
        // Names and values are matched by position, so unequal counts would put figures under the
        // wrong names.
        if (head.size() != vals.size()) return std::nullopt;
        UdpCounters c;
        bool seen = false;
        for (std::size_t k = 1; k < head.size(); ++k) {
            auto v = number(vals[k]);
            if (!v) return std::nullopt;
            if (head[k] == "InErrors") c.in_errors = *v, seen = true;
            if (head[k] == "RcvbufErrors") c.rcvbuf_errors = *v;
        }
        if (!seen) return std::nullopt;
        return c;
    }
    return std::nullopt;
}

std::optional<UdpCounters> parse_snmp6_udp(std::string_view text) {
    UdpCounters c;
    bool seen = false;
    for (auto l : lines(text)) {
        auto w = words(l);
        if (w.size() != 2) continue;
        auto v = number(w[1]);
        if (!v) continue;
        if (w[0] == "Udp6InErrors") c.in_errors = *v, seen = true;
        if (w[0] == "Udp6RcvbufErrors") c.rcvbuf_errors = *v;
    }
    if (!seen) return std::nullopt;
    return c;
}

std::optional<UdpCounters> read_udp_counters_v4(const std::string& path) {
    auto t = slurp(path);
    return t ? parse_snmp_udp(*t) : std::nullopt;
}

std::optional<UdpCounters> read_udp_counters_v6(const std::string& path) {
    auto t = slurp(path);
    return t ? parse_snmp6_udp(*t) : std::nullopt;
}

std::uint64_t udp_receive_drops() {
    std::uint64_t n = 0;
    // Only in_errors is added: it already includes rcvbuf_errors, and adding both would count
    // those drops twice.
    if (auto c = read_udp_counters_v4()) n += c->in_errors;
    if (auto c = read_udp_counters_v6()) n += c->in_errors;
    return n;
}

}  // namespace ostrand
