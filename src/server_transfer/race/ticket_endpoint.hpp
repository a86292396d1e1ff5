#pragma once
// A ticket's direct route to the server's data port: the 32-byte key derived from the ticket's
// token, the resolved UDP and TCP addresses, and the probe that tells within 1.5 s whether the
// route answers over UDP (one sealed ask and answer, `RouteProbe`) or accepts a TCP connection.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/ticket.hpp"
#include "engine/session/remote_spec.hpp"
#include "platform/error.hpp"
#include "platform/time_units.hpp"
#include "platform/udp.hpp"
#include "proto/secret.hpp"

namespace ostrand {

// The route of a ticket transfer or of a part of it.
enum class RouteKind : std::uint8_t { Https = 0, Udp = 1, Tcp = 2, None = 3 };

inline constexpr std::size_t kRouteProbeLen = 64;
inline constexpr std::uint8_t kRouteProbeType = 0x36;  // protocol 3, packet type 6
inline constexpr std::uint8_t kRouteProbeAskFlags = 0x01;
inline constexpr std::uint8_t kRouteProbeAnswerFlags = 0x03;
inline constexpr std::uint64_t kRouteProbeNs = to_ns(1'500 * kMs);

// HMAC-SHA256 of the token under the program's fixed 21-byte label (the server derives the same).
Key32 ticket_key(std::string_view token);

// The direct endpoint for `host` (a port written there is ignored): the ticket's data port on
// the resolved address, its TCP port on the same address when it has one, its lanes and key.
Result<DirectEndpoint> ticket_direct_endpoint(const Ticket& t, std::string_view host);

// The ask datagram of a probe with `nonce`.
std::array<std::uint8_t, kRouteProbeLen> build_probe_ask(const Key32& key, std::uint32_t lane,
                                                         std::span<const std::uint8_t, 16> nonce);
// Whether `datagram` is the sealed answer to the ask of `nonce` on `lane`.
bool probe_answer_ok(const Key32& key, std::uint32_t lane, std::span<const std::uint8_t, 16> nonce,
                     std::span<const std::uint8_t> datagram);
// The data port's side: the answer to an ask for `lane`, or nothing when the datagram is no
// ask of that lane under `key`.
std::optional<std::array<std::uint8_t, kRouteProbeLen>> answer_probe(const Key32& key, std::uint32_t lane,
                                                                      std::span<const std::uint8_t> datagram);
// Whether the datagram has the form of an ask (before any key is tried).
bool looks_like_probe(std::span<const std::uint8_t> datagram);

// One TCP connect within 1.5 s; false without an address.
bool probe_tcp(const std::optional<SockAddr>& addr);

// Udp when the data port answers a sealed probe, else Tcp when its TCP port accepts, else None;
// within about 1.5 s, never an error. The host is the ticket's.
RouteKind probe_routes(const Ticket& t);

}  // namespace ostrand
