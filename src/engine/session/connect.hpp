#pragma once
// Opening the paths that carry a session's data once the far side is known: UDP lanes first,
// then TCP fallback streams, then streams through SSH (or first the transport the route's memory
// names, the others after it), or only the one kind that --transport names.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "engine/session/boot.hpp"
#include "engine/session/path_memory.hpp"
#include "engine/session/remote_spec.hpp"
#include "engine/stream/stream_frames.hpp"
#include "engine/stream/stream_handshake.hpp"
#include "engine/transport/conn.hpp"
#include "engine/transport/hello.hpp"
#include "engine/transport/hello_client.hpp"
#include "platform/time_units.hpp"
#include "platform/udp.hpp"
#include "proto/secret.hpp"

namespace ostrand {

// What a copy asks of a lab listener: paths it fetches, or the name to save an upload under.
struct ListenerRequest {
    std::vector<std::string> paths;
    std::optional<std::string> target;
    std::atomic<bool>* answered = nullptr;  // as in HelloRequest
    bool empty() const { return paths.empty() && !target; }
};

// What the SSH road needs to carry streams through ssh; sessions without it have no SSH streams.
struct SshLogin {
    SshSettings settings;
    std::string host;
    AskpassServer* askpass = nullptr;
    std::uint16_t tcp_port = 0;
};

struct StreamTransport {
    std::vector<SealedStream> streams;
    std::string label;  // "TCP x4"
    std::string peer;
};

// Lanes (lane 0 first) or streams.
using Transport = std::variant<std::vector<Conn>, StreamTransport>;

// The automatic choice's memory: the transport it tries first (the others follow in their order)
// and, once a session is open, what it found.
struct TransportMemo {
    TransportKind first = TransportKind::Udp;
    std::uint64_t since_s = 0;  // how long ago UDP last went unanswered, when `first` is not UDP
    TransportKind taken = TransportKind::Udp;
    bool udp_unanswered = false;  // UDP was tried and no answer sealed under the key came
};

inline constexpr Duration kHelloDeadline = 10 * kSec;
inline constexpr Duration kAutoHelloDeadline = 3 * kSec;

// A stop request ends lane 0's hello within one of its windows. A keyed answer of the far side
// (a busy listener, a refused request) is final for this session: the other transports would meet
// it too. `tcp_hello` is the stream hello the far side's TCP port takes: timed at a lab listener, plain
// at the far side over SSH and on a ticket's route (streams through ssh are always plain). A
// listener request goes over streams as their first frame (open_listener_streams). `memo`, on the
// automatic choice only, names the transport tried first and is told what was found.
Result<Transport> connect_transport(const SockAddr& peer, const std::optional<SockAddr>& tcp_addr,
                                    const std::optional<SshLogin>& login, const Key32& key, const XferOpts& opts,
                                    const std::vector<std::uint32_t>& ids, const ListenerRequest& request,
                                    StreamHelloForm tcp_hello, std::stop_token stop = {},
                                    TransportMemo* memo = nullptr);

// connect_transport to a lab listener at `addr`, which holds TCP on the UDP port's number: while
// the hello runs, a connection to that TCP port is tried, and its refusal (which, unlike an ICMP
// error, nobody off the path can forge) ends a hello that has heard nothing in a few tries, or at
// once when the UDP port refuses a datagram too: "nothing listens at {}", Final, never once
// anything sealed under the key came. A listener's word that it holds another key (is_another_key)
// or that our clock is off is final, over UDP or TCP. A hello unanswered while that TCP port took
// the connection is tried once more as a sealed stream hello: a listener's word there is final too,
// and a close without one (an older listener) is tried again with what may cause it; a TCP port
// that timed out too makes the failure Silent, the host not answering at all.
Result<Transport> connect_listener(const SockAddr& addr, const std::optional<SockAddr>& tcp_addr, const Key32& key,
                                   const XferOpts& opts, const ListenerRequest& request, TransportMemo* memo = nullptr);

// A listener's word that it holds another key (is_another_key) with the key file this side used,
// as given, and what to do; any other error as it is.
Error name_key_file(Error e, const std::filesystem::path& key_file);

// Lane 0 and then the further lanes. Without ids the listener names them.
Result<std::vector<Conn>> connect_lanes(const SockAddr& peer, const Key32& key, const XferOpts& opts,
                                        Duration deadline, const std::vector<std::uint32_t>& ids,
                                        const ListenerRequest& request, std::stop_token stop = {});

// Lanes 1..count-1 each on a thread of its own; `ids` holds at least `count` ids.
Result<std::vector<Conn>> connect_udp_lanes(Conn lane0, const SockAddr& peer, const Key32& key,
                                            const std::vector<std::uint32_t>& ids, std::size_t count);

Result<StreamTransport> open_tcp_streams(const SockAddr& tcp_addr, std::size_t count, const Key32& key,
                                         std::uint32_t conn_id, StreamHelloForm form);

// open_tcp_streams to a lab listener, and a request (when there is one) asked on stream 0 and
// answered as its UDP hello would be (check_listener_reply).
Result<StreamTransport> open_listener_streams(const SockAddr& tcp_addr, std::size_t count, const Key32& key,
                                              std::uint32_t conn_id, StreamHelloForm form,
                                              const ListenerRequest& request, std::uint64_t max_rate);

// Streams through "ssh HOST REMOTE relay PORT", one child per stream, started one after another.
Result<StreamTransport> open_ssh_streams(const SshLogin& login, std::size_t count, const Key32& key,
                                         std::uint32_t conn_id, const SockAddr& peer);

// The listener's answer to a named request, checked: its own refusal, or one of the two texts
// about a listener too old to serve the request.
Result<void> check_listener_reply(const HelloOutcome& outcome, const ListenerRequest& request);

// The rate cap sent to a listener: bytes per second cut to a whole number, saturating.
std::uint64_t rate_cap(double max_rate);

}  // namespace ostrand
