#include "engine/transport/receive_core.hpp"

#include <algorithm>
#include <type_traits>

#include "engine/transport/discard_sink.hpp"
#include "engine/transport/own_pause.hpp"
#include "engine/transport/ranges.hpp"
#include "platform/retry_class.hpp"
#include "platform/time_units.hpp"
#include "platform/trace.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

// The sender's `hash` follows its last block closely; after our own check this long without it,
// `done` goes out uncompared and the sender's `close` decides.
constexpr Duration kHashGrace = 60 * kMs;
// How often the sink's background check is polled while it runs.
constexpr Duration kFinishPoll = 5 * kMs;
// After `done` without a commit: this long with nothing left to send means the sender has nothing
// more to say, and the file is kept unless the check found it differs.
constexpr Duration kConfirmIdle = 5 * kSec;
// After `done` with a commit: the longest wait for its acknowledgement.
constexpr Duration kCommittedLinger = 2 * kSec;
// After `done` when the sender's `close` had come before it.
constexpr Duration kEarlyCloseLinger = kSec;
// After `close`: four times the time the sender took to answer `done`, kept within these bounds,
// so its acknowledgement (and a repeat of a lost one) can still be answered.
constexpr Duration kCloseLingerMin = kSec, kCloseLingerMax = 3 * kSec;
// How often a settled receive looks whether another client asks for the port.
constexpr Duration kTailPoll = 20 * kMs;
// How often a receive whose client is silent looks whether another client asks for the port.
constexpr Duration kMakeWayPoll = 100 * kMs;
// At most one `checking` per this interval.
constexpr Duration kCheckingInterval = kSec;
// The accept lists at most this many held runs, so it fits one control packet.
constexpr std::size_t kMaxHeldRuns = 40;

// A file whose hash differs is never kept, and its part goes with it: a new try sends it whole.
Error mismatch_error() { return Error::unproven("the file check failed: its BLAKE3 hash differs from the sender's"); }

// The largest file size whose blocks can be counted: ceil(size / B) must neither wrap nor reach
// the largest count, which stands for "not known yet".
std::uint64_t largest_size(std::uint64_t block) { return block <= 1 ? UINT64_MAX - 1 : UINT64_MAX - (block - 1); }

// ceil(size / block), or none when the size is past largest_size.
std::optional<std::uint64_t> block_count(std::uint64_t size, std::uint64_t block) {
    if (block == 0 || size > largest_size(block)) return std::nullopt;
    return size / block + (size % block != 0 ? 1 : 0);
}

}  // namespace

ReceiveCore::ReceiveCore(RecvShared& shared, ReceiveConfig config, MonoTime now)
    : lane(shared, now), shared_(shared), cfg_(std::move(config)), start_(now),
      last_packet_(cfg_.last_heard.value_or(now)) {
    write_ = [this](std::uint64_t off, std::span<const std::uint8_t> d) -> Result<void> {
        if (!sink_) return fail("no sink");
        return sink_->write(off, d);
    };
}

ReceiveCore::~ReceiveCore() {
    if (cfg_.other_route) cfg_.other_route->close();
}

void ReceiveCore::failed(const Error& e) {
    // Settled: what is left is telling the client, and a newcomer waits for the port meanwhile.
    if (cfg_.tail) cfg_.tail->lingering.store(true, std::memory_order_release);
    // Only what no route can mend: the other route of a ticket copy resumes from the part.
    if (sink_ && retry_class(e) == Retry::LocalFinal) sink_->give_up();
    // The sender goes on past the accept only once it has checked what was kept: a try that ends
    // before leaves the kept bytes unproven, and the next one must not find them.
    if (sink_ && kept_unproven()) sink_->stop_checkpoints();
}

bool ReceiveCore::kept_unproven() const {
    return resumed_bytes_ > 0 && phase_ == ReceivePhase::Receiving && !expected_ && !eof_seen_ &&
           shared_.bytes_held.load() <= resumed_bytes_;
}

std::uint64_t ReceiveCore::progress() const { return sink_ ? sink_->progress() : 0; }

