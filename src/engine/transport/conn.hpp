#pragma once
// One lane of a session on one side: its socket and peer, packet numbers, the packet keys of both
// directions, and a small reliable control channel (stop-and-wait, one message in flight,
// resent until acknowledged) that runs beside the data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/transport/net.hpp"
#include "engine/transport/path_rule.hpp"
#include "platform/poll.hpp"
#include "platform/time_units.hpp"
#include "proto/crypto.hpp"
#include "proto/msg.hpp"
#include "proto/wire.hpp"

namespace ostrand {

// A lab listener's answer to what a first hello asked for. No error and both flags false: no answer.
struct HelloAnswer {
    std::optional<std::string> error;
    bool pull = false;
    bool put = false;
};

// What a server-side lane needs to answer a repeated client hello.
struct HelloReplyState {
    PacketKey hello_keys;
    std::array<std::uint8_t, 16> client_nonce{};
    std::uint32_t hello_lane_id = 0;
    std::vector<std::uint8_t> reply;  // the sealed reply to the accepted hello
    bool proven = false;              // opened by the client's proof, which a repeat of is confirmed again
    std::uint64_t proof_number = 0;   // the packet number of that proof: a copy of it is no new word
    Duration round_trip{};            // from the reply to that proof
};

struct InFlightMsg {
    std::string bytes;
    std::uint32_t seq = 0;
    MonoTime last_sent{};  // the clock's origin: not sent yet
};

inline constexpr Duration kControlResendInterval = 300 * kMs;
// A lane that sent nothing for this long sends a bare acknowledgement, so the peer's silence check
// never takes a lane that has nothing to send (held back by its window, or with nothing to
// acknowledge) for a dead one.
inline constexpr Duration kQuietSendLimit = kSec;
// Header, control header and tag around a control message.
inline constexpr std::size_t kControlOverhead = kHeaderLen + kControlHeaderLen + kTagLen;

struct Conn {
    EpochKeys send_keys;
    EpochKeys recv_keys;
    std::optional<HelloReplyState> hello_reply;
    std::deque<std::string> control_queue;
    std::optional<InFlightMsg> in_flight;
    Duration resend_interval = kControlResendInterval;
    std::uint32_t next_control_seq = 1;
    std::uint32_t peer_control_seq = 0;
    bool ack_owed = false;
    bool closing = false;
    SockAddr peer;
    LaneSocket socket;
    std::vector<std::uint8_t> send_buf;
    std::vector<std::string> peer_features;
    std::uint64_t next_pn = 0;
    std::size_t datagram_size = 0;
    MonoTime last_recv{};
    MonoTime last_send{};
    PathRule path;  // where the lane's packets go: `peer` follows it
    std::uint64_t rejected_packets = 0;
    std::uint32_t lane_id = 0;
    bool is_server = false;
    // A client's: the token of the lane's reset (session_reset), by which a listener started again
    // says it no longer holds the session.
    std::optional<std::array<std::uint8_t, 16>> reset_token;
    // Set by a lane whose data trains may still be on their way (sealing, or with its send
    // thread): called before any other packet of the lane is sent, so that the packet leaves
    // after every train numbered before it.
    struct SendOrder {
        Result<void> (*flush)(void* ctx) = nullptr;
        void* ctx = nullptr;
    };
    SendOrder send_order;

    Conn(LaneSocket s, const SockAddr& peer_addr, std::uint32_t lane, bool server, const Key32& master,
         std::size_t dgram_size);

