#pragma once
// The hello handshake that opens a lane: the client's hellos with their size schedule, the
// server's wait and sealed reply, and the answer to a hello that arrives again. A first hello to a
// listener commits it to nothing: the listener's session starts only once the client has sent a
// proof (a bare control packet sealed under the keys of the listener's fresh nonce) and the
// listener has confirmed it, so a captured hello sent again opens nothing.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/transport/conn.hpp"
#include "engine/transport/seen_nonces.hpp"
#include "engine/transport/session_tail.hpp"
#include "proto/hello.hpp"

namespace ostrand {

inline constexpr std::size_t kMaxLanes = 16;
inline constexpr std::size_t kHelloFallbackSize = 1252;
inline constexpr std::uint64_t kHelloWindow = 300'000'000;
inline constexpr std::size_t kMaxAnswerError = 180;
// The refusal a lab listener sends, keyed like any reply, to a client's first hello while it
// serves another client: the client says so and tries again later.
inline constexpr std::string_view kListenerBusy = "busy with another copy";
// What a client makes of that refusal, over UDP or TCP alike: trying again later can change it.
Error listener_busy(const SockAddr& server);
// How long a client keeps asking a listener that says it is busy before it gives the try up: a
// listener takes its next client as soon as a receive has only its linger left, so what is still
// busy after this is another copy, and the client says so well within two seconds.
inline constexpr std::uint64_t kBusyPatience = 1'500'000'000;

// What a client's first hello asks of a lab listener.
struct HelloRequest {
    std::vector<std::string> want;
    std::uint64_t max = 0;
    std::optional<std::string> to;
    // Set once an answer sealed under the shared key came (a reply, or word that the listener is
    // busy): a listener is there, whatever becomes of the session.
    std::atomic<bool>* answered = nullptr;
};

struct HelloOutcome {
    std::vector<std::uint32_t> ids;
    std::vector<std::string> want;
    std::optional<std::string> client;
    std::optional<std::string> error;
    std::optional<std::string> to;
    std::uint64_t lanes = 0;
    std::uint64_t max = 0;
    bool pull = false;
    bool put = false;
};

// A client that lost the race for a listener's session to another's proof, and was told so: while
// that session holds the listener, its proof, repeated because the word was lost, is told so again.
struct LostRace {
    std::uint32_t lane = 0;  // its reply's lane, which its proof names
    Key32 master;
    std::array<std::uint8_t, kNonceLen> cnonce{};
    std::size_t reply_size = 0;
};

struct HelloResult {
    Conn conn;
    HelloOutcome outcome;
    std::vector<LostRace> lost;  // of a session opened by a first hello
};

// The datagram sizes of each attempt, with the ceiling that refusals lower.
class HelloSchedule {
public:
    // `mtu` 0: 1472 for an IPv4 peer, 1452 for IPv6.
    HelloSchedule(std::uint64_t mtu, const SockAddr& peer);
    // The sizes of attempt k under the current ceiling.
    std::vector<std::size_t> attempt(std::uint64_t k) const;
    void lower_ceiling(std::size_t s) { ceiling_ = s; }

private:
    std::size_t full_ = 0;
    std::vector<std::size_t> entries_;
    std::size_t ceiling_ = SIZE_MAX;
};

// Client side of lane 0, or of any lane whose socket the caller opened. Takes the socket. A stop
// request ends the wait within one attempt's window.
Result<HelloResult> udp_hello(LaneSocket socket, const SockAddr& server, const Key32& shared, std::uint64_t mtu,
                              std::uint64_t deadline_ns, std::uint64_t lanes, bool first, std::uint32_t lane_id,
                              const HelloRequest& request, std::stop_token stop = {});

// One further lane on a socket of its own.
Result<Conn> connect_further_lane(const SockAddr& server, const Key32& shared, std::uint64_t mtu,
                                  std::uint32_t lane_id, std::stop_token stop = {});

// Which hellos a wait accepts: a session's lane ids (first hellos only) or one lane's id.
struct ExpectedLanes {
    std::vector<std::uint32_t> session;  // used when `single` is empty; not empty
    std::optional<std::uint32_t> single;

