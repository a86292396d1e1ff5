/*
 * Moves a lane's datagrams between its buffers and the system, and supplies the waits that go with
 * that. Sends go through send_when_writable, which retries a full socket until a deadline;
 * segmented trains fall back to batches of single datagrams once the stack refuses them. Input
 * comes from datagrams read earlier (`pending`), then from a shared port's queue if the lane has
 * one, else from its own socket, and the waits, the peek and the receive follow this same order. A
 * queue wait parks the datagram it popped in `stash`, which the next receive takes first. Hello
 * filtering and TCP connecting stand apart from this state.
 */
#include "engine/transport/net.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/time_units.hpp"
#include "platform/trace.hpp"
#include "proto/wire.hpp"

namespace ostrand {

namespace {

constexpr Duration kSendBlockLimit = 2 * kSec;  // a send gives up after 2 s unwritable
// Each wait for room is this short so that the send is tried again, and the deadline looked at,
// every few milliseconds.
constexpr Duration kWritableWait = 5 * kMs;
// A segmented train must fit one IP datagram's length field and the stack's segment limit.
constexpr std::size_t kTrainBytes = 65000;
// Whichever limit is reached first cuts the train: 1200-byte datagrams stop at 54 (64800 bytes),
// 1000-byte ones at 64 (64000 bytes).
constexpr std::size_t kTrainSegments = 64;

// Turns a relative time-out into a point on the steady clock. The time-out is capped at a year,
// because adding a huge "wait forever" value to the current time would overflow the clock's count.
std::chrono::steady_clock::time_point deadline_after(Duration timeout) {
    constexpr Duration kYear = 365ull * 24 * 3600 * kSec;
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(to_ns(std::min(timeout, kYear)));
}

// Names the destination as the caller gave it, not the mapped or unmapped form that send_address
// made for the system call.
Result<void> send_failed(const SockAddr& dest, int err) {
    return fail_os(fmt::format("UDP send to {} failed", dest.to_string()), err);
}

// Makes one send, again while the socket is full, until the deadline. A send the stack had no
// buffer for counts as a local drop, and one the peer's port refused or that found no path (a link
// or a route down for a while) is let go: the resends and the pacing deal with them. Gives the
// send's own error, 0 when nothing is left to do.
template <class Send>
Result<int> send_when_writable(LaneSocket& s, MonoTime deadline, Send&& send) {
    for (;;) {
        // The attempt comes before the look at the deadline, so even a call whose deadline has
        // passed tries once.
        const int e = send();
        if (e == EAGAIN || e == EWOULDBLOCK) {
            if (MonoClock::now() >= deadline) return fail("UDP send blocked for 2 s", Retry::Again);
            (void)wait_socket_ready(s.socket.get(), true, kWritableWait);
            continue;
        }
        if (e == ENOBUFS) {
            // Counts sends, not datagrams: a whole train lost here adds one.
            ++s.local_send_drops;
            return 0;
        }
        if (lost_on_path_errno(e)) return 0;
        return e;
    }
}

// One datagram.
Result<void> send_datagram(LaneSocket& s, const SockAddr& dest, const SockAddr& to, std::span<const std::uint8_t> data,
                           MonoTime deadline) {
    // A 0 also covers a datagram that was let go, so success here does not mean that it left the
    // machine.
    const int e = OST_TRY(send_when_writable(s, deadline, [&] { return udp_sendto(s.socket.get(), to, data); }));
    if (e == 0) return {};
    return send_failed(dest, e);
}

// One segmented train, within the stack's limits.
Result<void> send_train(LaneSocket& s, const SockAddr& dest, const SockAddr& to,
                        std::span<const std::uint8_t> data, std::size_t segment) {
    // The narrowing loses nothing: udp_send turns away segments above 0xffff before it comes here.
    auto seg16 = static_cast<std::uint16_t>(segment);
    const int e = OST_TRY(send_when_writable(s, MonoClock::now() + kSendBlockLimit, [&] {
        const int r = udp_sendmsg_gso(s.socket.get(), to, data, seg16);
        // Segmentation is asked for per message first and, if that is refused, through the socket
        // option. A refusal therefore reaches the code below only when both ways failed.
        return gso_refused_errno(r) ? udp_send_gso_sockopt(s.socket.get(), to, data, seg16) : r;
    }));
    if (e == 0) return {};
    if (gso_refused_errno(e)) {
        trace("udp: USO refused ({}); sending one datagram per packet", std::strerror(e));
        // The mark stays on the socket, so later segmented sends go straight to udp_send_wait, and
        // the loop in udp_send sees it for the rest of its data. This train has not gone out yet
        // and is sent again below as single datagrams.
        s.gso_failed = true;
        s.gso_segments = 1;
        return udp_send_wait(s, dest, data, segment);
    }
    return send_failed(dest, e);
}

}  // namespace

// Matches the address family to the socket's in both directions: a mapped IPv4 address is
// unwrapped for an IPv4 socket. Where the families already agree the address passes unchanged.
SockAddr send_address(const LaneSocket& s, const SockAddr& dest) {
    if (s.family == AF_INET6 && dest.family() == AF_INET) return dest.as_v6_mapped();
    if (s.family == AF_INET && dest.family() == AF_INET6) return dest.unmapped();
    return dest;
}

// Takes over the descriptor and records what the system granted it. The first call must read
// `socket` before the move; everything after it has to go through `ls.socket`.
Result<LaneSocket> setup_lane_socket(Fd socket) {
    auto info = OST_TRY(udp_socket_setup(socket.get()));
    LaneSocket ls;
    ls.socket = std::move(socket);
    // As many datagrams as the stack takes in one send: the sender's trains follow its pacing
    // (a quarter millisecond of its rate), so only a lane above about 750 Mbit/s sends more than 16.
    ls.gso_segments = info.gso ? kTrainSegments : 1;
    ls.sock_snd_buf = info.snd_buf;
    ls.sock_rcv_buf = info.rcv_buf;
    ls.family = info.family;
    UdpRecvOptions ro = udp_receive_options(ls.socket.get());
    ls.recv_coalescing = ro.coalescing;
    ls.recv_segments = ro.coalescing ? kCoalescedSegments : 1;
    return ls;
}

Result<LaneSocket> open_udp_socket(const SockAddr& local) {
    Fd fd = OST_TRY(udp_socket_open(local));
    return setup_lane_socket(std::move(fd));
}

// Splits a segmented payload into trains the stack accepts. Each train or lone datagram gets its
// own 2 s limit, so a long payload may block for longer than that in all.
Result<void> udp_send(LaneSocket& s, const SockAddr& dest, std::span<const std::uint8_t> data, bool segmented,
                      std::size_t segment) {
    SockAddr to = send_address(s, dest);
    // A segment of 0 would divide by zero below.
    segment = std::max<std::size_t>(segment, 1);
    if (segmented && data.size() > segment) {
        if (s.gso_failed || segment > 0xffff) return udp_send_wait(s, dest, data, segment);
        // Bytes per train, kept a multiple of `segment` so that only the last datagram of the
        // payload can be short. With 9000-byte segments, 65000 / 9000 gives 7, so 63000 bytes.
        std::size_t per = std::clamp<std::size_t>(kTrainBytes / segment, 1, kTrainSegments) * segment;
        for (std::size_t off = 0; off < data.size(); off += per) {
            auto part = data.subspan(off, std::min(per, data.size() - off));
            // An earlier train of this same call may have been refused. What it carried has
            // already been sent singly, so the rest starts at `off`.
            if (s.gso_failed) {
                OST_TRY(udp_send_wait(s, dest, data.subspan(off), segment));
                return {};
            }
            // A tail of one datagram needs no segmentation and goes out plainly.
            if (part.size() <= segment) {
                OST_TRY(udp_send(s, dest, part, false, segment));
            } else {
                OST_TRY(send_train(s, dest, to, part, segment));
            }
        }
        return {};
    }
    return send_datagram(s, dest, to, data, MonoClock::now() + kSendBlockLimit);
}

// One deadline covers the whole payload here, unlike udp_send, which starts a new one for each
// train.
Result<void> udp_send_wait(LaneSocket& s, const SockAddr& dest, std::span<const std::uint8_t> data,
                           std::size_t segment) {
    SockAddr to = send_address(s, dest);
    segment = std::max<std::size_t>(segment, 1);
    const MonoTime deadline = MonoClock::now() + kSendBlockLimit;
    // An empty payload still goes out as one empty datagram.
    if (data.size() <= segment) return send_datagram(s, dest, to, data, deadline);
    // Each datagram stays its own send to the stack; one call hands it a batch of them.
    std::size_t off = 0;
    while (off < data.size()) {
        std::size_t sent = 0;
        const int e = OST_TRY(send_when_writable(s, deadline, [&] {
            return udp_send_batch(s.socket.get(), to, data.subspan(off), segment, sent);
        }));
        // Datagrams of earlier batches have already gone out when this fails; the caller is not
        // told how many.
        if (e != 0) return send_failed(dest, e);
        // None left: the first was let go (no buffer, or the peer's port refused it).
        off = std::min(data.size(), off + std::max<std::size_t>(sent, 1) * segment);
    }
    return {};
}

bool wait_socket_ready(int fd, bool writable, Duration timeout) {
    return wait_fd_ready(fd, writable, to_ns(timeout));
}

// Makes sure a datagram is at hand without losing it: what the wait pops is kept in `stash`, ahead
// of the queue. The lock is held for the whole wait, so another thread needing `mu` may be blocked
// for up to `timeout`.
bool wait_lane_queue(LaneSocket& s, Duration timeout) {
    if (!s.queue) return false;
    std::lock_guard lk(s.queue->mu);
    if (s.queue->stash) return true;
    auto d = s.queue->queue_rx.pop_until(deadline_after(timeout));
    if (!d) return false;
    s.queue->stash = std::move(d);
    return true;
}

namespace {
// poll's time-out in whole milliseconds, rounded up, as a bare count for the platform's wait.
std::uint64_t whole_ms_up(Duration d) { return to_ns((d + kMs - kNs) / kMs * kMs); }
}  // namespace

// Looks without sleeping while data is fresh, then sleeps in poll. With data 30 us ago and a 5 ms
// time-out, it looks for 70 us, then polls for the remaining 4.93 ms, rounded up to 5 ms. It
// reports nothing, so the caller finds out by receiving.
void wait_readable(LaneSocket& s, Duration timeout) {
    if (!s.pending.empty()) return;
    if (s.queue) {
        (void)wait_lane_queue(s, timeout);
        return;
    }
    const MonoTime start = MonoClock::now();
    if (s.last_data != MonoTime{} && start - s.last_data < kInputLook) {
        // The look ends at the caller's time-out if that comes before the end of the window.
        const MonoTime end = std::min(s.last_data + kInputLook, start + timeout);
        for (MonoTime t = start; t < end; t = MonoClock::now()) {
            if (poll_readable(s.socket.get(), 0)) return;
            // Another thread that is ready to run on this processor goes first.
            std::this_thread::yield();
        }
        const Duration spent = MonoClock::now() - start;
        // Returning here also keeps the subtraction below from going under zero.
        if (spent >= timeout) return;
        timeout -= spent;
    }
    (void)poll_readable(s.socket.get(), whole_ms_up(timeout));
}

// Hands the time-out over in nanoseconds, without the rounding to whole milliseconds and without
// the look that wait_readable does.
void wait_readable_precise(LaneSocket& s, Duration timeout) {
    if (!s.pending.empty()) return;
    if (s.queue) {
        (void)wait_lane_queue(s, timeout);
        return;
    }
    (void)wait_socket_ready(s.socket.get(), false, timeout);
}

// Reads from whichever source udp_receive would take first. A queued datagram has to be popped to
// be seen, so it moves to `stash`, where the next receive finds it.
std::size_t peek_input(LaneSocket& s, std::span<std::uint8_t> head) {
    auto copy = [&](const Datagram& d) {
        // `d.buf` may be a reused buffer longer than the datagram, so `d.len` limits the copy too.
        const std::size_t n = std::min({head.size(), d.len, d.buf.size()});
        std::memcpy(head.data(), d.buf.data(), n);
        return n;
    };
    if (!s.pending.empty()) return copy(s.pending.front());
    if (s.queue) {
        std::lock_guard lk(s.queue->mu);
        if (!s.queue->stash) {
            auto d = s.queue->queue_rx.try_pop();
            if (!d) return 0;
            s.queue->stash = std::move(d);
        }
        return copy(*s.queue->stash);
    }
    // MSG_TRUNC makes recv return the datagram's full length even when `head` is shorter, hence
    // the min below. An error gives 0, as an empty socket does.
    const ssize_t n = ::recv(s.socket.get(), head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
    return n > 0 ? std::min(static_cast<std::size_t>(n), head.size()) : 0;
}

bool wait_input(LaneSocket& s, Duration timeout) {
    if (!s.pending.empty()) return true;
    if (s.queue) return wait_lane_queue(s, timeout);
    return poll_readable(s.socket.get(), whole_ms_up(timeout));
}

// Keeps its own reference to the queue, so that wake() need not take `mu`, which a wait in
// progress holds throughout. Taking the lock here means that construction itself waits for such a
// wait to end.
InputWake::InputWake(LaneSocket& s) {
    if (!s.queue) return;
    std::lock_guard lk(s.queue->mu);
    queue_ = s.queue->queue_rx.shared();
}

// A wake no wait took would cut short the lane loop's first wait on its queue.
InputWake::~InputWake() {
    if (queue_) queue_->unwake();
}

void InputWake::wake() const {
    if (queue_) queue_->wake();
    else fd_.wake();
}

// For a lane with a queue, `wake` is not consulted here: it acts on the queue that wait_lane_queue
// is blocked on. Datagrams in `pending` answer at once, whatever the wake's state.
bool wait_input(LaneSocket& s, Duration timeout, const InputWake& wake) {
    if (!s.pending.empty()) return true;
    if (s.queue) return wait_lane_queue(s, timeout);
    // Without an eventfd (the system gave none) the wait looks again within a few hundredths.
    if (!wake.fd_.valid()) return poll_readable(s.socket.get(), whole_ms_up(std::min(timeout, Duration(20 * kMs))));
    return poll_readable_or_woken(s.socket.get(), wake.fd_, whole_ms_up(timeout));
}

bool thin_first_hellos(int socket, std::uint32_t keep) {
    if (keep <= 1) {
        int unused = 0;
        // ENOENT means that no filter was attached, which is the state asked for.
        return ::setsockopt(socket, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) == 0 || errno == ENOENT;
    }
    // The filter picks by masking a random number with `keep - 1`, which is a fair one in `keep`
    // only for a power of two: 8 gives the mask 7, and one value in eight leaves 0.
    if ((keep & (keep - 1)) != 0) return false;
    // A UDP socket's filter sees the datagram from its UDP header: the payload starts at 8.
    constexpr std::uint32_t kPayload = 8;
    constexpr std::uint32_t kPass = 0xffffffff;
    // Jump counts are relative to the next instruction, so adding or removing a line means
    // recounting them. The length check, at index 1, skips 8 and lands on index 10, the passing
    // return; the last jump skips 1 to reach the dropping return at 11.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kPayload + kHeaderLen, 0, 8),  // shorter than a header: pass
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kPayload),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0f),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 5),  // not a hello: pass
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kPayload + 1),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 1, 3, 0),  // a further lane's hello: pass
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, keep - 1),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, kPass),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    return ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