LaneReceiver::Packet ReceiveCore::on_packet(const PacketHeader& h, std::span<const std::uint8_t> payload,
                                            std::size_t datagram_len, MonoTime now, std::uint32_t now_us,
                                            std::uint64_t progress) {
    auto kind = lane.on_packet(h, payload, datagram_len, now, now_us, phase_ == ReceivePhase::Receiving, progress,
                               write_);
    if (kind != LaneReceiver::Packet::Duplicate) {
        last_packet_ = now;
        if (cfg_.tail) cfg_.tail->client_heard(now);
    }
    return kind;
}

ReceiveActions ReceiveCore::take_actions() { return std::exchange(out_, ReceiveActions{}); }

void ReceiveCore::refuse(std::string reason, Error error) {
    out_.messages.push_back(Msg{msg::Reject{std::move(reason), why_of(error)}});
    lane.pending_error = std::move(error);
}

void ReceiveCore::on_message(const Msg& m, MonoTime now) {
    if (auto e = peer_error_text(m)) {
        lane.pending_error = std::move(*e);
        return;
    }
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, msg::Offer>) on_offer(v, now);
            if constexpr (std::is_same_v<T, msg::Eof>) on_eof(v);
            if constexpr (std::is_same_v<T, msg::Hash>) on_hash(v);
            if constexpr (std::is_same_v<T, msg::Close>) on_close(v, now);
        },
        m);
}

void ReceiveCore::on_offer(const msg::Offer& o, MonoTime now) {
    if (phase_ != ReceivePhase::AwaitingOffer) return;  // a repeat
    const std::uint64_t B = shared_.block_size;
    if (o.block != B) return refuse(fmt::format("block size {} does not match {}", o.block, B),
                                    Error::msg("block size mismatch"));
    // An offer for a file is refused in the words every road uses, before a sink is made; only
    // data that is thrown away may be counted past what a file holds.
    const bool discard = o.synthetic && cfg_.discard_synthetic;
    if (auto sized = discard ? Result<void>{} : check_offer_size(o.name, o.size); !sized) {
        std::string reason = sized.error().chain_text();
        return refuse(std::move(reason), std::move(sized.error()));
    }
    std::optional<std::uint64_t> blocks;
    if (o.size) {
        blocks = block_count(*o.size, B);
        if (!blocks) {
            std::string text =
                fmt::format("the offered size {} is too large (at most {} bytes)", *o.size, largest_size(B));
            return refuse(text, Error::msg(text));
        }
    }
    auto sink = discard ? Result<std::unique_ptr<Sink>>(std::make_unique<DiscardSink>()) : cfg_.make_sink(o);
    if (!sink) {
        std::string reason = sink.error().chain_text();
        return refuse(std::move(reason), std::move(sink.error()));
    }
    sink_ = std::move(*sink);
    sink_name_ = sink_->name();
    offer_name_ = o.name;
    offered_size_ = o.size;
    mode_ = o.mode;
    std::vector<msg::BlockRun> runs;
    std::optional<std::string> kept;
    if (o.size) {
        const std::uint64_t size = *o.size;
        shared_.total_bytes = size;
        shared_.total_blocks = *blocks;
        HeldList held = sink_->held_ranges();
        if (held.size() > kMaxHeldRuns) {
            std::stable_sort(held.begin(), held.end(),
                             [](auto& a, auto& b) { return a.second - a.first > b.second - b.first; });
            held.resize(kMaxHeldRuns);
            std::sort(held.begin(), held.end());
        }
        runs = blocks_within_ranges(held, B, size);
        HeldList kept_ranges;
        for (auto [a, b] : runs) kept_ranges.push_back({std::min(a * B, size), std::min((b + 1) * B, size)});
        // Only bytes read back for their digest are offered as kept.
        std::optional<KeptBytes> read_back;
        if (!runs.empty()) read_back = sink_->kept_bytes(kept_ranges, B, MonoClock::now() + kKeptRead);
        runs = read_back ? blocks_within_ranges(read_back->ranges, B, size) : std::vector<msg::BlockRun>{};
        if (!runs.empty()) kept = std::move(read_back->digest);
        std::uint64_t held_blocks = 0, bytes = 0;
        for (auto [a, b] : runs) {
            for (std::uint64_t k = a; k <= b; ++k) shared_.held.set(k);
            held_blocks += b - a + 1;
            bytes += std::min((b + 1) * B, size) - std::min(a * B, size);
        }
        shared_.blocks_held = held_blocks;
        shared_.bytes_held = bytes;
        resumed_bytes_ = bytes;
        if (cfg_.progress) cfg_.progress->base_bytes = bytes;
    }
    for (std::size_t i = 0; i < cfg_.further_lanes; ++i)
        out_.writers.push_back({sink_->writer(), sink_->progress_counter()});
    enter(ReceivePhase::Receiving);
    accept_time_ = now;
    auto w = receive_window(shared_.base_window, sink_->progress());
    lane.acks.set_last_limit(w.limit);
    shared_.accepted = true;
    out_.messages.push_back(
        Msg{msg::Accept{.file_id = 0, .max_data = w.limit, .have = std::move(runs), .kept = std::move(kept)}});
    if (cfg_.other_route) {
        until_mode_ = !o.tree && o.size && cfg_.peer_until;
        cfg_.other_route->mode = until_mode_ ? ShareMode::Until : ShareMode::Untold;
        // Opened only now that the held blocks are marked: the other route never claims them.
        if (!o.tree && o.size) cfg_.other_route->open(shared_, *sink_);
        else cfg_.other_route->enter(ShareState::Closed);
    }
}

