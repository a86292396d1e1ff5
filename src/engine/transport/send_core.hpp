#pragma once
// The sending lead lane's part of a transfer as a core, beside `ReceiveCore`: acceptance, `until`,
// `checking`, the time limit's `eof`, the source's `hash`, and the answer to the receiver's `done`
// with a `close`. Pure state driven by the caller's clock: the lane loop in send_side.cpp feeds it
// the lead lane's messages and flushes what it queues.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/transport/transfer.hpp"
#include "platform/error.hpp"
#include "platform/time_units.hpp"
#include "proto/msg.hpp"

namespace ostrand {

// Named by the dialogue's declarations alone: the includers of this header need not parse the
// sender.
struct SendShared;
class LaneSender;

struct SendCore {
    bool time_limited = false;
    Duration time_limit{};
    std::optional<std::uint64_t> checking;
    std::optional<MonoTime> awaiting_close;  // until then the lane waits for the close's answer
    std::optional<MonoTime> close_queued;
    HeldList resumed;
    std::optional<std::string> peer_hash;
    std::uint64_t rcvbuf_drops = 0;
    double cpu_s = 0;
    std::uint64_t stalls = 0;
    double stall_ms = 0;
    bool confirmed = false;
    HashVerdict verdict = HashVerdict::NotCompared;
    bool hash_fetched = false;
    std::optional<std::string> source_hash;
    Source* source = nullptr;
    std::uint64_t limit_at_accept = 0;
    std::uint64_t acked_at_accept = 0;
    std::uint64_t until_limit = UINT64_MAX;
    std::shared_ptr<TransferProgress> progress;
    bool eof_sent = false;
    bool finished = false;

    // Status and log.
    std::shared_ptr<TransferObserver> observer;
    LogWriter log;
    MonoTime next_log{};
    MonoTime peak_since{};
    std::uint64_t peak_bytes = 0;
    double peak_rate_mbps = 0;
};

// One received message on the lead lane; `accepted_at` is called at the acceptance with now.
// Returns the error that ends the loop, if any.
std::optional<Error> send_dialogue_msg(SendCore& c, SendShared& sh, const Msg& m, MonoTime now, Duration srtt,
                                       LaneSender& lane0, const QueueMsg& queue);
// Per-pass duties: the time limit and the source's hash.
Result<void> send_dialogue_pass(SendCore& c, SendShared& sh, MonoTime now, const LaneSender& lane0,
                                const QueueMsg& queue);
// After each control flush: whether the lead lane may end with success.
bool send_dialogue_finished(SendCore& c, MonoTime now, bool control_idle);
// The lead lane must not sleep while the source's hash is due.
bool hash_due(const SendCore& c, const SendShared& sh);

}  // namespace ostrand