// Sizes the buffers for the largest train, then lowers their number to stay within 1 MiB. 64
// segments of 1200 bytes are capped at 65536 per buffer, which leaves 16 buffers; single 1500-byte
// datagrams keep the full 32.
RecvBatch new_recv_batch(std::size_t segments, std::size_t datagram_size) {
    constexpr std::size_t kMaxBytes = 1'048'576;
    RecvBatch b;
    b.datagram_size = std::max<std::size_t>(datagram_size, 1);
    b.buffer_size = b.datagram_size;
    // A coalesced train never outgrows one IP datagram, whatever the segment count.
    if (segments > 1) b.buffer_size = std::max(b.buffer_size, std::min(datagram_size * segments, kCoalescedBytes));
    std::size_t n = 32;
    if (n * b.buffer_size > kMaxBytes) n = std::max<std::size_t>(1, kMaxBytes / b.buffer_size);
    // The three vectors have equal length, since udp_receive uses one index range for them all.
    b.buffers.assign(n, std::vector<std::uint8_t>(b.buffer_size, 0));
    b.meta.assign(n, RecvMeta{});
    b.slots.assign(n, RecvSlot{});
    return b;
}

bool brings_data(const RecvBatch& b, std::size_t filled) {
    constexpr std::uint8_t kDataFirst = (kProtocolVersion << 4) | static_cast<std::uint8_t>(PacketType::Data);
    // The count comes as an argument because udp_receive asks before it has set `b.filled`. The
    // length check keeps stale bytes of a reused buffer from being taken for a header.
    for (std::size_t i = 0; i < std::min(filled, b.meta.size()); ++i)
        if (b.meta[i].len >= kHeaderLen && b.buffers[i][0] == kDataFirst) return true;
    return false;
}