    static ExpectedLanes session_list(std::vector<std::uint32_t> ids) { return {std::move(ids), std::nullopt}; }
    static ExpectedLanes single_lane(std::uint32_t id) { return {{}, id}; }
};

using HelloAnswerer = std::function<HelloAnswer(const HelloBody&)>;
using StopTest = std::function<bool()>;

// Server side: waits for a client hello, grants lanes and ids, answers with a reply of the
// hello's size and builds the lane. Takes the socket. A lane named by its id opens on its hello.
// First hellos (a session list) are answered without commitment, several at a time, each with a
// lane id block of its own (the first gets `expected.session`); the session opens on the first
// proof that opens under a reply's keys, and is confirmed where that proof came from, wherever the
// hello came from. Its lanes then follow the client's proven traffic (follow_peer), so a copy of the
// proof sent ahead from elsewhere decides nothing; the other clients waiting for their proof are
// told that the listener is busy. A refusal is sent and ends nothing. A first hello whose nonce is
// in `seen` is not answered, nor one without a sealed time; one sealed outside the clock window is
// told how far off its clock is; each answered one is added.
Result<HelloResult> accept_udp_hello(LaneSocket socket, const Key32& shared, std::optional<std::uint64_t> deadline_ns,
                                     const StopTest& stop, std::uint64_t lane_limit, const ExpectedLanes& expected,
                                     const HelloAnswerer& answerer, SeenNonces* seen = nullptr);

Result<Conn> accept_further_lane(LaneSocket socket, const Key32& shared, std::uint32_t lane_id,
                                 std::stop_token stop = {});

// The sealed reply datagram of `size` bytes. An error text that would not fit is cut further.
std::vector<std::uint8_t> build_hello_reply(PacketKey& reply_key, std::uint64_t pn, std::uint32_t lane_id,
                                            std::span<const std::uint8_t, kNonceLen> server_nonce, std::size_t size,
                                            std::uint64_t lanes, const std::vector<std::uint32_t>& ids,
                                            const HelloAnswer& answer);

// The client's proof and the listener's confirmation: a bare control packet (sequence 0,
// acknowledging 0) sealed under the session's keys, to the peer or to `to`.
Result<void> send_session_proof(Conn& c, const std::optional<SockAddr>& to = std::nullopt);
// True when `d` is a packet of the lane that opens under `keys` (tried on a copy).
bool opens_under(EpochKeys& keys, std::uint32_t lane_id, std::span<const std::uint8_t> d);
// True when `d` is such a packet and a bare control packet: a proof or a confirmation.
bool is_session_proof(EpochKeys& keys, std::uint32_t lane_id, std::span<const std::uint8_t> d);

// Answers a repeat of the accepted client hello from a lane's loop with the cached reply. A
// repeat of another size goes unanswered: the client takes the first reply that reaches it as
// its datagram size, which must be the size this side took.
Result<void> resend_hello_reply(Conn& c, std::span<const std::uint8_t> datagram);

// Answers the first hellos of other clients while a session holds a lab listener's port: each that
// opens under the shared key gets a reply of its size, sealed under its own nonce like any reply,
// that says kListenerBusy; one that does not is dropped unanswered. Opening one costs what the idle
// listener spends on any hello; a reply costs more and goes to an address the hello names, so
// replies (to replayed hellos, say) are sent only up to a few a second and the rest dropped.
// `others` is cheap and safe beside `judge`, so the port reader sorts with it and another thread
// judges.
class BusyAnswer {
public:
    // `session_nonce`: the client nonce of the session that holds the port, whose repeated hellos
    // are not this one's to answer (all zeros when no UDP session holds it).
    // Nonces in `seen`, and hellos sealed at a time it does not cover, go unanswered; each answered
    // one is added. A hello that opens while `tail` lingers ends the linger and is left unanswered
    // and unrecorded: its client asks again, and the next session answers it.
    // `lost`: the clients that lost the race for the session, whose repeated proofs are told again.
    BusyAnswer(const Key32& shared, std::span<const std::uint8_t, kNonceLen> session_nonce,
               std::shared_ptr<SeenNonces> seen = nullptr, std::shared_ptr<SessionTail> tail = nullptr,
               const std::vector<LostRace>& lost = {});
    // True when `d` is another client's first hello, or a proof on the lane of a client that lost
    // the race: `judge` answers or drops it.
    bool others(std::span<const std::uint8_t> d) const;
    // Answers or drops a datagram `others` took.
    void judge(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port);
    // Both at once: true when `d` was another client's first hello, which this then judged.
    bool take(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port);

private:
    // A client repeats its hello about three times a second: this serves a few at once.
    static constexpr std::uint32_t kAnswersPerSecond = 20;
    // As many as a busy nonce's hello is answered again (its proof is repeated as often).
    static constexpr std::uint32_t kLostRepeats = 8;
    struct Lost {
        LostRace race;
        EpochKeys keys;  // its direction from the client: its proof opens under them
        std::uint32_t told = 0;
    };
    void judge_proof(std::span<const std::uint8_t> d, const SockAddr& from, LaneSocket& port);
    // True, and counted, when another answer fits in this second's budget.
    bool within_budget();
    Key32 shared_;
    std::array<std::uint8_t, kNonceLen> session_nonce_{};
    std::shared_ptr<SeenNonces> seen_;
    std::shared_ptr<SessionTail> tail_;
    std::vector<Lost> lost_;  // told apart by `others` alone, counted by `judge` alone
    std::uint64_t window_start_ = 0;
    std::uint32_t answered_ = 0;
};

// How long a proven session's client may say nothing new while its session is set up: two round
// trips from the reply to its proof, and never less than two rounds of the hello sizes, in which a
// client repeats its proof, and each further lane its hello, at least six times at a size that
// passes: a lossy path loses all of them only by a chance that never comes.
inline constexpr std::uint64_t kProvenSilenceFloor = 12 * kHelloWindow;

// The signs of life of a proven client while its session is set up (a proof repeated, a further
// lane come). A proof its client sent once counts once, however often a copy of it comes, so a
// session whose client is gone, or was never there, frees the listener within its limit.
class ProvenSilence {
public:
    explicit ProvenSilence(const Conn& lane0);
    void heard();
    // True, and counted as life, for a proof newer than every one before.
    bool new_proof(std::uint64_t number);
    bool over() const;
    // Why the session ends once over.
    Error gone() const;

private:
    std::uint64_t limit_ = kProvenSilenceFloor;
    std::uint64_t last_ = 0;
    std::uint64_t newest_proof_ = 0;
};

// How a wait on lane 0 for its client's next step ended.
enum class LaneZeroWait { Done, Word, Silent };

// Answers the repeats of lane 0's accepted hello, and of its proof with the confirmation (where that
// proof came from), while the session's further lanes or its client's first word are awaited: a
// client whose reply or confirmation was lost repeats it and goes no further until it is answered.
// Ends once `done` holds (Done), or once another datagram waits (Word: the client has its answer),
// which is left for the lane's loop; of a proven session only one that opens under its keys, and,
// with `silence`, once its client said nothing new for too long (Silent).
LaneZeroWait answer_hello_repeats(Conn& lane0, const std::function<bool()>& done, ProvenSilence* silence = nullptr);

}  // namespace ostrand
