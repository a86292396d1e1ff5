#pragma once
// The lane's UDP endpoint: its own socket, or a queue fed by a shared port's reader (the lane then
// sends on a duplicate of the port's socket). Sends single datagrams or segmented trains, receives
// whole (coalesced) batches without blocking, and waits against deadlines.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "engine/transport/net_queue.hpp"
#include "platform/error.hpp"
#include "platform/poll.hpp"
#include "platform/time_units.hpp"
#include "platform/udp.hpp"

namespace ostrand {

// The most entries a lane of a shared port may have waiting at its queue, beside its bytes (see
// LaneQueueShare): each entry costs its bookkeeping however small its datagram, and this many
// full-size datagrams fill a good part of the bytes.
inline constexpr std::size_t kLaneQueueSlots = 16384;
// The most datagrams one coalesced receive holds, and the most bytes (one IP datagram's worth).
inline constexpr std::size_t kCoalescedSegments = 64;
inline constexpr std::size_t kCoalescedBytes = 65536;
// The largest datagram of a lane: a hello of the largest --mtu (9216) less the IP and UDP headers.
inline constexpr std::size_t kMaxLaneDatagram = 9216 - 28;
// A lane's receive buffer holds at least an Ethernet payload, whatever its datagram size.
inline constexpr std::size_t kMinReceiveBuffer = 1500;
// After a receive that brought data packets, a receiver keeps looking at its socket without
// sleeping for this long: while a flow lasts its next train is due within tens of microseconds, and
// a receiver asleep in poll makes every train's send pay for waking it (an interprocessor interrupt
// on a virtual machine, about a sixth of a fast lane's sending time). Once no data came for this
// long it sleeps again, so an idle socket costs nothing. Acknowledgements alone start no look: no
// train waits on them, and a sending side that looked after each one spun through most of the gaps
// between them (a second of a core per GiB sent at 2 Gbit/s; see brings_data).
inline constexpr Duration kInputLook = 100 * kUs;

// What a port reader hands a lane: one datagram, or a coalesced train of one peer's datagrams.
struct Datagram {
    std::vector<std::uint8_t> buf;  // the bytes from its start; a reused buffer may run on past them
    SockAddr from;
    std::size_t len = 0;      // bytes of `buf` received
    std::size_t segment = 0;  // a train: the size of its datagrams (the last may be shorter); 0: one
    MonoTime arrival{};  // when the system took it in; MonoTime{}: unknown

    static Datagram of(std::vector<std::uint8_t> bytes, const SockAddr& from) {
        const std::size_t n = bytes.size();
        return Datagram{std::move(bytes), from, n, 0};
    }
};

// What a lane's queue and the port reader both see of it. The lanes of a port hold between them at
// most what the system granted the port's socket for its receive buffer: each may always hold its
// reserve, and beyond it what the others leave, up to its budget.
struct LaneQueueShare {
    std::size_t reserve = 0;  // bytes of buffers the lane may hold whatever the others hold
    std::size_t budget = 0;   // the most bytes of buffers that may wait in the queue
    std::atomic<std::size_t> held{0};     // bytes (capacity) of the buffers waiting in the queue
    std::atomic<std::uint64_t> drops{0};  // datagrams the reader found no room for
};

// The receiving side of a lane on a shared port.
struct LaneQueue {
    QueueTx<std::vector<std::uint8_t>> pool_tx;  // emptied buffers back to the reader
    std::shared_ptr<LaneQueueShare> share;
    std::mutex mu;                               // guards queue_rx and stash
    QueueRx<Datagram> queue_rx;
    std::optional<Datagram> stash;
    // Scratch of the lane's receive, kept to avoid allocating per batch.
    std::vector<Datagram> taken;
    std::vector<std::vector<std::uint8_t>> emptied;
};

struct LaneSocket {
    std::unique_ptr<LaneQueue> queue;  // null: own socket, read from `socket`
    std::deque<Datagram> pending;      // datagrams read before this endpoint was built, the oldest first
    Fd socket;                         // sends; receives too when there is no queue
    std::size_t gso_segments = 1;
    std::size_t recv_segments = 1;
    std::int64_t sock_snd_buf = 0;
    std::int64_t sock_rcv_buf = 0;
    std::uint64_t local_send_drops = 0;  // sends refused for lack of buffer space
    std::size_t payload_size = 65535;
    std::uint64_t recv_coalescing_bad_batches = 0;
    bool gso_failed = false;
    bool recv_coalescing = false;
    // Datagrams larger than the receive buffer: dropped alone and counted here.
    std::uint64_t oversize_drops = 0;
    // Datagrams lost for want of room before this lane read them, as last reported: by the system
    // at its own socket, or by the port's reader at its queue.
    std::uint64_t socket_drops = 0;
    MonoTime last_data{};  // own socket: when a receive last brought data; the origin: never
    int family = 0;