// Serves one source per call: `pending` until it is empty, then the queue or the socket, so older
// datagrams come out first.
Result<std::size_t> udp_receive(LaneSocket& s, RecvBatch& b) {
    b.filled = 0;
    if (b.buffers.empty()) return 0;
    if (!s.pending.empty()) {
        for (; b.filled < b.buffers.size() && !s.pending.empty(); ++b.filled) {
            const Datagram& d = s.pending.front();
            auto& buf = b.buffers[b.filled];
            const std::size_t n = std::min({buf.size(), d.buf.size(), d.len});
            std::memcpy(buf.data(), d.buf.data(), n);
            b.meta[b.filled] = RecvMeta{d.from, n, n, d.arrival};
            s.pending.pop_front();
        }
        return b.filled;
    }
    if (s.queue) {
        std::optional<Datagram> first;
        {
            std::lock_guard lk(s.queue->mu);
            first = std::move(s.queue->stash);
            // A moved-from optional still counts as filled; without the reset the next wait would
            // report a datagram that is gone.
            s.queue->stash.reset();
        }
        std::vector<Datagram>& got = s.queue->taken;
        got.clear();
        if (first) got.push_back(std::move(*first));
        // The batch has at least one buffer, as checked at the top, so a stashed datagram cannot
        // make this difference wrap.
        s.queue->queue_rx.try_pop_many(got, b.buffers.size() - got.size());
        std::vector<std::vector<std::uint8_t>>& used = s.queue->emptied;
        used.clear();
        std::size_t held = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const Datagram& d = got[i];
            // Must be read before the buffer is moved out below, as a moved-from vector no longer
            // has its capacity.
            held += d.buf.capacity();
            b.meta[i] = RecvMeta{d.from, d.len, d.segment != 0 ? d.segment : d.len, d.arrival};
            // Trades buffers instead of copying bytes: the batch keeps the received one, and its
            // old one goes back to the reader's pool.
            used.push_back(std::exchange(b.buffers[i], std::move(got[i].buf)));
        }
        if (s.queue->share) {
            // Gives the lane's share back in buffer capacity, the unit in which `held` is counted,
            // not in datagram bytes.
            s.queue->share->held.fetch_sub(held, std::memory_order_relaxed);
            s.socket_drops = s.queue->share->drops.load(std::memory_order_relaxed);
        }
        (void)s.queue->pool_tx.try_push_many(used);
        b.filled = got.size();
        return got.size();
    }
    std::size_t filled = 0;
    // Another round runs only if the last one filled every slot offered, since places freed by
    // dropped datagrams can then be used again.
    while (filled < b.buffers.size()) {
        std::size_t want = b.buffers.size() - filled;
        for (std::size_t k = 0; k < want; ++k) {
            auto& slot = b.slots[k];
            slot = RecvSlot{};
            slot.buf = b.buffers[filled + k].data();
            slot.cap = b.buffers[filled + k].size();
        }
        long r = udp_recv_batch(s.socket.get(), std::span(b.slots.data(), want));
        if (r < 0) return fail_os("UDP receive failed", static_cast<int>(-r));
        if (r == 0) break;
        std::size_t got = static_cast<std::size_t>(r);
        std::size_t w = filled;
        for (std::size_t k = 0; k < got; ++k) {
            const RecvSlot& slot = b.slots[k];
            // The system reports a running total, so it replaces the old figure and is not added
            // to it.
            if (slot.drops) s.socket_drops = *slot.drops;
            const std::size_t each = slot.segment ? slot.segment : slot.len;
            // A coalescing buffer has room for far more than one datagram, so the size is checked
            // apart from truncation: with a limit of 1200, a lone 1400-byte datagram fits the
            // buffer but is dropped.
            if (slot.truncated || each > b.datagram_size) {
                ++s.oversize_drops;
                continue;
            }
            // Closes the gap a dropped datagram left. If the second of three is dropped, the
            // third's buffer changes places with it and becomes entry 1; the swap keeps the spare
            // buffer in the batch.
            if (w != filled + k) std::swap(b.buffers[w], b.buffers[filled + k]);
            b.meta[w] = RecvMeta{slot.from, slot.len, slot.segment ? slot.segment : slot.len, slot.arrival};
            ++w;
        }
        filled = w;
        if (got < want) break;
    }
    // Starts or extends the look in wait_readable. Lanes fed by a queue return earlier and do not
    // set it.
    if (brings_data(b, filled)) s.last_data = MonoClock::now();
    b.filled = filled;
    return filled;
}

