#include "engine/stream/stream_receive.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/transport/discard_sink.hpp"
#include "platform/poll.hpp"
#include "platform/retry_class.hpp"
#include "platform/time_units.hpp"
#include "platform/trace.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

constexpr std::size_t kMaxAcceptRuns = 40;
// Events queued per stream: a reader runs at most this far ahead of the sink.
constexpr std::size_t kEventsPerStream = 4;
// While data arrives, the loop wakes only for events; this bound just rechecks the phase.
constexpr std::chrono::milliseconds kEventWait{500};
// Once the data is in, the sink's check is polled this often, so `Done` leaves soon after it ends.
constexpr std::chrono::milliseconds kCheckPoll{5};
// How long a stream's failure waits for the sender's word on why (sender_word_or).
constexpr std::chrono::milliseconds kSenderWordWait{500};
// While the sink checks the file the sender hears how far it got this often, which its silence
// limit counts as progress.
constexpr Duration kCheckingEvery = 5 * kSec;

// The sender's own words, safe for the terminal they end up on.
Error sender_error(std::string_view text, const std::optional<msg::Why>& why = std::nullopt) {
    return far_error(fmt::format("sender: {}", text), why);
}

// Where a copy stands; it only moves forward.
enum class CopyPhase : std::uint8_t {
    Receiving,      // data frames arrive until every stream ended and `Eof` came
    Checking,       // the counts matched; the sink finishes and checks the file until `Done` can go
    AwaitingClose,  // `Done` went out; the sender's `Close` commits the file or abandons it
};

std::string_view phase_name(CopyPhase p) {
    constexpr std::string_view names[] = {"receiving", "checking", "awaiting close"};  // in the phases' order
    return names[static_cast<std::size_t>(p)];
}

// One copy over a session's streams: the offer on stream 0 opens the sink and is answered with
// the chunks already held, reader threads turn every stream's frames into events, and a loop
// takes them until the sender's `Close`.
class CopyReceive {
public:
    CopyReceive(StreamSet& set, std::unique_ptr<Sink>& sink, StreamSinkFactory& make_sink,
                const StreamReceiveOptions& opt, std::vector<std::thread>& readers)
        : set_(set), n_(set.readers.size()), sink_(sink), make_sink_(make_sink), opt_(opt), readers_(readers) {}

    // Bytes were kept and the sender has not gone on past the accept: it checks them first.
    bool kept_unproven() const {
        return resumed_ > 0 && phase_ == CopyPhase::Receiving && received_ == 0 && !eof_bytes_;
    }

    Result<StreamReceiveOutcome> run() {
        OST_TRY(take_offer());
        OST_TRY(start_readers());
        heard_ = MonoClock::now();
        for (;;) {
            if (phase_ == CopyPhase::Receiving) OST_TRY(end_check());
            if (phase_ == CopyPhase::Checking) OST_TRY(check_step());
            std::optional<StreamEvent> ev;
            auto status = events_.recv_for(ev, phase_ == CopyPhase::Receiving ? kEventWait : kCheckPoll);
            if (status == chan::Status::timeout) {
                OST_TRY(silence_check());
                continue;
            }
            if (status == chan::Status::closed || !ev) return fail("all streams closed before the transfer ended", Retry::Again);
            heard_ = MonoClock::now();
            if (auto closed = OST_TRY(on_event(*ev))) return std::move(*closed);
        }
    }

    // The readers hand their events on, and then end, once the loop is gone.
    void drop_events() { events_.reset(); }

private:
    // The sender's silence is counted from the moment this side waits on it again.
    void enter(CopyPhase next) {
        trace("stream receive: {} => {}", phase_name(phase_), phase_name(next));
        phase_ = next;
        heard_ = MonoClock::now();
    }
    // A stream's failure may come just ahead of the sender's word on stream 0 of why it ended
    // them (kept bytes that are not its source's, a read that failed): that word, when it comes
    // within kSenderWordWait, is the try's failure, else `failed`.
    Error sender_word_or(Error failed);
    // Reads the offer, opens the sink (or refuses the offer) and accepts with what is held.
    Result<void> take_offer();
    Result<void> start_readers();
    // Receiving → Checking once every stream ended and `Eof` came, and the counts agree.
    Result<void> end_check();
    // Checking → AwaitingClose once the sink's check gave its result and `Done` went out.
    Result<void> check_step();
    // The outcome once the sender's `Close` was honoured.
    Result<std::optional<StreamReceiveOutcome>> on_event(StreamEvent& ev);
    Result<void> on_data(std::uint64_t offset, std::span<const std::uint8_t> data);
    // A sender that sent nothing since `heard_` while this side waits on it fails the copy; the
    // check is this side's own wait.
    Result<void> silence_check() const;
    Result<std::optional<StreamReceiveOutcome>> on_control(const Msg& m);

