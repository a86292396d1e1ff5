#pragma once
// A UDP port that this process's sockets share and nobody else's can: the port's own socket, and
// sockets bound to the same number that each take one peer over (connected to it, so the system
// hands them that peer's datagrams).
//
// Linux lets a socket bind beside others only when SO_REUSEPORT is on for it and for the first of
// them that the system looks at (which one that is follows the order they were bound in), and
// only for the same user; on a port whose sockets have it on, another program of that user could
// bind beside them and take a share of the datagrams no peer socket takes. So the option is on
// for the sockets here only while one of them binds, and the rest of the time no other socket,
// whatever its user or address, can bind the port.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/udp.hpp"

namespace ostrand {

class UdpPortShare : public std::enable_shared_from_this<UdpPortShare> {
public:
    // A socket's place in the share: its option goes with the others' until this is dropped.
    class Member {
    public:
        Member() = default;
        Member(Member&& o) noexcept : share_(std::move(o.share_)), id_(o.id_) {}
        Member& operator=(Member&& o) noexcept;
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;
        ~Member();

    private:
        friend class UdpPortShare;
        Member(std::shared_ptr<UdpPortShare> share, std::uint64_t id) : share_(std::move(share)), id_(id) {}
        std::shared_ptr<UdpPortShare> share_;
        std::uint64_t id_ = 0;
    };

    struct Taken {
        Fd socket;
        Member member;
    };

    // The share of the port `port_fd` is bound to, alone (without SO_REUSEPORT).
    static Result<std::shared_ptr<UdpPortShare>> over(int port_fd);

    // A non-blocking, close-on-exec socket bound to the port and connected to `peer` (IPv6
    // sockets are dual-stack). "cannot take UDP {} for {}" over the system error.
    Result<Taken> take(const SockAddr& peer);

    const SockAddr& local() const { return local_; }

    UdpPortShare(const UdpPortShare&) = delete;
    UdpPortShare& operator=(const UdpPortShare&) = delete;

private:
    UdpPortShare() = default;
    void leave(std::uint64_t id);

    SockAddr local_;
    std::mutex mu_;
    // Duplicates of the sockets on the port (the port's own first, id 0): their option can be
    // switched whoever holds the socket, and no number is reused while it is here.
    std::vector<std::pair<std::uint64_t, Fd>> sockets_;
    std::uint64_t next_id_ = 1;
};

}  // namespace ostrand
