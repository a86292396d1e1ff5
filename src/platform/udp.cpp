/*
 * Builds and converts socket addresses, opens and prepares UDP sockets, and sends and receives
 * datagrams singly, in batches, or as one buffer the kernel cuts into segments. udp_socket_setup
 * makes a socket non-blocking, fixes its path MTU mode, asks for larger buffers and finds out
 * whether segmentation works; udp_receive_options turns on the control messages that
 * udp_recv_batch reads back into its slots. Sends return 0 or an errno, which gso_refused_errno
 * and lost_on_path_errno help to sort; the batch receive returns a count or a negated errno.
 */
#include "platform/udp.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/decimal.hpp"
#include "platform/poll.hpp"
#include "platform/time_units.hpp"

#ifndef UDP_SEGMENT
// The option's number on Linux, for system headers that do not define it.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace ostrand {

// ---- SockAddr ----

SockAddr SockAddr::from_raw(const sockaddr* sa, socklen_t len) {
    SockAddr a;
    if (sa == nullptr || len == 0) return a;
    // Caps the copy at the size of the storage, whatever length is passed in.
    len = std::min<socklen_t>(len, sizeof a.ss_);
    std::memcpy(&a.ss_, sa, len);
    // For the two IP families the length is that of their own structure, so an address passed in
    // with the length of a whole sockaddr_storage does not keep that larger length.
    if (sa->sa_family == AF_INET) a.len_ = sizeof(sockaddr_in);
    else if (sa->sa_family == AF_INET6) a.len_ = sizeof(sockaddr_in6);
    else a.len_ = len;
    return a;
}

std::optional<SockAddr> SockAddr::parse(std::string_view text) {
    std::string host;
    std::string_view port_text;
    // Brackets part an IPv6 host from its port: "[::1]:443" gives the host ::1 and the port text
    // 443. The closing bracket must be followed directly by a colon.
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        // A colon left in the host means an IPv6 address without brackets, whose last group could
        // be mistaken for a port, so "::1:443" is refused.
        if (host.find(':') != std::string::npos) return std::nullopt;
    }
    // Five digits are enough for any port up to 65535; longer text is refused even when the extra
    // digits are leading zeros.
    if (port_text.size() > 5) return std::nullopt;
    const auto port = parse_decimal(port_text);
    if (!port || *port > 65535) return std::nullopt;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    // inet_pton reads numeric addresses only, so a host name ends in nullopt and no lookup is
    // made.
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(*port));
        return from_raw(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(*port));
        return from_raw(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    }
    return std::nullopt;
}

SockAddr SockAddr::any(int family, std::uint16_t port) {
    if (family == AF_INET6) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = htons(port);
        return from_raw(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    }
    // Any family other than AF_INET6 gets the IPv4 form.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    v4.sin_port = htons(port);
    return from_raw(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
}

SockAddr SockAddr::loopback(int family, std::uint16_t port) {
    if (family == AF_INET6) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(port);
        return from_raw(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    }
    // As in any(), a family other than AF_INET6 gives IPv4.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(port);
    return from_raw(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
}

std::uint16_t SockAddr::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
    // An empty address has no port; 0 stands for that.
    return 0;
}

void SockAddr::set_port(std::uint16_t port) {
    // Changes nothing when the address is neither IPv4 nor IPv6.
    if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&ss_)->sin_port = htons(port);
    if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss_)->sin6_port = htons(port);
}

SockAddr SockAddr::as_v6_mapped() const {
    // IPv6 addresses, already mapped or not, and empty ones come back unchanged.
    if (family() != AF_INET) return *this;
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss_);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    // Copied without conversion, as both fields are in network byte order.
    v6.sin6_port = v4->sin_port;
    v6.sin6_addr.s6_addr[10] = 0xff;
    v6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&v6.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
    return from_raw(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
}

