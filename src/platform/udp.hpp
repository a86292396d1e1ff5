#pragma once
// Linux UDP sockets: addresses, an owning descriptor, and the system calls the transport needs
// (segmentation offload, receive coalescing, batched receive) with errno returned as a plain value.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

// An IPv4 or IPv6 socket address with port.
class SockAddr {
public:
    SockAddr() = default;
    static SockAddr from_raw(const sockaddr* sa, socklen_t len);
    // "1.2.3.4:5" or "[::1]:5".
    static std::optional<SockAddr> parse(std::string_view text);
    // The wildcard address of a family ("0.0.0.0" or "::") with a port.
    static SockAddr any(int family, std::uint16_t port);
    static SockAddr loopback(int family, std::uint16_t port);

    int family() const { return ss_.ss_family; }
    bool empty() const { return len_ == 0; }
    std::uint16_t port() const;
    void set_port(std::uint16_t port);
    const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&ss_); }
    socklen_t raw_len() const { return len_; }
    // An IPv4 address as IPv6 mapped (for sending from a dual-stack socket); others unchanged.
    SockAddr as_v6_mapped() const;
    // An IPv6 address that maps IPv4 as plain IPv4; others unchanged.
    SockAddr unmapped() const;
    std::string to_string() const;

    friend bool operator==(const SockAddr& a, const SockAddr& b);

private:
    sockaddr_storage ss_{};
    socklen_t len_ = 0;
};


// What set-up learned about a socket.
struct UdpSetupInfo {
    int family = 0;
    bool carries_v4 = false;
    bool gso = false;                // the stack accepts UDP_SEGMENT
    std::int64_t snd_buf = 0;        // effective send buffer (what was granted), 0 when unreadable
    std::int64_t rcv_buf = 0;        // effective receive buffer, 0 when unreadable
};

inline constexpr int kSendBufferWanted = 8 * 1024 * 1024;
inline constexpr int kRecvBufferWanted = 64 * 1024 * 1024;

// A non-blocking, close-on-exec UDP socket bound to `local`; IPv6 sockets are dual-stack.
// Bind failure: "cannot bind UDP {}" over the system error.
Result<Fd> udp_socket_open(const SockAddr& local);

// Don't-fragment on, segmentation probe, buffer sizes. Failures of the options that decide
// correctness are errors; buffer sizes take whatever the system grants.
Result<UdpSetupInfo> udp_socket_setup(int fd);

// A second close-on-exec descriptor of the same socket.
Result<Fd> dup_socket(int fd);

// What the receive options of udp_receive_options were granted.
struct UdpRecvOptions {
    bool coalescing = false;   // UDP_GRO: one receive may return a train of same-size datagrams
    bool drop_counts = false;  // SO_RXQ_OVFL: each receive reports the socket's drops so far
    bool arrival_stamps = false;  // SO_TIMESTAMPNS: each receive says when the system took it in
};
UdpRecvOptions udp_receive_options(int fd);

// Effective buffer sizes as granted. Linux reports twice the size that was set (the kernel's
// bookkeeping share); the values here are halved so they compare with what was asked.
std::int64_t socket_snd_buf(int fd);
std::int64_t socket_rcv_buf(int fd);

// True for the errno values with which the stack refuses segmentation offload.
bool gso_refused_errno(int err);
// True for the errno values with which a datagram's send or receive reports one packet that the
// path lost, not the end of the socket: the peer's port refused it (ICMP), or the network, the host
// or this side's interface cannot be reached for now. The resends carry the copy on once the path
// returns.
bool lost_on_path_errno(int err);

// True when the UDP port `to` refuses an empty datagram within `wait` (the host's ICMP port
// unreachable, as a connected socket reports it): nothing is bound there. False when anything
// answers, nothing does in time, or the datagram cannot leave. Anyone on the path can forge that
// report: it is a hint, to be weighed beside what cannot be forged. The wait ends early, false, once
// `stopped` holds (looked at every few milliseconds).
bool udp_port_refuses(const SockAddr& to, Duration wait, const std::function<bool()>& stopped = {});

// One datagram. Returns 0 or errno.
int udp_sendto(int fd, const SockAddr& dest, std::span<const std::uint8_t> data);
// A train of datagrams of `segment` bytes (the last shorter) in one call, the segment size
// as a UDP_SEGMENT control message. Returns 0 or errno.
int udp_sendmsg_gso(int fd, const SockAddr& dest, std::span<const std::uint8_t> data,
                    std::uint16_t segment);
// The same through the UDP_SEGMENT socket option, reset to 0 afterwards. Returns 0 or errno.
int udp_send_gso_sockopt(int fd, const SockAddr& dest, std::span<const std::uint8_t> data,
                         std::uint16_t segment);
// Datagrams of `segment` bytes (the last shorter), each its own datagram without offload, as
// many as one sendmmsg call takes (at most kSendBatchMax); `sent` is how many left. Returns 0
// when at least one left, else errno with `sent` 0.
inline constexpr std::size_t kSendBatchMax = 64;
int udp_send_batch(int fd, const SockAddr& dest, std::span<const std::uint8_t> data, std::size_t segment,
                   std::size_t& sent);

// One receive slot for udp_recv_batch.
struct RecvSlot {
    std::uint8_t* buf = nullptr;
    std::size_t cap = 0;
    std::size_t len = 0;      // bytes placed in buf
    bool truncated = false;   // the datagram was larger than cap (MSG_TRUNC)
    std::size_t segment = 0;  // coalesced: datagrams of this size (the last may be shorter); 0 = one
    std::optional<std::uint32_t> drops;  // with drop counts on: the socket's drops so far, once any
    // With arrival stamps on: when the system took the datagram in, on the engine's clock; MonoTime{}
    // when unknown. A process that wakes late reads old datagrams: this is when they came, not when read.
    MonoTime arrival{};
    SockAddr from;
};

// Receives up to slots.size() waiting datagrams with recvmmsg without blocking. Returns the
// number filled (0 when nothing waits) or -errno. With receive coalescing on, a slot may hold a
// train (see RecvSlot::segment).
long udp_recv_batch(int fd, std::span<RecvSlot> slots);

// Local port of a socket, 0 when unreadable.
std::uint16_t socket_local_port(int fd);
Result<SockAddr> socket_local_addr(int fd);

}  // namespace ostrand