// Connects without blocking so that the wait can watch both the deadline and the stop request,
// then makes the socket blocking again for its user.
Result<Fd> connect_tcp(const SockAddr& server, std::stop_token stop) {
    auto failed = [&](int err) { return fail_os(fmt::format("cannot connect TCP {}", server.to_string()), err); };
    Fd fd(::socket(server.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return failed(errno);
    if (::connect(fd.get(), server.raw(), server.raw_len()) != 0) {
        if (errno != EINPROGRESS) return failed(errno);
        // 3 s in all, in slices short enough that a stop request is seen soon.
        const MonoTime deadline = MonoClock::now() + 3 * kSec;
        for (;;) {
            if (stop.stop_requested()) return failed(ECANCELED);
            const MonoTime now = MonoClock::now();
            if (now >= deadline) return failed(ETIMEDOUT);
            if (wait_fd_ready(fd.get(), true, to_ns(std::min(deadline - now, Duration(100 * kMs))))) break;
        }
        int err = 0;
        socklen_t l = sizeof err;
        // A socket turns writable when the connection fails too, so the outcome has to be read
        // from SO_ERROR.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &l) != 0) err = errno;
        if (err != 0) return failed(err);
    }
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return fail_os("cannot set up TCP socket", errno);
    timeval tv{30, 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(Error::os(errno));
    return fd;
}

}  // namespace ostrand