SockAddr SockAddr::unmapped() const {
    if (family() != AF_INET6) return *this;
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
    // Only the mapped form has an IPv4 address in its last four bytes; a native IPv6 address is
    // returned as it is.
    if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return *this;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = v6->sin6_port;
    std::memcpy(&v4.sin_addr, &v6->sin6_addr.s6_addr[12], 4);
    return from_raw(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
}

std::string SockAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, buf, sizeof buf);
        return fmt::format("{}:{}", buf, port());
    }
    if (family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr, buf, sizeof buf);
        // The brackets keep the port apart from the address's own colons, in the form parse()
        // reads. The scope id is not written.
        return fmt::format("[{}]:{}", buf, port());
    }
    return "(no address)";
}

bool operator==(const SockAddr& a, const SockAddr& b) {
    // An IPv4 address and its mapped IPv6 form are therefore unequal; bring both to one form with
    // unmapped() or as_v6_mapped() before comparing them.
    if (a.family() != b.family()) return false;
    if (a.family() == AF_INET) {
        auto* x = reinterpret_cast<const sockaddr_in*>(&a.ss_);
        auto* y = reinterpret_cast<const sockaddr_in*>(&b.ss_);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a.family() == AF_INET6) {
        auto* x = reinterpret_cast<const sockaddr_in6*>(&a.ss_);
        auto* y = reinterpret_cast<const sockaddr_in6*>(&b.ss_);
        // The flow label is left out. The scope id counts, because the same link-local address on
        // two interfaces can be two different hosts.
        return x->sin6_port == y->sin6_port &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 &&
               x->sin6_scope_id == y->sin6_scope_id;
    }
    // Two empty addresses come here and are equal.
    return a.len_ == b.len_;
}

// ---- Fd ----


// ---- set-up ----

namespace {

int set_int(int fd, int level, int opt, int value) {
    // Gives errno back as the result, so that a later call cannot overwrite it before the caller
    // looks.
    return ::setsockopt(fd, level, opt, &value, sizeof value) == 0 ? 0 : errno;
}

std::optional<int> get_int(int fd, int level, int opt) {
    int v = 0;
    socklen_t l = sizeof v;
    if (::getsockopt(fd, level, opt, &v, &l) != 0) return std::nullopt;
    return v;
}

bool probe_gso(int fd) {
    // The kernel takes a segment size only if it knows UDP segmentation. The second call clears it
    // again, or later plain sends would be cut at 1500 bytes; if clearing fails, the probe counts
    // as failed.
    if (set_int(fd, SOL_UDP, UDP_SEGMENT, 1500) != 0) return false;
    return set_int(fd, SOL_UDP, UDP_SEGMENT, 0) == 0;
}

// As root the FORCE form passes the system's ceiling; otherwise the plain form is capped by it.
void ask_buffer(int fd, int force_opt, int opt, int bytes) {
    if (set_int(fd, SOL_SOCKET, force_opt, bytes) != 0) (void)set_int(fd, SOL_SOCKET, opt, bytes);
}

}  // namespace