    StreamSet& set_;
    const std::size_t n_;
    std::unique_ptr<Sink>& sink_;
    StreamSinkFactory& make_sink_;
    const StreamReceiveOptions& opt_;
    std::vector<std::thread>& readers_;
    StreamWriter* w0_ = nullptr;
    msg::Offer offer_;
    TransferObserver* watch_ = nullptr;  // told how the copy goes; none: nobody watches
    chan::Receiver<StreamEvent> events_;

    CopyPhase phase_ = CopyPhase::Receiving;
    std::uint64_t resumed_ = 0, received_ = 0, ended_ = 0, end_sum_ = 0;
    MonoTime start_, pace_, checking_told_;
    MonoTime heard_;  // the sender's last event, or the last phase's start
    std::optional<std::uint64_t> eof_bytes_;
};

Result<void> CopyReceive::take_offer() {
    Msg first = opt_.first ? *opt_.first : OST_TRY(read_control_message(*set_.readers[0]));
    if (auto* e = std::get_if<msg::Error>(&first)) return fail(sender_error(e->msg, e->why));
    auto* offer = std::get_if<msg::Offer>(&first);
    if (!offer) return fail("unexpected first message " + msg_debug_text(first));
    offer_ = std::move(*offer);
    w0_ = &*set_.writers[0];

    start_stream_silence(set_, opt_.silence);

    auto opened = offer_.synthetic && opt_.discard_synthetic
                      ? Result<std::unique_ptr<Sink>>(std::make_unique<DiscardSink>())
                      : make_sink_(offer_);
    if (!opened) {
        OST_TRY(send_stream_control(*w0_, reject_msg(opened.error())));
        return fail(std::move(opened).error());
    }
    sink_ = std::move(*opened);

    std::vector<msg::BlockRun> have;
    std::optional<std::string> kept;
    if (offer_.size) std::tie(have, resumed_) = accept_chunks(sink_->held_ranges(), *offer_.size);
    if (!have.empty()) {
        HeldList ranges;
        for (auto [first, last] : have)
            ranges.emplace_back(first * kStreamChunk, std::min(*offer_.size, (last + 1) * kStreamChunk));
        // Only bytes read back for their digest are offered as kept.
        auto read_back = sink_->kept_bytes(ranges, kStreamChunk, MonoClock::now() + kKeptRead);
        std::tie(have, resumed_) = read_back ? accept_chunks(read_back->ranges, *offer_.size)
                                             : std::pair<std::vector<msg::BlockRun>, std::uint64_t>{};
        if (!have.empty()) kept = std::move(read_back->digest);
    }
    if (opt_.progress) {
        opt_.progress->base_bytes.store(resumed_);
        opt_.progress->held_at_end.store(resumed_);
    }
    OST_TRY(send_stream_control(*w0_, msg::Accept{0, 0, std::move(have), std::move(kept)}));

    start_ = MonoClock::now();
    watch_ = opt_.observer.get();
    if (watch_) watch_->started(sink_->name(), offer_.size, start_);
    return {};
}