void ReceiveCore::on_eof(const msg::Eof& e) {
    eof_seen_ = true;
    auto blocks = block_count(e.bytes, shared_.block_size);
    if (blocks && *blocks == e.blocks) {
        shared_.total_bytes = e.bytes;
        shared_.total_blocks = e.blocks;
    } else {
        lane.pending_error =
            Error::msg(fmt::format("bad end-of-data message ({} blocks, {} bytes)", e.blocks, e.bytes));
    }
}

void ReceiveCore::on_hash(const msg::Hash& h) {
    // The blocks counted from the offer would never all come, or never all be asked for: the
    // sender's own count settles it at once.
    if (offered_size_ && h.bytes != *offered_size_ && !committed_) {
        std::string text = fmt::format("the sender's data is {} bytes, not the {} bytes it offered", h.bytes,
                                       *offered_size_);
        return refuse(text, Error::final_refusal(text).retry(Retry::LocalFinal));
    }
    expected_ = Expected{h.bytes, h.blake3};
    // A hash that comes after `done` is still compared: a file that differs must not be kept
    // when the sender then falls silent.
    if (phase_ == ReceivePhase::AwaitingClose || phase_ == ReceivePhase::Closing) compare_hashes();
}

void ReceiveCore::compare_hashes() {
    if (committed_ || !finish_ || !finish_->blake3 || !expected_) return;
    hashes_match_ = expected_->bytes == shared_.bytes_held.load() && *finish_->blake3 == expected_->blake3;
}

Result<void> ReceiveCore::commit() {
    if (!sink_) return {};
    OST_TRY(sink_->commit(mode_));
    committed_ = true;
    return {};
}

void ReceiveCore::on_close(const msg::Close& c, MonoTime now) {
    verdict_ = Verdict{c.ok, c.verified, c.reason};
    if (phase_ == ReceivePhase::AwaitingOffer || phase_ == ReceivePhase::Receiving ||
        phase_ == ReceivePhase::Finishing) {
        // Before our own check is done a close commits nothing: the file may be partial or
        // unchecked. It is honoured once the check's result is in.
        early_close_ = true;
        return;
    }
    if (sink_) {
        if (!c.ok || mismatch()) {
            sink_->stop_checkpoints();
        } else if (auto r = commit(); !r) {
            out_.refuse_close = true;
            lane.pending_error = std::move(r.error());
            return;
        }
    }
    if (phase_ != ReceivePhase::Committed) {
        const Duration took = now - std::min(now, done_time_);
        enter(ReceivePhase::Closing);
        deadline_ = now + std::clamp<Duration>(4 * took, kCloseLingerMin, kCloseLingerMax);
    }
}