Result<Fd> udp_socket_open(const SockAddr& local) {
    int fam = local.family();
    if (fam != AF_INET && fam != AF_INET6) return fail("cannot open UDP socket: no address family");
    Fd fd(::socket(fam, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd.valid()) return fail_os("cannot open UDP socket", errno);
    // Done before bind, after which the option can no longer be changed. The result is not checked
    // here: udp_socket_setup reads the option back to learn whether IPv4 is carried.
    if (fam == AF_INET6) (void)set_int(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
    if (::bind(fd.get(), local.raw(), local.raw_len()) != 0)
        return fail_os(fmt::format("cannot bind UDP {}", local.to_string()), errno);
    return fd;
}

// Uses a connected socket of its own, because Linux reports an ICMP port-unreachable as
// ECONNREFUSED on a connected one. It sends an empty datagram and waits for that error. Only a
// refusal gives true; silence, an answer, a failed call or a stop gives false, so false does not
// prove that anything listens.
bool udp_port_refuses(const SockAddr& to, Duration wait, const std::function<bool()>& stopped) {
    // The wait is cut into looks of at most 10 ms, so that `stopped` is asked between them: a wait
    // of 25 ms is polled as 10, 10 and 5.
    constexpr Duration kLook = 10 * kMs;
    Fd fd(::socket(to.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd.valid() || ::connect(fd.get(), to.raw(), to.raw_len()) != 0) return false;
    if (::send(fd.get(), "", 0, MSG_NOSIGNAL) != 0) return false;
    // Durations are unsigned, but wait - waited cannot wrap: each step adds no more than what is
    // left, and the loop ends when waited reaches wait.
    for (Duration waited{}; !poll_readable(fd.get(), to_ns(std::min(kLook, wait - waited)));) {
        waited += std::min(kLook, wait - waited);
        if (waited >= wait || (stopped && stopped())) return false;
    }
    char b = 0;
    // The receive tells a refusal, which comes as an error, from a datagram that really arrived.
    return ::recv(fd.get(), &b, 1, 0) < 0 && errno == ECONNREFUSED;
}

Result<UdpSetupInfo> udp_socket_setup(int fd) {
    UdpSetupInfo info;
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return fail_os("cannot set up UDP socket", errno);
    // The family is asked of the socket itself, since the caller passes only a descriptor.
    auto dom = get_int(fd, SOL_SOCKET, SO_DOMAIN);
    if (!dom) return fail_os("cannot set up UDP socket", errno);
    info.family = *dom;
    bool v6only = false;
    if (info.family == AF_INET6) {
        auto v = get_int(fd, IPPROTO_IPV6, IPV6_V6ONLY);
        if (!v) return fail_os("cannot set up UDP socket", errno);
        v6only = *v != 0;
    }
    info.carries_v4 = info.family == AF_INET || (info.family == AF_INET6 && !v6only);
    // Datagrams always leave with don't-fragment set, so the hello's sizes find the real path.
    // The system's own path MTU, learnt from ICMP reports that anyone on the path can forge, is
    // never used: only the interface's limits a send (the PROBE mode), and the hellos size the rest.
    if (info.family == AF_INET) {
        if (int e = set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE))
            return fail_os("cannot set don't-fragment on UDP socket", e);
    }
    if (info.family == AF_INET6) {
        if (int e = set_int(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE))
            return fail_os("cannot set don't-fragment on UDP socket", e);
        if (int e = set_int(fd, IPPROTO_IPV6, IPV6_DONTFRAG, 1))
            return fail_os("cannot set don't-fragment on UDP socket", e);
        // Mapped IPv4 traffic on a dual-stack socket follows the IPv4 setting.
        if (info.carries_v4) {
            if (int e = set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE))
                return fail_os("cannot set don't-fragment on UDP socket", e);
        }
    }
    bool gso = probe_gso(fd);
    ask_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, kSendBufferWanted);
    ask_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, kRecvBufferWanted);
    // Read back after asking, as the system may grant less than was wanted.
    info.snd_buf = socket_snd_buf(fd);
    info.rcv_buf = socket_rcv_buf(fd);
    // A success of either probe is enough.
    if (!gso) gso = probe_gso(fd);
    info.gso = gso;
    return info;
}

Result<Fd> dup_socket(int fd) {
    // Both descriptors refer to one socket: options set through one hold for the other, and the
    // socket stays open until the last of them is closed.
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return fail_os("cannot share the UDP socket", errno);
    return Fd(d);
}

UdpRecvOptions udp_receive_options(int fd) {
    UdpRecvOptions o;
    // With this on, one receive may hold several datagrams run together, and the slot's segment
    // tells where to cut them. Each option is tried by itself, so a refused one leaves only its
    // own flag false.
    o.coalescing = set_int(fd, SOL_UDP, UDP_GRO, 1) == 0;
    o.drop_counts = set_int(fd, SOL_SOCKET, SO_RXQ_OVFL, 1) == 0;
    o.arrival_stamps = set_int(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1) == 0;
    return o;
}

