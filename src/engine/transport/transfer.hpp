#pragma once
// What a transfer is given and shares with its caller: its parameters and progress, the offer
// that announces its source, and the proof of kept bytes both roads ask for. The sending lead
// lane's dialogue is `SendCore`'s (send_core.hpp).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/transport/cc/rate_policy.hpp"
#include "engine/transport/cipher_crew.hpp"
#include "engine/transport/other_route.hpp"
#include "engine/transport/session_tail.hpp"
#include "engine/transport/sink.hpp"
#include "engine/transport/source.hpp"
#include "engine/transport/transfer_observer.hpp"
#include "platform/time_units.hpp"
#include "platform/udp.hpp"
#include "proto/msg.hpp"

namespace ostrand {

// Shared with the code that started the transfer.
struct TransferProgress {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> base_bytes{0};
    std::atomic<std::uint64_t> base_shown{0};
    // What the receiving side held when the session ended, resumed bytes included: the only
    // figure of a session that failed, so its caller does not count what it moved as resumed.
    std::atomic<std::uint64_t> held_at_end{0};
    std::atomic<bool> done{false};
    std::atomic<bool> finishing{false};
};

using LogWriter = std::function<void(const std::string& line)>;

// What the caller learns of the far side's end sooner than the lanes' silence would tell it (the
// ssh child that runs the far side has ended): asked by the lead lane every kFarEndEvery until
// the outcome is settled; the error it gives ends the transfer.
using FarEndCheck = std::function<std::optional<Error>()>;
inline constexpr Duration kFarEndEvery = 100 * kMs;

struct SendParams {
    std::optional<double> expect_rate;
    double max_rate = 1.25e9;
    double min_rate = 0;
    double start_rate = 0;
    RatePolicy policy = RatePolicy::Auto;
    std::size_t segments = 0;  // segmentation offload: 0 off
    bool timed = false;
    Duration time_limit{};
    LogWriter log;
    std::shared_ptr<TransferProgress> progress;
    std::shared_ptr<TransferObserver> observer;  // told how the transfer goes; none: nobody watches
    bool resume = true;
    FarEndCheck far_end;  // none: only the lanes tell
    std::shared_ptr<SessionTail> tail;  // a listener's: a client gone silent makes way for a newcomer
    // The threads each lane may start to seal its sends beside it, and the rate that wakes them;
    // none: as many as the processors leave room for (crew_helpers_for), above about 8 Gbit/s.
    std::optional<CrewPlan> crew;
    // Whether a lane fast enough for its crew makes its sends on a thread of its own; none: where
    // the processors leave room for it (send_thread_for).
    std::optional<bool> send_thread;
};

// The sink for one offer; the whole offer, as its placement (a set's `into`) is the receiver's too.
using SinkFactory = std::function<Result<std::unique_ptr<Sink>>(const msg::Offer& offer)>;

struct RecvParams {
    SinkFactory make_sink;
    // Speed-test data (an offer marked synthetic) goes to the discard sink, not to make_sink.
    bool discard_synthetic = false;
    std::uint64_t base_window = 268'435'456;
    std::shared_ptr<TransferProgress> progress;
    std::shared_ptr<OtherRouteRanges> other_route;
    bool verify = true;
    bool fsync = false;
    std::shared_ptr<TransferObserver> observer;  // told how the transfer goes; none: nobody watches
    std::shared_ptr<SessionTail> tail;           // a listener's: its linger makes way for a newcomer
    FarEndCheck far_end;                         // none: only the lanes tell
    // The same for opening each lane's batches.
    std::optional<CrewPlan> crew;
};

// What the comparison of the source's hash with the receiver's found.
enum class HashVerdict : std::uint8_t { NotCompared, Match, Differ };

// As the report's `verified`: none when the hashes were not compared.
inline std::optional<bool> hash_verified(HashVerdict v) {
    if (v == HashVerdict::NotCompared) return std::nullopt;
    return v == HashVerdict::Match;
}


// The offer that announces a source to the receiver, the blocks given in `block` bytes.
// Bytes the receiver kept in `ranges` are skipped only when its accept stated their digest and the
// source's own bytes give the same one; anything else leaves them unproven.
bool kept_bytes_proven(Source& source, const HeldList& ranges, const std::optional<std::string>& stated);
// The failure of a try whose receiver kept bytes not proven to be the source's: the receiver drops
// them when it hears of it, so the next try sends them again.
Error kept_part_unproven();
// Whether `e` holds that failure.
bool kept_part_was_unproven(const Error& e);

msg::Offer source_offer(const Source& source, std::optional<std::uint64_t> size, std::uint64_t block, bool resume);
// Changes every offer source_offer makes from then on: the seam a test's peer that lies about its
// offers goes through. The program sets none; set it before any transfer starts.
using OfferEditor = void (*)(msg::Offer&);
void set_offer_editor(OfferEditor edit);

// The queue the dialogue answers into (the lead lane's control channel).
using QueueMsg = std::function<void(const Msg&)>;

// Replaces an unspecified local address by the loopback address of its family.
SockAddr wake_address(const SockAddr& local);

}  // namespace ostrand