    bool is_lane_queue() const { return queue != nullptr; }
};

struct RecvMeta {
    SockAddr from;
    std::size_t len = 0;
    std::size_t stride = 0;
    MonoTime arrival{};  // when the system took it in; MonoTime{}: unknown
};

struct RecvBatch {
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<RecvMeta> meta;
    std::size_t filled = 0;
    std::size_t buffer_size = 0;
    std::size_t datagram_size = 0;  // the largest datagram taken; a coalesced buffer holds more
    std::vector<RecvSlot> slots;  // scratch for the system call

    std::span<const std::uint8_t> datagram(std::size_t i) const {
        return {buffers[i].data(), meta[i].len};
    }
    // Calls f(span<uint8_t>) for each datagram of slot i, a coalesced train split at its stride.
    template <class F>
    void each_datagram(std::size_t i, F&& f) {
        const std::size_t len = meta[i].len;
        const std::size_t stride = meta[i].stride ? meta[i].stride : len;
        for (std::size_t off = 0; off < len; off += stride)
            f(std::span<std::uint8_t>(buffers[i].data() + off, std::min(stride, len - off)));
    }
};

// Whether the first `filled` buffers of a receive hold a data packet of this protocol (a train's
// first datagram is one): what starts a look (kInputLook). The type is read from the clear header
// without opening, so a forged one costs at most one look, as much as a datagram of junk did.
bool brings_data(const RecvBatch& b, std::size_t filled);

Result<LaneSocket> open_udp_socket(const SockAddr& local);
Result<LaneSocket> setup_lane_socket(Fd socket);

// Sends `data` to `dest`: one datagram, or, segmented, a train of `segment`-byte datagrams in
// one system call with a fallback to one per call when the stack refuses segmentation.
Result<void> udp_send(LaneSocket& s, const SockAddr& dest, std::span<const std::uint8_t> data, bool segmented,
                      std::size_t segment);
// Sends `data` as `segment`-byte datagrams without segmentation offload, handed to the stack in
// batches, waiting while the socket is full.
Result<void> udp_send_wait(LaneSocket& s, const SockAddr& dest, std::span<const std::uint8_t> data,
                           std::size_t segment);

bool wait_socket_ready(int fd, bool writable, Duration timeout);
void wait_readable(LaneSocket& s, Duration timeout);
void wait_readable_precise(LaneSocket& s, Duration timeout);
bool wait_lane_queue(LaneSocket& s, Duration timeout);
// The wait of the hello, the close wait and the port reader: own sockets poll, queues wait.
// True when something may be read.
bool wait_input(LaneSocket& s, Duration timeout);

// Ends the input waits of one lane's socket from another thread, for a sign that no datagram
// carries (the session's further lanes have come), so that a wait for either sleeps and never looks.
class InputWake {
public:
    explicit InputWake(LaneSocket& s);
    ~InputWake();
    InputWake(const InputWake&) = delete;
    InputWake& operator=(const InputWake&) = delete;
    // Safe from any thread: the wait going on, or else the next one, ends.
    void wake() const;

private:
    friend bool wait_input(LaneSocket& s, Duration timeout, const InputWake& wake);
    WakeFd fd_;                                      // beside an own socket
    std::shared_ptr<BoundedQueue<Datagram>> queue_;  // a queue's
};
// The same wait, ended early by `wake` (false then, unless a datagram came too).
bool wait_input(LaneSocket& s, Duration timeout, const InputWake& wake);
// The first bytes of the datagram the next receive would return, left in place: how many were
// copied into `head`, 0 when nothing waits.
std::size_t peek_input(LaneSocket& s, std::span<std::uint8_t> head);

RecvBatch new_recv_batch(std::size_t segments, std::size_t datagram_size);

// Has the kernel let through only about one in `keep` (a power of two) of the first hellos that
// reach `socket` (type 1, flags bit 0 clear, at least a header long), dropped at random before
// anyone reads them; every other datagram passes. 1 lets them all through again. False when the
// system refuses the filter.
bool thin_first_hellos(int socket, std::uint32_t keep);

// Fills the batch with waiting datagrams without blocking; returns how many slots (0 = none).
// A slot may hold a coalesced train: its datagrams are `stride` bytes apart (the last may be
// shorter). Datagrams larger than a buffer are dropped, counted in `oversize_drops`, and never end
// the batch.
Result<std::size_t> udp_receive(LaneSocket& s, RecvBatch& b);

// A blocking TCP connection to `server` within 3 s, with a 30 s receive time-out; a stop request
// ends the wait. Failure: "cannot connect TCP {}" over the system error.
Result<Fd> connect_tcp(const SockAddr& server, std::stop_token stop = {});

// The address the socket's destination should have: IPv4 peers are sent to as mapped
// addresses from dual-stack IPv6 sockets.
SockAddr send_address(const LaneSocket& s, const SockAddr& dest);

}  // namespace ostrand