std::int64_t socket_snd_buf(int fd) {
    auto v = get_int(fd, SOL_SOCKET, SO_SNDBUF);
    // Linux doubles the size asked for, to cover its own bookkeeping, and reports the doubled
    // figure. Half of it is comparable with the request: 1 MiB asked for reads as 2 MiB and is
    // given as 1 MiB. An unreadable option gives 0.
    return v ? *v / 2 : 0;
}

std::int64_t socket_rcv_buf(int fd) {
    auto v = get_int(fd, SOL_SOCKET, SO_RCVBUF);
    // Halved for the same reason as the send buffer.
    return v ? *v / 2 : 0;
}

bool gso_refused_errno(int err) {
    // Codes a segmented send can get where the kernel or the outgoing device cannot do it, so the
    // same data may still go out as plain datagrams. Some have other causes too, such as EMSGSIZE
    // for a datagram that is too long.
    return err == EINVAL || err == EMSGSIZE || err == ENOPROTOOPT || err == EOPNOTSUPP || err == EIO;
}

bool lost_on_path_errno(int err) {
    // An ICMP error raised by an earlier datagram can surface on a later call, so these codes
    // speak of the path and do not mean the socket is broken; udp_recv_batch reads on after them.
    return err == ECONNREFUSED || err == ECONNRESET || err == ENETUNREACH || err == EHOSTUNREACH || err == ENETDOWN;
}

