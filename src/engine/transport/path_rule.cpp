#include "engine/transport/path_rule.hpp"

#include <algorithm>

#include "platform/trace.hpp"

namespace ostrand {

void PathRule::on_packet(const SockAddr& from, std::uint64_t number, bool probing, bool fresh, std::uint64_t now,
                         const PathPeer& who) {
    const bool newest = fresh && (!largest_ || number > *largest_);
    if (newest) largest_ = number;
    if (from.empty()) return;
    const SockAddr at = from.unmapped();
    if (at == peer_) {
        heard_ = std::max(heard_, now);
        return;
    }
    if (who.checks) return follow_checked(at, newest && !probing, now, who.round_trip);
    follow_unchecked(at, fresh, now, who.round_trip);
}

void PathRule::follow_checked(const SockAddr& at, bool newest, std::uint64_t now, std::uint64_t round_trip) {
    if (left_ && now - std::min(now, left_at_) > kPeerQuiet) left_.reset();
    if (left_ && at == *left_) {
        trace("lane {}: {} still sends: back there from {}", lane_, at.to_string(), peer_.to_string());
        peer_ = at;
        heard_ = now;
        left_.reset();
        copies_seen_ = true;
        return;
    }
    if (!checks_.validated(at)) return challenge(at, now, round_trip);
    const std::uint64_t quiet =
        copies_seen_ ? std::max(kPeerQuiet, 2 * round_trip) : std::max(kLeftPathQuiet, round_trip);
    if (!newest || now < heard_ || now - heard_ < quiet) return;
    const SockAddr old = peer_;
    move_to(at, now);
    left_ = old;
    left_at_ = now;
    // Keeps validating the path left: a client still there answers from there and takes the lane back.
    challenge(old, now, round_trip);
}

void PathRule::follow_unchecked(const SockAddr& at, bool fresh, std::uint64_t now, std::uint64_t round_trip) {
    if (!fresh || now < heard_ || now - heard_ < std::max(kPeerQuiet, 2 * round_trip)) return;
    move_to(at, now);
}

void PathRule::challenge(const SockAddr& at, std::uint64_t now, std::uint64_t round_trip) {
    auto token = checks_.challenge(at, now, std::max(kPathCheckInterval, round_trip));
    if (!token) return;
    trace("lane {}: packets come from {}: challenged", lane_, at.to_string());
    sends_.push_back(PathSend{at, PathCheckPacket{PathCheckKind::Challenge, *token}});
}

void PathRule::move_to(const SockAddr& at, std::uint64_t now) {
    trace("lane {}: the client now sends from {}", lane_, at.to_string());
    peer_ = at;
    heard_ = now;
}

void PathRule::on_check(const PathCheckPacket& p, const SockAddr& from, bool server) {
    if (!server) {
        if (p.kind != PathCheckKind::Challenge) return;
        sends_.push_back(PathSend{peer_, PathCheckPacket{PathCheckKind::Answer, p.token}});
        sends_.push_back(PathSend{peer_, std::nullopt});
        return;
    }
    if (p.kind != PathCheckKind::Answer || from.empty()) return;
    const SockAddr at = from.unmapped();
    if (checks_.answered(at, p.token)) trace("lane {}: {} answered its challenge", lane_, at.to_string());
}

}  // namespace ostrand
