#pragma once
// The link model of the link emulator: one direction of a path with delay, jitter, random and
// burst loss, reordering, duplication, a bottleneck rate behind a drop-tail queue, an MTU and a
// blackhole. Pure logic driven by the caller's clock, so tests can run it without a network.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace linkemu {

struct Settings {
    std::uint64_t delay_ns = 0;       // one-way delay
    std::uint64_t jitter_ns = 0;      // extra delay, uniform in [0, jitter]
    double loss = 0;                  // random loss probability per packet
    double burst_start = 0;           // probability that a loss burst starts at a packet
    double burst_len = 0;             // mean packets per burst (every packet of a burst is lost)
    double reorder = 0;               // probability that a packet is held back by reorder_ns
    std::uint64_t reorder_ns = 1'000'000;
    double duplicate = 0;             // probability that a packet is sent twice
    double rate_bps = 0;              // bottleneck in bits per second, 0 = unlimited
    std::uint64_t queue_bytes = 0;    // drop-tail queue before the bottleneck; 0 = one BDP-ish default
    std::size_t mtu = 0;              // largest packet passed, 0 = any
    std::uint64_t blackhole_after_ns = 0;  // every packet lost after this time, 0 = never
    // Relay mode only: junk datagrams per second sent toward this direction's receiver.
    double junk_per_s = 0;
};

struct Counters {
    std::uint64_t in = 0, forwarded = 0, duplicated = 0;
    std::uint64_t lost_random = 0, lost_burst = 0, lost_queue = 0, lost_mtu = 0, lost_blackhole = 0;
    std::uint64_t reordered = 0, junk_sent = 0;
    std::uint64_t bytes_in = 0, bytes_forwarded = 0;
    std::uint64_t dropped() const { return lost_random + lost_burst + lost_queue + lost_mtu + lost_blackhole; }
};

// "20ms", "1.5s", "300us", "0" → nanoseconds.
inline std::optional<std::uint64_t> parse_duration(std::string_view s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || v < 0) return std::nullopt;
    std::string_view unit(p, static_cast<std::size_t>(s.data() + s.size() - p));
    double mul = 0;
    if (unit == "ns") mul = 1;
    else if (unit == "us") mul = 1e3;
    else if (unit == "ms") mul = 1e6;
    else if (unit == "s") mul = 1e9;
    else if (unit.empty() && v == 0) mul = 1;
    else return std::nullopt;
    return static_cast<std::uint64_t>(v * mul);
}

// "100m", "1g", "5000k", "1500000" → bits per second.
inline std::optional<double> parse_rate(std::string_view s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || v < 0) return std::nullopt;
    std::string_view unit(p, static_cast<std::size_t>(s.data() + s.size() - p));
    if (unit.empty()) return v;
    if (unit == "k") return v * 1e3;
    if (unit == "m") return v * 1e6;
    if (unit == "g") return v * 1e9;
    return std::nullopt;
}