// The other route's writes are held blocks already (it claims them as the lanes do); once they
// reach the end of the file, the sender is told where the tail it need not send begins.
Result<void> ReceiveCore::parallel_fill() {
    OtherRouteRanges& route = *cfg_.other_route;
    if (auto e = route.failure()) return std::unexpected(std::move(*e));
    for (auto [s, e] : route.take_fresh()) merge_range(other_merged_, s, e);
    if (sink_) route.held_prefix = sink_->held_prefix();
    const std::uint64_t B = shared_.block_size, total = shared_.total_bytes.load();
    const std::uint64_t tail = route.tail_offset.load();
    if (until_mode_ && !other_merged_.empty() && other_merged_.back().second >= total && tail != UINT64_MAX) {
        std::uint64_t u = (std::max(other_merged_.back().first, tail) + B - 1) / B;
        if ((!last_until_ || u < *last_until_) && u < shared_.total_blocks.load()) {
            out_.messages.push_back(Msg{msg::Until{.file_id = 0, .block = u}});
            last_until_ = u;
        }
    }
    return {};
}

Result<void> ReceiveCore::advance(MonoTime now) {
    if (phase_ == ReceivePhase::Receiving && cfg_.other_route && shared_.total_blocks.load() != UINT64_MAX &&
        shared_.total_bytes.load() != UINT64_MAX)
        OST_TRY(parallel_fill());
    if (phase_ == ReceivePhase::Receiving && shared_.all_held()) {
        trace("receiver: all {} blocks here", shared_.blocks_held.load());
        // Nothing more may land in the file once its check can begin.
        if (cfg_.other_route) cfg_.other_route->close();
        out_.join_lanes = true;
        return {};
    }
    if (phase_ == ReceivePhase::Finishing) return finishing_step(now);
    return {};
}

Result<void> ReceiveCore::lanes_joined(Result<void> joined, std::vector<RecvLaneStats> figures, MonoTime now) {
    add_lane_figures(std::move(figures));
    OST_TRY(std::move(joined));
    for (auto& s : joined_)
        if (s.error) return std::unexpected(*s.error);
    if (sink_) OST_TRY(sink_->finish(cfg_.verify, cfg_.fsync));
    enter(ReceivePhase::Finishing);
    if (cfg_.progress) cfg_.progress->finishing = true;
    return finishing_step(now);
}

Result<void> ReceiveCore::finishing_step(MonoTime now) {
    if (!finish_) {
        Finish f{std::nullopt, now};
        if (sink_) {
            FinishOutcome o = sink_->poll_finish();
            if (o.kind == FinishOutcome::Kind::not_ready) return {};
            if (o.kind == FinishOutcome::Kind::failed) return std::unexpected(std::move(*o.error));
            if (o.kind == FinishOutcome::Kind::digest) f.blake3 = o.digest;
        }
        finish_ = std::move(f);
    }
    if (!expected_ && now < finish_->at + kHashGrace && !early_close_) return {};
    return send_done(now);
}

Result<void> ReceiveCore::send_done(MonoTime now) {
    check_seconds_ = to_seconds(finish_->at - std::min(finish_->at, accept_time_));
    host_ = cfg_.host ? cfg_.host() : HostFigures{};
    const RecvLaneStats all = all_lanes(0);
    own_blake3_ = finish_->blake3;
    compare_hashes();
    if (hashes_match_ == true) {
        OST_TRY(commit());
        verdict_ = Verdict{.ok = true, .verified = true};
    }
    out_.messages.push_back(Msg{msg::Done{.bytes = shared_.bytes_held.load(),
                                          .blake3 = finish_->blake3,
                                          .committed = committed_,
                                          .rcvbuf_drops = host_.rcvbuf_drops,
                                          .cpu_s = host_.cpu_s,
                                          .stalls = all.stalls,
                                          .stall_ms = all.stall_ms}});
    done_time_ = cfg_.clock ? cfg_.clock() : now;
    if (committed_) {
        enter(ReceivePhase::Committed);
        deadline_ = done_time_ + kCommittedLinger;
        return {};
    }
    enter(ReceivePhase::AwaitingClose);
    if (early_close_) {
        if (verdict_->ok && !mismatch()) {
            OST_TRY(commit());
        } else if (sink_) {
            sink_->stop_checkpoints();
        }
        enter(ReceivePhase::Closing);
        deadline_ = done_time_ + kEarlyCloseLinger;
    }
    return {};
}

