#include "speedcheck/probes.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "platform/text.hpp"
#include "speedcheck/container.hpp"

namespace ostrand::speedcheck {

namespace {

constexpr std::uint64_t kBufferGoal = 8388608;  // 8 MiB

// Lines as a text reader gives them: split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

template <class T>
std::optional<T> parse_in_base(std::string_view text, int base) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    auto magnitude = parse_in_base<std::uint64_t>(text, 10);
    if (!magnitude) return std::nullopt;
    if (negative) {
        if (*magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - *magnitude);
    }
    if (*magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

std::optional<double> parse_float(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::filesystem::path interface_file(const Machine& m, const std::string& iface, const char* file) {
    return m.system_path("/sys/class/net/" + iface + "/" + file);
}

std::optional<std::string> default_interface(const Machine& m) {
    auto text = read_text_file(m.system_path("/proc/net/route"));
    if (!text) return std::nullopt;
    auto lines = text_lines(*text);
    std::optional<std::pair<std::uint32_t, std::string>> best;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto route = parse_route_line(lines[i]);
        if (route && (!best || route->first < best->first)) best = std::move(route);
    }
    if (!best) return std::nullopt;
    return best->second;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) { return parse_in_base<std::uint64_t>(text, 10); }

std::optional<std::uint64_t> read_number_file(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::nullopt;
    return parse_unsigned(trim_unicode(*text));
}

std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
    for (std::string_view line : text_lines(text)) {
        if (!line.starts_with(key) || line.substr(key.size()).substr(0, 1) != ":") continue;
        auto words = split_white_space(line.substr(key.size() + 1));
        if (words.empty()) return std::nullopt;
        auto kb = parse_unsigned(words.front());
        if (!kb || *kb >= (std::uint64_t{1} << 54)) return std::nullopt;
        return *kb * 1024;
    }
    return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::string>> parse_route_line(std::string_view line) {
    auto fields = split_white_space(line);
    if (fields.size() < 7) return std::nullopt;
    auto flags = parse_in_base<std::uint32_t>(fields[3], 16);
    if (!flags) return std::nullopt;
    std::string_view iface = fields[0];
    if (fields[1] != "00000000" || (*flags & 0x1) == 0 || iface.find('/') != std::string_view::npos ||
        iface == "..")
        return std::nullopt;
    std::uint32_t metric = parse_in_base<std::uint32_t>(fields[6], 10).value_or(4294967295u);
    return std::pair(metric, std::string(iface));
}

std::optional<std::string> cloud_region(const Machine& machine) {
    auto value = machine.env("AWS_REGION");
    if (!value) value = machine.env("AWS_DEFAULT_REGION");
    if (!value) return std::nullopt;
    std::string trimmed(trim_unicode(*value));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

MemoryFacts probe_memory(const Machine& machine) {
    MemoryFacts f;
    if (auto text = read_text_file(machine.system_path("/proc/meminfo"))) {
        f.total = meminfo_bytes(*text, "MemTotal");
        f.available = meminfo_bytes(*text, "MemAvailable");
    }
    if (auto text = read_text_file(machine.system_path("/proc/self/status"))) f.used_by_self = meminfo_bytes(*text, "VmRSS");
    return f;
}

NetworkFacts probe_network(const Machine& machine) {
    NetworkFacts n;
    auto iface = default_interface(machine);

    std::optional<bool> is_virtual;  // unknown without an interface or a readable uevent file
    if (iface) {
        if (auto uevent = read_text_file(interface_file(machine, *iface, "uevent"))) {
            is_virtual = false;
            for (std::string_view line : text_lines(*uevent)) {
                if (!line.starts_with("DEVTYPE=")) continue;
                std::string_view type = line.substr(8);
                is_virtual = type == "veth" || type == "bridge";
                break;
            }
        }
    }

    std::optional<std::int64_t> mbit;
    if (iface)
        if (auto text = read_text_file(interface_file(machine, *iface, "speed"))) mbit = parse_signed(trim_unicode(*text));
    bool usable = mbit && *mbit > 0 && is_virtual != true;
    if (usable) {
        n.link_speed_known = true;
        std::uint64_t m = static_cast<std::uint64_t>(*mbit);
        n.link_speed = m > UINT64_MAX / 1'000'000 ? UINT64_MAX : m * 1'000'000;
    }

    bool container = detect_container(machine);
    if (is_virtual == true) n.uses_host_network = Answer::No;
    else if (container && !usable) n.uses_host_network = Answer::No;
    else if (!is_virtual.has_value()) n.uses_host_network = Answer::NotMeasured;
    else n.uses_host_network = Answer::Yes;

    if (usable)
        n.card_note = "This is the speed the network card reported. It is not the speed of a transfer.";
    else if (container || is_virtual == true)
        n.card_note = "This server runs in a container, so its network card is virtual and has no link speed.";
    else
        n.card_note =
            "This machine's network card is virtual and did not report a link speed. That is normal on a cloud "
            "server. The card speed is not a limit we can name.";

    n.udp_receive_limit = read_number_file(machine.system_path("/proc/sys/net/core/rmem_max"));
    n.udp_send_limit = read_number_file(machine.system_path("/proc/sys/net/core/wmem_max"));
    if (iface)
        if (auto text = read_text_file(interface_file(machine, *iface, "mtu")))
            n.mtu = parse_in_base<std::uint32_t>(trim_unicode(*text), 10);
    if (n.udp_receive_limit && *n.udp_receive_limit < kBufferGoal) n.buffer_fix_command = kBufferFixCommand;
    return n;
}

ProcessorFacts probe_processor(const Machine& machine) {
    ProcessorFacts p;
    auto cpuinfo = read_text_file(machine.system_path("/proc/cpuinfo"));
    std::vector<std::string_view> lines;
    if (cpuinfo) lines = text_lines(*cpuinfo);

    std::uint32_t counted = 0;
    for (std::string_view line : lines) {
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && trim_unicode(line.substr(0, colon)) == "processor") ++counted;
    }
    p.cores = counted > 0 ? counted : std::max<std::uint32_t>(machine.logical_processors(), 1);

    if (auto loadavg = read_text_file(machine.system_path("/proc/loadavg"))) {
        auto words = split_white_space(*loadavg);
        if (!words.empty())
            if (auto load = parse_float(words.front()); load && std::isfinite(*load) && p.cores != 0)
                p.load_percent = std::round(*load / p.cores * 1000.0) / 10.0;
    }

    p.model = "Unknown processor";
    for (const char* key : {"model name", "hardware", "model", "cpu model"}) {
        for (std::string_view line : lines) {
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || lower_ascii(trim_unicode(line.substr(0, colon))) != key) continue;
            auto words = split_white_space(line.substr(colon + 1));
            if (words.empty()) continue;
            std::string model;
            for (std::string_view w : words) model += (model.empty() ? "" : " ") + std::string(w);
            p.model = std::move(model);
            return p;
        }
    }
    return p;
}

}  // namespace ostrand::speedcheck
