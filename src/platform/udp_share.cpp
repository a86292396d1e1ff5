/*
 * Lets one UDP port carry a general socket and further sockets connected to single peers,
 * switching SO_REUSEPORT on for the group just while a new one binds. over() starts the group from
 * a bound socket, take() adds to it, and dropping the returned Member removes the entry through
 * leave(). The mutex guards the descriptor list and that switching.
 */
#include "platform/udp_share.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

namespace ostrand {

namespace {

int set_reuseport(int fd, bool on) {
    int v = on ? 1 : 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &v, sizeof v) == 0 ? 0 : errno;
}

}  // namespace

UdpPortShare::Member& UdpPortShare::Member::operator=(Member&& o) noexcept {
    if (this != &o) {
        // The old place moves into a temporary, whose destructor leaves it at the end of this
        // block, after the new one is taken over.
        Member gone(std::move(*this));
        share_ = std::move(o.share_);
        id_ = o.id_;
    }
    return *this;
}

UdpPortShare::Member::~Member() {
    if (share_) share_->leave(id_);
}

Result<std::shared_ptr<UdpPortShare>> UdpPortShare::over(int port_fd) {
    std::shared_ptr<UdpPortShare> share(new UdpPortShare());
    share->local_ = OST_TRY(socket_local_addr(port_fd));
    share->sockets_.emplace_back(0, OST_TRY(dup_socket(port_fd)));
    return share;
}

Result<UdpPortShare::Taken> UdpPortShare::take(const SockAddr& peer) {
    auto failed = [&](int e) {
        return fail_os(fmt::format("cannot take UDP {} for {}", local_.to_string(), peer.to_string()), e);
    };
    const int fam = local_.family();
    Fd fd(::socket(fam, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd.valid()) return failed(errno);
    if (fam == AF_INET6) {
        int off = 0;
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (int e = set_reuseport(fd.get(), true)) return failed(e);
    // Held until the option is off again: another take() ending in between would clear it before
    // this bind.
    std::lock_guard lock(mu_);
    int e = 0;
    for (auto& [id, s] : sockets_)
        if ((e = set_reuseport(s.get(), true)) != 0) break;
    if (e == 0 && ::bind(fd.get(), local_.raw(), local_.raw_len()) != 0) e = errno;
    // Connected at once: until then the system may hand it a stranger's datagram.
    if (e == 0 && ::connect(fd.get(), peer.raw(), peer.raw_len()) != 0) e = errno;
    // Reached after a failure too, since e skips the bind and connect but not this step.
    for (auto& [id, s] : sockets_) (void)set_reuseport(s.get(), false);
    (void)set_reuseport(fd.get(), false);
    if (e != 0) return failed(e);
    Fd kept = OST_TRY(dup_socket(fd.get()));
    const std::uint64_t id = next_id_++;
    sockets_.emplace_back(id, std::move(kept));
    return Taken{std::move(fd), Member(shared_from_this(), id)};
}

void UdpPortShare::leave(std::uint64_t id) {
    // Declared outside the locked block so the descriptor closes after the mutex is released.
    Fd gone;
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(sockets_.begin(), sockets_.end(), [&](const auto& s) { return s.first == id; });
        if (it == sockets_.end()) return;
        gone = std::move(it->second);
        sockets_.erase(it);
    }
}

}  // namespace ostrand