namespace {

std::string_view phase_name(ReceivePhase p) {
    constexpr std::string_view names[] = {"awaiting offer", "receiving", "finishing",
                                          "awaiting close", "committed", "closing"};  // in the phases' order
    return names[static_cast<std::size_t>(p)];
}

}  // namespace

void ReceiveCore::enter(ReceivePhase next) {
    trace("receive: {} => {}", phase_name(phase_), phase_name(next));
    phase_ = next;
    if (cfg_.tail && settled()) cfg_.tail->lingering.store(true, std::memory_order_release);
}

// The linger answers a close whose acknowledgement was lost: the outcome is kept either way, and the
// client asking now would otherwise hear "busy" from a listener that has nothing left to do.
bool ReceiveCore::newcomer_waits() const { return cfg_.tail && cfg_.tail->newcomer.load(std::memory_order_acquire); }

void ReceiveCore::leave_out_hold(Duration held, MonoTime now) { last_packet_ = heard_after_hold(last_packet_, held, now); }

bool ReceiveCore::silent(MonoTime now) const { return now > last_packet_ && now - last_packet_ > kSenderSilence; }

std::optional<std::uint64_t> ReceiveCore::check_shown() const {
    const std::uint64_t total = shared_.total_bytes.load();
    if (!sink_ || total == UINT64_MAX || total == 0) return std::nullopt;
    auto n = sink_->hashed_bytes();
    if (!n) return std::nullopt;
    return std::min(*n, total);
}

Result<ReceiveCore::Turn> ReceiveCore::settle(MonoTime now, bool control_idle) {
    if (cfg_.tail && !settled() && cfg_.tail->makes_way(last_packet_, now))
        return fail(fmt::format("the client sent nothing for {} s while another client asked for the listener",
                                kClientGoneSilence / kSec),
                    Retry::Again);
    switch (phase_) {
        case ReceivePhase::AwaitingClose: {
            if (!control_idle) idle_since_.reset();
            else if (!idle_since_) idle_since_ = now;
            const bool give_up = (idle_since_ && now - *idle_since_ > kConfirmIdle) || silent(now);
            if (!give_up) break;
            if (!sink_) return Turn::Finished;
            if (mismatch()) {
                sink_->stop_checkpoints();
                return fail(mismatch_error());
            }
            OST_TRY(commit());
            return Turn::Finished;
        }
        case ReceivePhase::Committed:
            if (control_idle || now >= deadline_ || newcomer_waits()) return Turn::Finished;
            break;
        case ReceivePhase::Closing:
            if (now >= deadline_ || newcomer_waits()) return Turn::Finished;
            break;
        case ReceivePhase::Receiving:
            if (sink_) sink_->checkpoint(now);
            break;
        case ReceivePhase::Finishing:
            if (auto shown = check_shown();
                shown && cfg_.peer_checkprog && (!last_checking_ || now - *last_checking_ >= kCheckingInterval)) {
                out_.messages.push_back(Msg{msg::Checking{*shown}});
                last_checking_ = now;
            }
            break;
        case ReceivePhase::AwaitingOffer: break;
    }
    if (silent(now)) return fail(fmt::format("no packets from the sender for {} s", kSenderSilence / kSec), Retry::Again);
    return Turn::Again;
}