namespace {

std::size_t cap_len(std::size_t n) { return std::min<std::size_t>(n, INT_MAX); }

int send_with(int fd, const SockAddr& dest, std::span<const std::uint8_t> data, const std::uint16_t* segment) {
    // iovec has no const form, hence the cast; sendmsg only reads the buffer.
    iovec iov{const_cast<std::uint8_t*>(data.data()), cap_len(data.size())};
    msghdr m{};
    // With no name given, the datagram goes to the peer the socket is connected to.
    if (!dest.empty()) {
        m.msg_name = const_cast<sockaddr*>(dest.raw());
        m.msg_namelen = dest.raw_len();
    }
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // Aligned for cmsghdr because CMSG_FIRSTHDR points one into this buffer. CMSG_SPACE counts the
    // padding after the data, which cmsg_len below, set with CMSG_LEN, must leave out.
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    if (segment != nullptr) {
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // The kernel cuts the buffer at every *segment bytes: 3000 bytes with a segment of 1200
        // leave as 1200, 1200 and 600.
        std::memcpy(CMSG_DATA(c), segment, sizeof *segment);
    }
    for (;;) {
        ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        // A datagram is taken whole or not at all, so any count is a success.
        if (r >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

int udp_sendto(int fd, const SockAddr& dest, std::span<const std::uint8_t> data) {
    return send_with(fd, dest, data, nullptr);
}

int udp_sendmsg_gso(int fd, const SockAddr& dest, std::span<const std::uint8_t> data, std::uint16_t segment) {
    return send_with(fd, dest, data, &segment);
}

int udp_send_gso_sockopt(int fd, const SockAddr& dest, std::span<const std::uint8_t> data, std::uint16_t segment) {
    // Sets the size on the socket and not on the message. It then holds for every send on that
    // socket, so no other thread may send on it, or on a duplicate of it, until the size is
    // cleared below; that happens whether or not the send worked.
    if (int e = set_int(fd, SOL_UDP, UDP_SEGMENT, segment)) return e;
    int r = send_with(fd, dest, data, nullptr);
    (void)set_int(fd, SOL_UDP, UDP_SEGMENT, 0);
    return r;
}

int udp_send_batch(int fd, const SockAddr& dest, std::span<const std::uint8_t> data, std::size_t segment,
                   std::size_t& sent) {
    sent = 0;
    // A segment of 0 would leave the offset where it is and fill the batch with empty datagrams.
    segment = std::max<std::size_t>(segment, 1);
    std::array<mmsghdr, kSendBatchMax> msgs{};
    std::array<iovec, kSendBatchMax> iovs{};
    unsigned n = 0;
    // The n == 0 case lets empty data go out as one empty datagram. Otherwise the loop stops at
    // the end of the data or at kSendBatchMax: 3000 bytes with a segment of 1200 make datagrams at
    // 0, 1200 and 2400, the last of 600 bytes.
    for (std::size_t off = 0; n < kSendBatchMax && (off < data.size() || n == 0); off += segment, ++n) {
        const std::size_t len = std::min(segment, data.size() - off);
        iovs[n] = iovec{const_cast<std::uint8_t*>(data.data()) + off, len};
        msghdr& m = msgs[n].msg_hdr;
        if (!dest.empty()) {
            m.msg_name = const_cast<sockaddr*>(dest.raw());
            m.msg_namelen = dest.raw_len();
        }
        m.msg_iov = &iovs[n];
        m.msg_iovlen = 1;
    }
    for (;;) {
        // The kernel may take only the first r datagrams, and gives an error only when the first
        // one fails. `sent` counts datagrams and not bytes, so the caller goes on at sent *
        // segment.
        const int r = ::sendmmsg(fd, msgs.data(), n, MSG_NOSIGNAL);
        if (r > 0) {
            sent = static_cast<std::size_t>(r);
            return 0;
        }
        // Nothing taken and no error is passed on as a full socket, to be tried again.
        if (r == 0) return EAGAIN;
        if (errno != EINTR) return errno;
    }
}

namespace {

// Room for the control messages a receive may carry: the coalesced segment size and the drop count.
constexpr std::size_t kRecvControl =
    CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timespec));
// An arrival stamp older than this is taken as a clock step, not a wait, and left unknown.
constexpr Duration kMaxArrivalAge = kSec;

// A wall clock reading in signed nanoseconds since 1970: the clock the system stamps arrivals on.
std::int64_t wall_ns(const timespec& t) {
    return std::chrono::nanoseconds(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)).count();
}

// `wall` and `mono` were read together just after the receive, so the stamp's age on one clock is
// its age on the other.
MonoTime arrival_of(const timespec& t, std::int64_t wall, MonoTime mono) {
    // A stamp later than the wall reading, as after the clock was set back, counts as age 0; as an
    // unsigned number the negative difference would be a huge age.
    const Duration age = duration_from_ns(static_cast<std::uint64_t>(std::max<std::int64_t>(wall - wall_ns(t), 0)));
    // MonoTime{} stands for an unknown arrival. The second test also keeps the subtraction below
    // from wrapping past the clock's origin.
    if (age > kMaxArrivalAge || age >= mono.time_since_epoch()) return MonoTime{};
    return mono - age;
}

// The wall clock and the monotonic clock as of one instant. A thread preempted between the two
// reads would shift every arrival stamp of the batch by the time it lost, so the reads are taken
// again while they lie far apart, and the wall reading is set against the middle of its bracket.
std::pair<std::int64_t, MonoTime> clocks_now() {
    std::pair<std::int64_t, MonoTime> best{0, MonoTime{}};
    Duration best_gap = Duration::max();
    // At most four tries: a bracket of 20 us or less ends the search, otherwise the narrowest one
    // seen is used.
    for (int i = 0; i < 4 && best_gap > 20 * kUs; ++i) {
        const MonoTime m0 = MonoClock::now();
        timespec w{};
        ::clock_gettime(CLOCK_REALTIME, &w);
        const MonoTime m1 = MonoClock::now();
        if (m1 - m0 < best_gap) {
            best_gap = m1 - m0;
            // Monotonic reads at 100 us and 110 us set the wall reading against 105 us.
            best = {wall_ns(w), m0 + (m1 - m0) / 2};
        }
    }
    return best;
}

void read_recv_control(const msghdr& h, RecvSlot& s, std::int64_t wall, MonoTime mono) {
    for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int seg = 0;
            // Copied out because CMSG_DATA need not be aligned for the type it holds.
            std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
            // A segment as long as the data means a single datagram, so the slot's segment stays
            // 0: 3000 bytes with 1200 are three datagrams, 1200 bytes with 1200 are one.
            if (seg > 0 && static_cast<std::size_t>(seg) < s.len) s.segment = static_cast<std::size_t>(seg);
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
                   c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
            std::uint32_t d = 0;
            std::memcpy(&d, CMSG_DATA(c), sizeof d);
            // A running total since the socket was created, not the drops since the last receive;
            // callers take the difference of two readings.
            s.drops = d;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                   c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec t{};
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            s.arrival = arrival_of(t, wall, mono);
        }
    }
}

}  // namespace