inline std::optional<double> parse_number(std::string_view s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

// Applies "key=value,key=value" to `s`. Returns an error text or nothing.
inline std::optional<std::string> apply_settings(Settings& s, std::string_view spec) {
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view item = spec.substr(0, comma);
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) return "setting without a value: " + std::string(item);
        std::string_view k = item.substr(0, eq), v = item.substr(eq + 1);
        auto bad = [&] { return std::optional<std::string>("bad value for " + std::string(k) + ": " + std::string(v)); };
        auto dur = [&](std::uint64_t& out) -> bool { auto d = parse_duration(v); if (d) out = *d; return d.has_value(); };
        auto num = [&](double& out, bool prob) -> bool {
            auto d = parse_number(v);
            if (!d || (prob && *d > 1)) return false;
            out = *d;
            return true;
        };
        bool ok = false;
        if (k == "delay") ok = dur(s.delay_ns);
        else if (k == "jitter") ok = dur(s.jitter_ns);
        else if (k == "loss") ok = num(s.loss, true);
        else if (k == "burst") ok = num(s.burst_start, true);
        else if (k == "burst_len") ok = num(s.burst_len, false);
        else if (k == "reorder") ok = num(s.reorder, true);
        else if (k == "reorder_gap") ok = dur(s.reorder_ns);
        else if (k == "dup") ok = num(s.duplicate, true);
        else if (k == "rate") {
            auto r = parse_rate(v);
            if (r) s.rate_bps = *r;
            ok = r.has_value();
        } else if (k == "queue") {
            double q = 0;
            ok = num(q, false);
            s.queue_bytes = static_cast<std::uint64_t>(q);
        } else if (k == "mtu") {
            double m = 0;
            ok = num(m, false);
            s.mtu = static_cast<std::size_t>(m);
        } else if (k == "blackhole") ok = dur(s.blackhole_after_ns);
        else if (k == "junk") ok = num(s.junk_per_s, false);
        else return "unknown setting: " + std::string(k);
        if (!ok) return bad();
    }
    return std::nullopt;
}

// One direction. Packets enter with submit() and leave, in release order, from pop_due().
class Direction {
public:
    struct Out {
        std::uint64_t release_ns;
        std::uint64_t seq;
        std::vector<std::uint8_t> data;
        std::uint32_t tag = 0;  // the caller's flow
    };

    Direction(Settings s, std::uint64_t seed) : s_(s), rng_(seed) {}

    const Settings& settings() const { return s_; }
    const Counters& counters() const { return c_; }
    Counters& counters() { return c_; }

    // `start_ns` is when the emulator started (the blackhole clock).
    void submit(std::uint64_t now, std::uint64_t start_ns, std::vector<std::uint8_t> pkt, std::uint32_t tag = 0) {
        c_.in += 1;
        c_.bytes_in += pkt.size();
        if (s_.blackhole_after_ns != 0 && now - start_ns >= s_.blackhole_after_ns) {
            c_.lost_blackhole += 1;
            return;
        }
        if (s_.mtu != 0 && pkt.size() > s_.mtu) {
            c_.lost_mtu += 1;
            return;
        }
        if (in_burst_) {
            c_.lost_burst += 1;
            if (s_.burst_len <= 1 || chance(1.0 / s_.burst_len)) in_burst_ = false;
            return;
        }
        if (s_.burst_start > 0 && chance(s_.burst_start)) {
            c_.lost_burst += 1;
            in_burst_ = s_.burst_len > 1;
            return;
        }
        if (s_.loss > 0 && chance(s_.loss)) {
            c_.lost_random += 1;
            return;
        }
        // Bottleneck: a virtual clock of when the link finishes sending what is queued.
        std::uint64_t depart = now;
        if (s_.rate_bps > 0) {
            std::uint64_t busy = std::max(link_free_ns_, now);
            std::uint64_t backlog_ns = busy - now;
            double backlog_bytes = static_cast<double>(backlog_ns) * s_.rate_bps / 8e9;
            if (backlog_bytes + static_cast<double>(pkt.size()) > static_cast<double>(queue_limit())) {
                c_.lost_queue += 1;
                return;
            }
            auto tx = static_cast<std::uint64_t>(static_cast<double>(pkt.size()) * 8e9 / s_.rate_bps);
            link_free_ns_ = busy + tx;
            depart = link_free_ns_;
        }
        std::uint64_t release = depart + s_.delay_ns;
        if (s_.jitter_ns > 0) release += std::uniform_int_distribution<std::uint64_t>(0, s_.jitter_ns)(rng_);
        if (s_.reorder > 0 && chance(s_.reorder)) {
            release += s_.reorder_ns;
            c_.reordered += 1;
        }
        if (s_.duplicate > 0 && chance(s_.duplicate)) {
            c_.duplicated += 1;
            q_.push(Out{release, seq_++, pkt, tag});
        }
        q_.push(Out{release, seq_++, std::move(pkt), tag});
    }