MonoTime ReceiveCore::next_deadline(MonoTime now) const {
    MonoTime at = last_packet_ + kSenderSilence + kNs;
    switch (phase_) {
        case ReceivePhase::Finishing: at = std::min(at, now + kFinishPoll); break;
        case ReceivePhase::AwaitingClose:
            if (idle_since_) at = std::min(at, *idle_since_ + kConfirmIdle + kNs);
            break;
        case ReceivePhase::Committed:
        case ReceivePhase::Closing:
            at = std::min(at, deadline_);
            if (cfg_.tail) at = std::min(at, now + kTailPoll);
            break;
        default: break;
    }
    if (cfg_.tail && !settled() && now > last_packet_ && now - last_packet_ >= kNewcomerSilence)
        at = std::min(at, now + kMakeWayPoll);
    return at;
}

std::optional<ReceiveCore::Status> ReceiveCore::status() const {
    Status s;
    s.bytes = sink_ ? sink_->held_bytes() : 0;
    switch (phase_) {
        case ReceivePhase::AwaitingOffer: return std::nullopt;
        case ReceivePhase::Receiving: break;
        case ReceivePhase::Finishing:
            if (auto shown = check_shown())
                s.text = fmt::format("(checking the file {}%)", *shown * 100 / shared_.total_bytes.load());
            else
                s.text = "(checking the file)";
            break;
        case ReceivePhase::AwaitingClose: s.text = "(waiting for the sender to confirm)"; break;
        case ReceivePhase::Committed:
        case ReceivePhase::Closing: s.text = "(closing)"; break;
    }
    return s;
}

RecvLaneStats ReceiveCore::all_lanes(std::uint64_t lead_rejected) const {
    RecvLaneStats all;
    all.packets = lane.counters.packets;
    all.duplicate_packets = lane.counters.duplicate_packets;
    all.duplicate_blocks = lane.counters.duplicate_blocks;
    all.rejected = lead_rejected + lane.counters.rejected;
    all.acks_sent = lane.acks.acks_sent();
    all.stalls = stalls_;
    all.stall_ms = stall_ms_;
    for (const RecvLaneStats& s : joined_) all += s;
    return all;
}

void ReceiveCore::add_lane_figures(std::vector<RecvLaneStats> figures) {
    for (auto& f : figures) joined_.push_back(std::move(f));
}

void ReceiveCore::count_stall(double ms) {
    ++stalls_;
    stall_ms_ += ms;
}

Result<ReceiverReport> ReceiveCore::report(std::size_t lanes, std::uint64_t lead_rejected, MonoTime now) const {
    ReceiverReport rep;
    rep.name = offer_name_;
    rep.dest = sink_name_;
    rep.bytes = shared_.bytes_held.load();
    rep.resumed_bytes = resumed_bytes_;
    rep.seconds = check_seconds_ != 0 ? check_seconds_ : to_seconds(now - std::min(now, start_));
    rep.lanes = lanes;
    const RecvLaneStats all = all_lanes(lead_rejected);
    rep.packets = all.packets;
    rep.duplicate_packets = all.duplicate_packets;
    rep.duplicate_blocks = all.duplicate_blocks;
    rep.bad_packets = all.rejected;
    rep.acks_sent = all.acks_sent;
    rep.stalls = all.stalls;
    rep.stall_ms = all.stall_ms;
    rep.blake3 = own_blake3_;
    rep.sender_ok = verdict_ ? std::optional<bool>(verdict_->ok) : std::nullopt;
    rep.verified = verdict_ && verdict_->verified;
    rep.rcvbuf_drops = host_.rcvbuf_drops;
    rep.cpu_s = host_.cpu_s;
    if (rep.sender_ok == false) {
        // After a commit the file stays; say what the sender found without claiming it was removed.
        if (committed_)
            return failf("the sender reports that the copy is not correct: {}",
                         clean_peer_text(verdict_->reason.value_or("no reason given")));
        // The part went with the close: a new try sends the file whole.
        return fail(Error::unproven("the sender reports that the copy is not correct; the file was not kept"));
    }
    if (mismatch()) return fail(mismatch_error());
    return rep;
}

}  // namespace ostrand
