#pragma once
// Per-route memory of how fast the last transfer went ("paths.json" in the state folder), so the
// next copy on the same route starts near that rate with a fitting lane count. A missing, stale or
// broken memory never stops a copy and is never reported.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include "engine/session/remote_spec.hpp"
#include "platform/error.hpp"
#include "platform/state_dir.hpp"
#include "proto/json.hpp"

namespace ostrand {

struct PathRecord {
    double rate = 0;           // bytes per second
    double min_rtt_ms = 0;
    std::uint64_t lanes = 0;
    std::uint64_t updated = 0; // seconds since 1970-01-01 UTC
    std::uint32_t runs = 0;

    static auto json_members() {
        using namespace json;
        return record<PathRecord>("PathRecord", field("rate", &PathRecord::rate),
                                  field("min_rtt_ms", &PathRecord::min_rtt_ms),
                                  field("lanes", &PathRecord::lanes),
                                  field("updated", &PathRecord::updated),
                                  field("runs", &PathRecord::runs));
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
