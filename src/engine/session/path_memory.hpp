#pragma once
// Per-route memory ("paths.json" in the state folder) of how fast the last transfer went, so the
// next copy on the same route starts near that rate with a fitting lane count, and of the transport
// that got through where UDP went unanswered, so the next copies there start on it for a while. A
// missing, stale or broken memory never stops a copy and is never reported.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/session/remote_spec.hpp"
#include "platform/error.hpp"
#include "platform/state_dir.hpp"
#include "proto/json.hpp"

namespace ostrand {

// The kinds of path a session's data takes: UDP lanes, TCP streams, streams carried through SSH.
enum class TransportKind : std::uint8_t { Udp, Tcp, Ssh };

// "udp", "tcp", "ssh"; and back, none for any other text.
std::string_view transport_kind_name(TransportKind transport);
std::optional<TransportKind> transport_kind_named(std::string_view name);

struct PathRecord {
    double rate = 0;           // bytes per second
    double min_rtt_ms = 0;
    std::uint64_t lanes = 0;
    std::uint64_t updated = 0; // seconds since 1970-01-01 UTC
    std::uint32_t runs = 0;
    // The transport the last copy got through on ("tcp" or "ssh") when UDP went unanswered, and
    // when that was (seconds since 1970); both left out while UDP answers.
    std::optional<std::string> transport;
    std::optional<std::uint64_t> udp_unanswered;

    static auto json_members() {
        using namespace json;
        return record<PathRecord>("PathRecord", field("rate", &PathRecord::rate),
                                  field("min_rtt_ms", &PathRecord::min_rtt_ms),
                                  field("lanes", &PathRecord::lanes),
                                  field("updated", &PathRecord::updated),
                                  field("runs", &PathRecord::runs),
                                  field("transport", &PathRecord::transport, std::optional<std::string>{})
                                      .omit_empty(),
                                  field("udp_unanswered", &PathRecord::udp_unanswered,
                                        std::optional<std::uint64_t>{})
                                      .omit_empty());
    }
    bool operator==(const PathRecord&) const = default;
};

// Route key to record, in key order.
using PathHistory = std::map<std::string, PathRecord>;

inline constexpr std::uint64_t kPathRecordFreshSeconds = 7 * 24 * 3600;

// "ssh:" and the destination (and ":" and the UDP host when one is set), lower-cased; "udp:" and
// the socket address of a listener or direct endpoint.
std::string route_key(const RemoteSpec& remote);

// The history in the state folder; empty when there is none or it cannot be read or parsed.
PathHistory load_path_history();
// The history in `dir`'s "paths.json".
PathHistory load_path_history_in(const std::filesystem::path& dir);

// The text of "paths.json": two-space indentation, keys in order, no final newline.
std::string path_history_json(const PathHistory& history);

// Seconds since 1970 by the system clock; 0 before 1970.
std::uint64_t unix_seconds_now();

// The options the route memory tunes. `lanes` is the user's lane count when given; the others
// are bytes per second.
struct RouteTuning {
    std::optional<std::uint64_t> lanes;
    std::optional<double> expect_rate;
    double max_rate = 0;
    double start_rate = 0;
    bool start_rate_given = false;
};

// A record with a rate above 0, saved at most seven days before `now`.
bool path_record_fresh(const PathRecord& record, std::uint64_t now);

// The lane count for a remembered rate: 8 above 12 Gbit/s, else 4.
std::uint64_t lanes_for_rate(double rate);

// Fills a missing lane count (4, or 8 for a fresh fast route) and, for a fresh record, sets the
// expected rate and (unless given by the user) raises the start rate, both within max_rate.
RouteTuning tune_from_record(const std::optional<PathRecord>& record, std::uint64_t now,
                             RouteTuning options);

// tune_from_record with the route's record from the loaded history and the current time.
RouteTuning tune_for_route(const RemoteSpec& remote, RouteTuning options);

// A copy of transfer options tuned from the route's memory. `Opts` carries `lanes` (optional, or
// 0 for none), `expect_rate` (optional or plain), `max_rate`, `start_rate` and
// `start_rate_given`.
template <class Opts>
Opts seed_from_path_history(const RemoteSpec& remote, Opts opts) {
    RouteTuning t;
    if constexpr (requires { opts.lanes.has_value(); }) {
        if (opts.lanes) t.lanes = static_cast<std::uint64_t>(*opts.lanes);
    } else {
        if (opts.lanes != 0) t.lanes = static_cast<std::uint64_t>(opts.lanes);
    }
    t.max_rate = static_cast<double>(opts.max_rate);
    t.start_rate = static_cast<double>(opts.start_rate);
    t.start_rate_given = opts.start_rate_given;
    RouteTuning out = tune_for_route(remote, t);
    using LaneValue = std::remove_cvref_t<decltype(opts.lanes)>;
    if constexpr (requires { opts.lanes.has_value(); })
        opts.lanes = static_cast<typename LaneValue::value_type>(*out.lanes);
    else
        opts.lanes = static_cast<LaneValue>(*out.lanes);
    if (out.expect_rate) opts.expect_rate = *out.expect_rate;
    opts.start_rate = static_cast<std::remove_cvref_t<decltype(opts.start_rate)>>(out.start_rate);
    return opts;
}

// How long a route whose UDP went unanswered starts its copies on the transport that got through
// instead. Then UDP is tried first again; a remembered transport that fails hands over to UDP at once.
inline constexpr std::uint64_t kUdpUnansweredSeconds = 3600;

// The transport a route's copies start on, and how many seconds ago UDP went unanswered there: the
// record's while that was less than kUdpUnansweredSeconds before `now` (a time after `now`, from a
// clock set back, counts as long ago), else UDP.
struct StartTransport {
    TransportKind transport = TransportKind::Udp;
    std::uint64_t since_s = 0;
    bool operator==(const StartTransport&) const = default;
};
StartTransport start_transport(const std::optional<PathRecord>& record, std::uint64_t now);

// start_transport for the remote's route from the loaded history and the current time.
StartTransport start_transport_for(const RemoteSpec& remote);

// Notes the transport a copy got through on: TCP or SSH once UDP went unanswered (at `now`), or
// UDP, which takes the transport out of the record. Nothing else of the record changes, and a file
// that would say the same is not written again. Creates the folder.
Result<void> save_transport_in(const std::filesystem::path& dir, const std::string& key, TransportKind transport,
                               std::uint64_t now);

// save_transport_in for the remote's route in the state folder; never fails, as save_path_history.
void save_transport(const RemoteSpec& remote, TransportKind transport);

// Updates the route's record after a copy: rate (bytes per second), smallest round-trip time and
// lane count; `updated` = `now`, one more run. Creates the folder. A rate that is not above 0
// changes nothing.
Result<void> save_path_record_in(const std::filesystem::path& dir, const std::string& key,
                                 double rate, double min_rtt_ms, std::uint64_t lanes,
                                 std::uint64_t now);

// save_path_record_in for the remote's route in the state folder. Never fails: a save that does
// not work is only traced ("history not saved: ...") when OSTRAND_DEBUG is set.
void save_path_history(const RemoteSpec& remote, double rate, double min_rtt_ms,
                       std::uint64_t lanes);

}  // namespace ostrand