// The reader threads go into `readers_`; the caller joins them once it has closed the streams,
// which ends the reads they wait in.
Result<void> CopyReceive::start_readers() {
    auto [events_tx, events] = chan::make<StreamEvent>(kEventsPerStream * n_);
    events_ = std::move(events);
    for (std::size_t i = 0; i < n_; ++i) {
        // The loop clocks the sender's silence: a stream may rightly say nothing while this side
        // checks the file, and the stop ends every read.
        set_.readers[i]->bound.silence = std::chrono::milliseconds::max();
        auto t = spawn_named("ostrand-rx", [r = std::move(*set_.readers[i]), tx = events_tx, i]() mutable {
            control_reader_thread(std::move(r), static_cast<std::uint16_t>(i), std::move(tx));
        });
        set_.readers[i].reset();
        if (!t) return fail(std::move(t).error());
        readers_.push_back(std::move(*t));
    }
    return {};
}

Result<void> CopyReceive::end_check() {
    if (!eof_bytes_ || ended_ != n_) return {};
    if (offer_.size && *eof_bytes_ == received_ && received_ == end_sum_ && resumed_ + end_sum_ != *offer_.size)
        return fail(Error::final_refusal(fmt::format("the sender's data is {} bytes, not the {} bytes it offered",
                                           resumed_ + end_sum_, *offer_.size))
                        .retry(Retry::LocalFinal));
    if (*eof_bytes_ != received_ || received_ != end_sum_ || (offer_.size && resumed_ + end_sum_ != *offer_.size))
        return failf("expected {} bytes, got {}", *eof_bytes_, received_);
    OST_TRY(sink_->finish(opt_.verify, opt_.fsync));
    enter(CopyPhase::Checking);
    return {};
}

Result<void> CopyReceive::silence_check() const {
    if (phase_ == CopyPhase::Checking) return {};
    const std::chrono::nanoseconds quiet(to_ns(MonoClock::now() - heard_));
    if (quiet >= opt_.silence) return fail(stream_silence_error(opt_.silence));
    return {};
}

Result<void> CopyReceive::check_step() {
    std::string shown = "(checking the file)";
    auto hashed = sink_->hashed_bytes();
    if (offer_.size && *offer_.size > 0 && hashed)
        shown = fmt::format("(checking the file {}%)", std::min(*hashed, *offer_.size) * 100 / *offer_.size);
    const MonoTime now = MonoClock::now();
    if (watch_) watch_->sampled({.bytes = sink_->progress(), .phase = shown}, now);
    if (checking_told_ == MonoTime{}) checking_told_ = now;
    if (now - checking_told_ >= kCheckingEvery) {
        OST_TRY(send_stream_control(*w0_, msg::Checking{hashed.value_or(0)}));
        checking_told_ = now;
    }
    FinishOutcome out = sink_->poll_finish();
    if (out.kind == FinishOutcome::Kind::failed) return fail(std::move(*out.error));
    if (!out.ready()) return {};
    msg::Done done;
    done.bytes = resumed_ + received_;
    if (out.kind == FinishOutcome::Kind::digest) done.blake3 = std::move(out.digest);
    OST_TRY(send_stream_control(*w0_, done));
    enter(CopyPhase::AwaitingClose);
    return {};
}

Error CopyReceive::sender_word_or(Error failed) {
    const MonoTime until = MonoClock::now() + kSenderWordWait;
    for (MonoTime now = MonoClock::now(); now < until; now = MonoClock::now()) {
        std::optional<StreamEvent> ev;
        if (events_.recv_for(ev, std::chrono::duration_cast<std::chrono::milliseconds>(until - now)) !=
                chan::Status::item ||
            !ev)
            break;
        if (ev->kind != StreamEvent::Kind::control || !ev->msg) continue;
        if (auto* err = std::get_if<msg::Error>(&*ev->msg)) return sender_error(err->msg, err->why);
    }
    return failed;
}

Result<std::optional<StreamReceiveOutcome>> CopyReceive::on_event(StreamEvent& ev) {
    switch (ev.kind) {
        case StreamEvent::Kind::data:
            OST_TRY(on_data(ev.value, ev.payload));
            break;
        case StreamEvent::Kind::end:
            ++ended_;
            end_sum_ += ev.value;
            break;
        case StreamEvent::Kind::failed:
            return fail(sender_word_or(std::move(ev.error)));
        case StreamEvent::Kind::control:
            return on_control(*ev.msg);
    }
    return std::nullopt;
}