long udp_recv_batch(int fd, std::span<RecvSlot> slots) {
    // Limits the arrays on the stack; 150 slots are asked for as 64, 64 and 22 while the queue
    // stays full.
    constexpr std::size_t kChunk = 64;
    std::size_t done = 0;
    while (done < slots.size()) {
        std::size_t n = std::min(kChunk, slots.size() - done);
        // Set up anew for each round, since the kernel overwrites the name and control lengths
        // with what it used.
        std::array<mmsghdr, kChunk> msgs{};
        std::array<iovec, kChunk> iovs{};
        std::array<sockaddr_storage, kChunk> names{};
        // Not zeroed: only the part that msg_controllen reports as written is read.
        alignas(cmsghdr) std::array<std::array<char, kRecvControl>, kChunk> ctl;
        for (std::size_t i = 0; i < n; ++i) {
            RecvSlot& s = slots[done + i];
            iovs[i] = iovec{s.buf, cap_len(s.cap)};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &names[i];
            msgs[i].msg_hdr.msg_namelen = sizeof names[i];
            msgs[i].msg_hdr.msg_control = ctl[i].data();
            msgs[i].msg_hdr.msg_controllen = ctl[i].size();
        }
        int r = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
        if (r < 0) {
            int e = errno;
            if (e == EINTR) continue;
            // An earlier datagram was refused or found no path: that one is lost, the rest still comes.
            if (lost_on_path_errno(e)) continue;
            // The queue is empty, so what was gathered so far is returned, 0 if nothing.
            if (e == EAGAIN || e == EWOULDBLOCK) break;
            if (done > 0) break;  // report what was read; the error shows again on the next call
            return -e;
        }
        // One pair of readings serves the whole chunk, taken straight after the receive so that
        // the time spent on the slots below does not add to the ages.
        const auto [wall, mono] = clocks_now();
        for (int i = 0; i < r; ++i) {
            RecvSlot& s = slots[done + static_cast<std::size_t>(i)];
            const msghdr& h = msgs[static_cast<std::size_t>(i)].msg_hdr;
            // Set before read_recv_control runs, which compares the segment size with it.
            s.len = msgs[static_cast<std::size_t>(i)].msg_len;
            // The datagram was longer than the slot's buffer and its tail is lost.
            s.truncated = (h.msg_flags & MSG_TRUNC) != 0;
            // Slots may be used again from call to call. Without these resets a datagram that
            // carries no such control message would show the values of the one before it.
            s.segment = 0;
            s.drops.reset();
            s.arrival = MonoTime{};
            if (h.msg_controllen > 0) read_recv_control(h, s, wall, mono);
            s.from = SockAddr::from_raw(reinterpret_cast<const sockaddr*>(&names[static_cast<std::size_t>(i)]),
                                        h.msg_namelen);
        }
        done += static_cast<std::size_t>(r);
        // Fewer than asked for means the queue ran dry, so another call, which would most likely
        // give EAGAIN, is spared.
        if (static_cast<std::size_t>(r) < n) break;
    }
    return static_cast<long>(done);
}

std::uint16_t socket_local_port(int fd) {
    auto a = socket_local_addr(fd);
    // 0 stands for an address that could not be read, and also for a socket not yet bound to a
    // port.
    return a ? a->port() : 0;
}

Result<SockAddr> socket_local_addr(int fd) {
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    // After a bind to port 0 this is how the port the system picked is learnt.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l) != 0) return fail_os("getsockname failed", errno);
    return SockAddr::from_raw(reinterpret_cast<sockaddr*>(&ss), l);
}

}  // namespace ostrand