    // Release time of the next packet, if any.
    std::optional<std::uint64_t> next_release() const {
        if (q_.empty()) return std::nullopt;
        return q_.top().release_ns;
    }

    // The next packet due at `now`, if any.
    std::optional<std::vector<std::uint8_t>> pop_due(std::uint64_t now) {
        auto o = pop_due_tagged(now);
        if (!o) return std::nullopt;
        return std::move(o->second);
    }

    // The next due packet with its flow tag.
    std::optional<std::pair<std::uint32_t, std::vector<std::uint8_t>>> pop_due_tagged(std::uint64_t now) {
        if (q_.empty() || q_.top().release_ns > now) return std::nullopt;
        Out& top = const_cast<Out&>(q_.top());
        auto out = std::make_pair(top.tag, std::move(top.data));
        q_.pop();
        c_.forwarded += 1;
        c_.bytes_forwarded += out.second.size();
        return out;
    }

    std::size_t queued() const { return q_.size(); }

    std::uint64_t queue_limit() const {
        if (s_.queue_bytes != 0) return s_.queue_bytes;
        // Default: 50 ms of the bottleneck rate, at least 64 KiB.
        return std::max<std::uint64_t>(65536, static_cast<std::uint64_t>(s_.rate_bps / 8 * 0.05));
    }

    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    std::mt19937_64& rng() { return rng_; }

private:
    struct Later {
        bool operator()(const Out& a, const Out& b) const {
            return a.release_ns != b.release_ns ? a.release_ns > b.release_ns : a.seq > b.seq;
        }
    };
    Settings s_;
    std::mt19937_64 rng_;
    Counters c_;
    bool in_burst_ = false;
    std::uint64_t link_free_ns_ = 0;
    std::uint64_t seq_ = 0;
    std::priority_queue<Out, std::vector<Out>, Later> q_;
};

// A packet as read (its bytes, or whatever the reader returns with them), with the time it came in.
template <class Packet = std::vector<std::uint8_t>>
struct Arrival {
    std::uint64_t at;
    Packet data;
};

// Takes up to `max` packets from `read` (none: nothing waiting), each dated by `clock` just after
// its own read. A reader held up between reads (preempted, or behind on a long batch) must not
// date later packets back to the start of the batch: they would leave before the configured delay,
// the path would seem shorter than it is, and a sender's base delay would sit below every later
// sample.
template <class Read, class Clock>
auto read_batch(std::size_t max, Read&& read, Clock&& clock) {
    using Packet = typename std::invoke_result_t<Read&>::value_type;
    std::vector<Arrival<Packet>> got;
    while (got.size() < max) {
        std::optional<Packet> pkt = read();
        if (!pkt) break;
        got.push_back({clock(), std::move(*pkt)});
    }
    return got;
}

inline std::string counters_json(const Counters& c) {
    return "{\"in\":" + std::to_string(c.in) + ",\"forwarded\":" + std::to_string(c.forwarded) +
           ",\"dropped\":" + std::to_string(c.dropped()) + ",\"lost_random\":" + std::to_string(c.lost_random) +
           ",\"lost_burst\":" + std::to_string(c.lost_burst) + ",\"lost_queue\":" + std::to_string(c.lost_queue) +
           ",\"lost_mtu\":" + std::to_string(c.lost_mtu) + ",\"lost_blackhole\":" + std::to_string(c.lost_blackhole) +
           ",\"duplicated\":" + std::to_string(c.duplicated) + ",\"reordered\":" + std::to_string(c.reordered) +
           ",\"junk_sent\":" + std::to_string(c.junk_sent) + ",\"bytes_in\":" + std::to_string(c.bytes_in) +
           ",\"bytes_forwarded\":" + std::to_string(c.bytes_forwarded) + "}";
}

}  // namespace linkemu