    bool peer_has(std::string_view feature) const;
};

Conn new_conn(LaneSocket socket, const SockAddr& peer, std::uint32_t lane_id, bool is_server, const Key32& master,
              std::size_t datagram_size);

// The block every lane's datagrams hold: the smallest datagram size of the lanes less the packet
// overhead.
std::uint64_t lanes_block_size(const std::vector<Conn>& lanes);

// Hands a packet of the lane that opened from `from` to the lane's PathRule (a server's lane only:
// a client's peer is where its hello went) and sends what it asks; `fresh`: no repeat of one seen.
void follow_peer(Conn& c, const SockAddr& from, const PacketHeader& h, bool fresh, MonoTime now);

// Takes a path check packet that opened under the lane's keys, looked at before any repeat is
// dropped, through the lane's PathRule, and sends what it asks. False when `type` is not a path check.
bool take_path_check(Conn& c, std::uint8_t type, std::span<const std::uint8_t> payload, const SockAddr& from,
                     MonoTime now);

// How long the lane may send nothing before it sends a bare acknowledgement: kQuietSendLimit, or
// kLivelySend for a client that was just challenged (its address may have changed).
Duration quiet_send_limit(const Conn& c, MonoTime now);

// Builds into `buf` the sealed packet `pn` of `type` on lane `lane_id` under `keys`.
void build_lane_packet(std::vector<std::uint8_t>& buf, EpochKeys& keys, std::uint32_t lane_id, std::uint64_t pn,
                       PacketType type, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> seal_lane_packet(EpochKeys& keys, std::uint32_t lane_id, std::uint64_t pn, PacketType type,
                                           std::span<const std::uint8_t> payload);

// Seals and sends one packet; the packet number is used up even when the send fails.
Result<std::uint64_t> send_packet(Conn& c, PacketType type, std::span<const std::uint8_t> payload);
// The same to `to` rather than the peer.
Result<std::uint64_t> send_packet_to(Conn& c, const SockAddr& to, PacketType type, std::span<const std::uint8_t> payload);

// Encodes and queues a message; returns the queue length. A message too long for one control
// packet is shortened first (fit_msg).
std::size_t queue_msg(Conn& c, const Msg& m);

// Whether flush_control would send now.
bool control_due(const Conn& c, MonoTime now);
// Sends what the channel owes: the next queued message, a due resend, or a bare acknowledgement.
// The packet number of every control packet sent is appended to `sent`.
Result<void> flush_control(Conn& c, MonoTime now, std::vector<std::uint64_t>& sent);

struct ControlDecode {
    enum class Kind { NewMessage, Nothing, Bad };
    Kind kind = Kind::Nothing;
    std::optional<Msg> msg;
    WireError error;
};

// Handles the payload of an authenticated control packet.
ControlDecode decode_control_packet(Conn& c, std::span<const std::uint8_t> payload);

// Shortens a message whose JSON exceeds `max_json` bytes: texts (error, reject, close and wait
// reasons) are cut at a character boundary; an accept drops its shortest held runs and with them
// the digest of what it kept. Other kinds are returned as they are.
Msg fit_msg(const Msg& m, std::size_t max_json);

// Cuts `s` to at most `max` bytes without splitting a UTF-8 character.
std::string cut_utf8(std::string_view s, std::size_t max);

// The sending side's record of packet numbers seen.
class ReplayWindow {
public:
    // True when `pn` is fresh (it is then marked), false when repeated or too old.
    bool check(std::uint64_t pn);

private:
    std::optional<std::uint64_t> highest_;
    unsigned __int128 map_ = 0;
};

// Sends one empty datagram to each address so that lanes waiting for input return.
void wake_lane_sockets(const std::vector<SockAddr>& addrs);

// A lane thread with its result; a thread that ends by an exception is "a lane thread failed".
// Dropping it asks the thread to stop and joins it.
template <class T>
struct LaneThread {
    std::jthread thread;
    std::future<Result<T>> result;
};

// Starts `body` on its own thread; a body that takes a std::stop_token is handed the thread's.
template <class T, class F>
LaneThread<T> spawn_lane_thread(F&& body) {
    LaneThread<T> lt;
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        std::packaged_task<Result<T>(std::stop_token)> task(std::forward<F>(body));
        lt.result = task.get_future();
        lt.thread = std::jthread(std::move(task));
    } else {
        std::packaged_task<Result<T>()> task(std::forward<F>(body));
        lt.result = task.get_future();
        lt.thread = std::jthread(std::move(task));
    }
    return lt;
}

// Asks the threads from `first` on to stop, then joins them; their results are dropped. A failed
// attempt leaves no thread of its own behind to overlap the next one.
template <class T>
void stop_lane_threads(std::vector<LaneThread<T>>& threads, std::size_t first) {
    for (std::size_t j = first; j < threads.size(); ++j) threads[j].thread.request_stop();
    for (std::size_t j = first; j < threads.size(); ++j)
        if (threads[j].thread.joinable()) threads[j].thread.join();
}

// Joins threads in order while they succeed (the list is left empty), appending their results. At
// the first failure the threads not yet joined are stopped and joined, and the error, passed
// through `context` with its index, is returned.
template <class T, class Context>
Result<void> join_lane_threads_until_failure(std::vector<LaneThread<T>>& threads, std::vector<T>& joined,
                                             Context&& context) {
    std::vector<LaneThread<T>> all = std::move(threads);
    threads.clear();
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i].thread.join();
        std::optional<Error> err;
        try {
            Result<T> r = all[i].result.get();
            if (r) joined.push_back(std::move(*r));
            else err = context(i, std::move(r).error());
        } catch (...) {
            err = Error::msg("a lane thread failed");
        }
        if (err) {
            stop_lane_threads(all, i + 1);
            return std::unexpected(std::move(*err));
        }
    }
    return {};
}

// Joins every thread in order (the list is left empty), appends the statistics of those that
// returned, and gives the first error in lane order.
template <class T>
Result<void> join_lane_threads(std::vector<LaneThread<T>>& threads, std::vector<T>& joined) {
    std::vector<LaneThread<T>> all = std::move(threads);
    threads.clear();
    std::optional<Error> first;
    for (auto& t : all) {
        if (t.thread.joinable()) t.thread.join();
        std::optional<Error> err;
        try {
            Result<T> r = t.result.get();
            if (r) joined.push_back(std::move(*r));
            else err = std::move(r).error();
        } catch (...) {
            err = Error::msg("a lane thread failed");
        }
        if (err && !first) first = std::move(err);
    }
    if (first) return std::unexpected(std::move(*first));
    return {};
}

}  // namespace ostrand
