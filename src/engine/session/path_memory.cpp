#include "engine/session/path_memory.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "platform/state_file.hpp"
#include "platform/text.hpp"
#include "platform/trace.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHistoryFile = "paths.json";

}  // namespace

std::string route_key(const RemoteSpec& remote) {
    if (const auto* ssh = std::get_if<SshRemote>(&remote)) {
        std::string key = "ssh:" + lower_ascii(ssh->destination);
        if (ssh->settings.udp_host) key += ":" + lower_ascii(*ssh->settings.udp_host);
        return key;
    }
    if (const auto* l = std::get_if<ListenerRemote>(&remote)) return "udp:" + l->addr.to_string();
    return "udp:" + std::get<DirectEndpoint>(remote).udp.to_string();
}

PathHistory load_path_history_in(const fs::path& dir) {
    auto text = read_state_file(dir / kHistoryFile);
    if (!text) return {};
    auto history = json::from_json<PathHistory>(*text);
    if (!history) return {};
    return std::move(*history);
}

PathHistory load_path_history() {
    auto dir = state_dir();
    if (!dir) return {};
    return load_path_history_in(*dir);
}

std::string path_history_json(const PathHistory& history) { return json::to_json_pretty(history); }

std::uint64_t unix_seconds_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

bool path_record_fresh(const PathRecord& record, std::uint64_t now) {
    if (!(record.rate > 0)) return false;
    std::uint64_t age = now > record.updated ? now - record.updated : 0;
    return age <= kPathRecordFreshSeconds;
}

std::uint64_t lanes_for_rate(double rate) {
    // Lanes of 3 Gbit/s each, rounded up to a power of two, kept within 4 to 8.
    double wanted = std::ceil(rate * 8 / 3e9);
    std::uint64_t n = wanted >= 1024 ? 1024 : wanted > 0 ? static_cast<std::uint64_t>(wanted) : 0;
    if (n < 2) return 4;
    return std::clamp<std::uint64_t>(std::bit_ceil(n), 4, 8);
}

RouteTuning tune_from_record(const std::optional<PathRecord>& record, std::uint64_t now,
                             RouteTuning o) {
    bool fresh = record && path_record_fresh(*record, now);
    if (!o.lanes) o.lanes = fresh ? lanes_for_rate(record->rate) : 4;
    if (fresh) {
        o.expect_rate = std::min(record->rate, o.max_rate);
        if (!o.start_rate_given)
            o.start_rate = std::min(std::max(o.start_rate, 0.75 * record->rate), o.max_rate);
    }
    return o;
}

RouteTuning tune_for_route(const RemoteSpec& remote, RouteTuning options) {
    PathHistory history = load_path_history();
    std::optional<PathRecord> record;
    if (auto it = history.find(route_key(remote)); it != history.end()) record = it->second;
    return tune_from_record(record, unix_seconds_now(), options);
}

std::string_view transport_kind_name(TransportKind transport) {
    switch (transport) {
    case TransportKind::Udp: return "udp";
    case TransportKind::Tcp: return "tcp";
    case TransportKind::Ssh: break;
    }
    return "ssh";
}

std::optional<TransportKind> transport_kind_named(std::string_view name) {
    for (TransportKind r : {TransportKind::Udp, TransportKind::Tcp, TransportKind::Ssh})
        if (transport_kind_name(r) == name) return r;
    return std::nullopt;
}

StartTransport start_transport(const std::optional<PathRecord>& record, std::uint64_t now) {
    if (!record || !record->transport || !record->udp_unanswered) return {};
    const auto transport = transport_kind_named(*record->transport);
    const std::uint64_t at = *record->udp_unanswered;
    if (!transport || *transport == TransportKind::Udp || at > now || now - at >= kUdpUnansweredSeconds) return {};
    return StartTransport{*transport, now - at};
}

StartTransport start_transport_for(const RemoteSpec& remote) {
    PathHistory history = load_path_history();
    std::optional<PathRecord> record;
    if (auto it = history.find(route_key(remote)); it != history.end()) record = it->second;
    return start_transport(record, unix_seconds_now());
}

namespace {

Result<void> write_history(const fs::path& dir, const PathHistory& history) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::os(ec.value()).context(fmt::format("cannot create {}", dir.string()), Retry::Local));
    // A hint: its flush would wait behind whatever the disk is writing (on a download, the whole
    // file just received), and a crash that empties it only costs one slower start.
    return write_state_file(dir / kHistoryFile, path_history_json(history), StateDurability::hint);
}

}  // namespace

Result<void> save_transport_in(const fs::path& dir, const std::string& key, TransportKind transport,
                               std::uint64_t now) {
    PathHistory history = load_path_history_in(dir);
    auto it = history.find(key);
    if (transport == TransportKind::Udp) {
        if (it == history.end() || (!it->second.transport && !it->second.udp_unanswered)) return {};
        it->second.transport.reset();
        it->second.udp_unanswered.reset();
    } else {
        PathRecord& rec = history[key];
        rec.transport = std::string(transport_kind_name(transport));
        rec.udp_unanswered = now;
    }
    return write_history(dir, history);
}

void save_transport(const RemoteSpec& remote, TransportKind transport) {
    auto dir = state_dir();
    if (!dir) return;
    auto saved = save_transport_in(*dir, route_key(remote), transport, unix_seconds_now());
    if (!saved) trace("history not saved: {}", saved.error().chain_text());
}

Result<void> save_path_record_in(const fs::path& dir, const std::string& key, double rate,
                                 double min_rtt_ms, std::uint64_t lanes, std::uint64_t now) {
    if (!(rate > 0)) return {};
    PathHistory history = load_path_history_in(dir);
    PathRecord& rec = history[key];
    rec.rate = rate;
    rec.min_rtt_ms = min_rtt_ms;
    rec.lanes = lanes;
    rec.updated = now;
    if (rec.runs < UINT32_MAX) rec.runs += 1;
    return write_history(dir, history);
}

void save_path_history(const RemoteSpec& remote, double rate, double min_rtt_ms,
                       std::uint64_t lanes) {
    if (!(rate > 0)) return;
    auto dir = state_dir();
    if (!dir) return;
    auto saved = save_path_record_in(*dir, route_key(remote), rate, min_rtt_ms, lanes,
                                     unix_seconds_now());
    if (!saved) trace("history not saved: {}", saved.error().chain_text());
}

}  // namespace ostrand