Result<void> CopyReceive::on_data(std::uint64_t offset, std::span<const std::uint8_t> data) {
    const std::uint64_t len = data.size();
    if (offer_.size && (offset > *offer_.size || len > *offer_.size - offset))
        return fail(Error::final_refusal("data past the end of the file").retry(Retry::LocalFinal));
    OST_TRY(sink_->write(offset, data));
    received_ += len;
    if (opt_.progress) opt_.progress->held_at_end.store(resumed_ + received_);
    const MonoTime now = MonoClock::now();
    sink_->checkpoint(now);
    if (watch_) watch_->sampled({.bytes = sink_->progress()}, now);
    double rate = opt_.rate ? static_cast<double>(opt_.rate->load()) : 0.0;
    if (auto wait = next_send_time(pace_, len, rate); wait > Duration{}) std::this_thread::sleep_for(wait);
    return {};
}

Result<std::optional<StreamReceiveOutcome>> CopyReceive::on_control(const Msg& m) {
    if (auto* e = std::get_if<msg::Eof>(&m)) {
        eof_bytes_ = e->bytes;
    } else if (auto* c = std::get_if<msg::Close>(&m)) {
        if (phase_ != CopyPhase::AwaitingClose)
            return fail("sender closed early: " + clean_peer_text(c->reason.value_or("")));
        if (!c->ok) {
            // The part goes with the sink, so a new try sends the file whole.
            sink_->stop_checkpoints();
            return fail(sender_error(c->reason.value_or("copy failed")).retry(Retry::Again));
        }
        OST_TRY(sink_->commit(offer_.mode));
        OST_TRY(send_stream_control(*w0_, msg::Close{true, std::nullopt, c->verified}));
        if (watch_) watch_->finished(resumed_ + received_, MonoClock::now());
        return StreamReceiveOutcome{n_, resumed_ + received_, resumed_, to_seconds(MonoClock::now() - start_),
                                    c->verified};
    } else if (auto* err = std::get_if<msg::Error>(&m)) {
        return fail(sender_error(err->msg, err->why));
    }
    return std::nullopt;
}

}  // namespace

std::pair<std::vector<msg::BlockRun>, std::uint64_t> accept_chunks(HeldList held, std::uint64_t size) {
    if (held.size() > kMaxAcceptRuns) {
        std::stable_sort(held.begin(), held.end(),
                         [](const auto& a, const auto& b) { return a.second - a.first > b.second - b.first; });
        held.resize(kMaxAcceptRuns);
        std::sort(held.begin(), held.end());
    }
    std::vector<msg::BlockRun> runs;
    std::uint64_t resumed = 0;
    for (auto [first, last] : blocks_within_ranges(held, kStreamChunk, size)) {
        runs.emplace_back(first, last);
        std::uint64_t a = first * kStreamChunk, b = std::min(size, (last + 1) * kStreamChunk);
        if (b > a) resumed += b - a;
    }
    return {std::move(runs), resumed};
}

Result<StreamReceiveOutcome> stream_receive_file(std::vector<SealedStream> streams, StreamSinkFactory make_sink,
                                                 const StreamReceiveOptions& options) {
    StreamSet set = split_stream_sockets(std::move(streams));
    if (set.readers.empty()) return fail("no streams to receive on");
    std::unique_ptr<Sink> sink;
    std::vector<std::thread> readers;
    CopyReceive copy(set, sink, make_sink, options, readers);
    auto result = copy.run();
    // A refusal that no new try can change leaves nothing the sink made.
    // Only what no route can mend: the other route of a ticket copy resumes from the part.
    if (!result && sink && retry_class(result.error()) == Retry::LocalFinal) sink->give_up();
    // A try that ends before the sender checked the kept bytes leaves them to no next try.
    if (!result && sink && copy.kept_unproven()) sink->stop_checkpoints();
    sink.reset();
    if (!result && !result.error().message().starts_with("sender: ") && set.writers[0]) {
        (void)send_stream_control(*set.writers[0], error_msg(result.error()));
        result = std::unexpected(std::move(result).error().told());
    }
    close_streams(set);
    copy.drop_events();
    for (auto& t : readers) t.join();
    return result;
}

}  // namespace ostrand
