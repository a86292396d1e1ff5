#include "engine/listener/listen.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "engine/data/sink_choice.hpp"
#include "engine/data/source_choice.hpp"
#include "engine/listener/listener_access.hpp"
#include "engine/session/key_file.hpp"
#include "engine/session/lane_accept.hpp"
#include "engine/session/remote_spec.hpp"
#include "engine/session/transfer_setup.hpp"
#include "engine/stream/stream_handshake.hpp"
#include "engine/stream/stream_receive.hpp"
#include "engine/stream/stream_request.hpp"
#include "engine/stream/stream_send.hpp"
#include "engine/transport/busy_answer.hpp"
#include "engine/transport/close_wait.hpp"
#include "engine/transport/discard_sink.hpp"
#include "engine/transport/hello.hpp"
#include "engine/transport/hello_accept.hpp"
#include "engine/transport/port_reader.hpp"
#include "engine/transport/receive_side.hpp"
#include "engine/transport/send_side.hpp"
#include "engine/transport/session_reset.hpp"
#include "engine/transport/units.hpp"
#include "platform/build_version.hpp"
#include "platform/decimal.hpp"
#include "platform/dirfs.hpp"
#include "platform/notices.hpp"
#include "platform/state_dir.hpp"
#include "platform/tcp.hpp"
#include "platform/term.hpp"
#include "platform/time_units.hpp"
#include "proto/hello.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

constexpr std::uint64_t kRefusalQuietNs = to_ns(60 * kSec);
constexpr std::uint32_t kRefusalLinesPerSecond = 5;

// The line for a refusal worth the listener's log; none for the rest (replays, repeats, junk).
std::optional<std::string> refusal_line(AcceptRefusal kind, const SockAddr& from) {
    const std::string at = from.unmapped().to_string();
    switch (kind) {
    case AcceptRefusal::ClockOff:
        return fmt::format("refused a hello from {}: its clock is more than {} minutes off this computer's", at,
                           SeenNonces::kClockWindowS / 60);
    case AcceptRefusal::OtherKey: return fmt::format("refused a hello from {}: sealed under another key", at);
    case AcceptRefusal::Busy:
    case AcceptRefusal::LostRace: return fmt::format("told {} that the listener is busy with another copy", at);
    default: return std::nullopt;
    }
}

// A client that ends its copy failing with the names left out has them left out; any other, of an
// older release, would end well without them, so the folder is refused naming them.
NameClashes clashes_for(const std::vector<std::string>& client_features) {
    const auto& f = client_features;
    if (std::find(f.begin(), f.end(), kLeftOutFeature) == f.end()) return NameClashes::Refuse;
    return NameClashes::LeaveOutNamedInOffer;
}

}  // namespace

void RefusalLog::note(const AcceptNote& n, std::uint64_t now_ns) {
    // A client that lost the race hears busy as any other does: one kind in the log.
    const AcceptRefusal kind = n.kind == AcceptRefusal::LostRace ? AcceptRefusal::Busy : n.kind;
    auto line = refusal_line(kind, n.from);
    if (!line) return;
    std::lock_guard lk(mu_);
    while (!told_.empty() && now_ns - std::min(now_ns, std::get<2>(told_.front())) >= kRefusalQuietNs)
        told_.pop_front();
    const SockAddr from = n.from.unmapped();
    for (const auto& [k, at, when] : told_)
        if (k == kind && at == from) return;
    if (now_ns / to_ns(kSec) != second_) {
        second_ = now_ns / to_ns(kSec);
        in_second_ = 0;
    }
    if (in_second_ >= kRefusalLinesPerSecond) return;
    ++in_second_;
    told_.emplace_back(kind, from, now_ns);
    say_(*line);
}

std::uint64_t listener_lane_limit(std::uint64_t lanes) { return lanes == 0 ? 1 : std::min<std::uint64_t>(lanes, kMaxLanes); }

namespace {

constexpr double kDefaultCeiling = 3'125'000'000.0;
constexpr double kStartCeiling = 50'000'000.0;

double rate_of(std::uint64_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }

XferOpts listener_send_opts(std::uint64_t client_max, std::size_t lanes) {
    XferOpts o;
    o.policy = RatePolicy::Auto;
    o.max_rate = client_max > 0 ? static_cast<double>(client_max) : kDefaultCeiling;
    o.min_rate = 0;
    o.start_rate = std::min(o.max_rate, kStartCeiling);
    o.start_rate_given = true;
    o.mtu = 1500;
    // Segmented trains, as a client sends by default: one datagram per send held a download from
    // a listener to about half of an upload's rate on loopback.
    o.gso = 64;
    o.streams = 1;
    o.lanes = lanes;
    o.transport = TransportChoice::Udp;
    o.verify = true;
    o.resume = true;
    o.fsync = false;
    return o;
}

// What a session saves into: the listener's folder, opened afresh for each session (one removed
// or replaced meanwhile fails that session, never becomes a file of its name), and the place the
// client named below it. Paths in messages are the client's view, relative to the folder.
Result<ConfinedTarget> listener_target_folder(const std::filesystem::path& dir, std::filesystem::path below) {
    auto folder = open_dir(dir);
    if (!folder) return fail_os("the listener cannot open its folder", folder.error().os_errno());
    return ConfinedTarget{std::make_shared<const File>(std::move(*folder)), {}, std::move(below)};
}

// None: the listener drops what it receives. A folder that cannot be opened fails the offer.
using SessionTarget = Result<std::optional<ConfinedTarget>>;

Result<std::unique_ptr<Sink>> listener_sink(const SessionTarget& target, const msg::Offer& o) {
    if (!target) return fail(target.error());
    if (!*target) return std::unique_ptr<Sink>(std::make_unique<DiscardSink>());
    return open_confined_receive_sink(**target, o.name, o.size, o.mtime, o.resume, o.tree, o.index_len, true,
                                      o.into.value_or(false));
}

struct Listener {
    const ListenSettings& s;
    Key32 key;
    SockAddr addr;
    const Fd& udp;
    std::uint64_t limit = 1;
    chan::Receiver<std::vector<SealedStream>> sessions;
    std::optional<std::vector<SealedStream>> waiting;  // a stream session taken by the stop test
    bool failed = false;                               // the last session's transfer failed
    // Set while a session has the listener (a stream session's hand-off sets it): stream clients
    // are then told so.
    std::shared_ptr<std::atomic<bool>> busy;
    // The first hellos answered so far, whose repeats later (replays) go unanswered.
    std::shared_ptr<SeenNonces> seen;
    // The sessions this run granted: a datagram of any other, a last run's, draws a reset.
    std::shared_ptr<StaleSessions> stale;
    // The listener's lines come from this loop, the stream accept loop and the busy judge alike.
    std::shared_ptr<std::mutex> lines;
    std::shared_ptr<RefusalLog> refusals;

    // The outcome of a session, unless quiet.
    void outcome_line(const std::string& text) const {
        std::lock_guard lk(*lines);
        if (!s.quiet) s.notices(text + "\n");
    }
    // A failed session, shown even when quiet.
    void failure_line(const std::string& text) {
        failed = true;
        std::lock_guard lk(*lines);
        s.notices(text + "\n");
    }
    std::function<void(const AcceptNote&)> refused() const {
        return [log = refusals](const AcceptNote& n) { log->note(n, now_ns()); };
    }

    SessionTarget session_target(std::filesystem::path below) const {
        if (!s.dir || s.sink) return std::nullopt;
        return listener_target_folder(*s.dir, std::move(below));
    }

    // A stream session: its first frame asks for paths or a name, as a UDP client's first hello
    // does, and is answered as that hello would be; or it is the offer of an upload into the folder.
    void serve_streams(std::vector<SealedStream> streams) {
        const auto from = tcp_peer_address(streams.front().socket.get());
        const std::string peer = from ? from->unmapped().to_string() : std::string("a client");
        auto opening = read_stream_opening(streams.front().reader);
        if (!opening)
            return failure_line(
                fmt::format("from {} over TCP: failed: {}", peer, clean_peer_text(opening.error().chain_text())));
        auto* asked = std::get_if<StreamRequest>(&*opening);
        if (!asked) return receive_streams(std::move(streams), {}, std::get<Msg>(std::move(*opening)), peer);
        // A client gone silent once answered frees the listener within the streams' own time-out.
        for (const auto& st : streams)
            if (st.socket.valid()) (void)set_recv_timeout(st.socket.get(), kStreamIoTimeout);
        HelloBody body;
        body.want = asked->want;
        body.max = asked->max;
        body.to = asked->to;
        const HelloAnswer answer = listener_answer(s.sink, s.dir, body);
        // Told on stream 0, in the words and with the mark its UDP hello's answer would carry.
        auto refuse = [&](const Error& e) {
            (void)send_stream_control(streams.front().writer, error_msg(e));
            const char* way = asked->want.empty() ? "from" : "to";
            failure_line(fmt::format("{} {} over TCP: failed: {}", way, peer, clean_peer_text(e.chain_text())));
        };
        if (answer.error) return refuse(Error::msg(*answer.error).retry(Retry::Final));
        if (!asked->want.empty()) return send_streams(std::move(streams), *asked, peer, refuse);
        std::filesystem::path below;
        if (s.dir && asked->to && !s.sink) {
            auto t = resolve_listener_target(*s.dir, *asked->to);
            if (!t) return refuse(Error::msg(t.error()).retry(Retry::Final));
            below = std::move(*t);
        }
        if (auto granted = send_stream_grant(streams.front().writer, StreamGrant{.put = answer.put}); !granted)
            return failure_line(fmt::format("from {} over TCP: failed: {}", peer, granted.error().chain_text()));
        receive_streams(std::move(streams), std::move(below), std::nullopt, peer);
    }

    void receive_streams(std::vector<SealedStream> streams, std::filesystem::path below, std::optional<Msg> first,
                         const std::string& peer) {
        const std::size_t count = streams.size();
        const SessionTarget target = session_target(std::move(below));
        StreamReceiveOptions o;
        o.verify = true;
        o.discard_synthetic = true;
        o.first = std::move(first);
        auto r = stream_receive_file(
            std::move(streams),
            [target](const msg::Offer& of) { return listener_sink(target, of); },
            o);
        if (!r)
            return failure_line(
                fmt::format("from {} over TCP: failed: {}", peer, clean_peer_text(r.error().chain_text())));
        outcome_line(fmt::format("from {} over TCP x{}: {} in {:.2f} s = {}", peer, count, format_bytes(r->bytes),
                                 r->seconds, format_rate(rate_of(r->bytes, r->seconds))));
    }

    // The streams are taken by reference, not moved: `refuse` tells the client on these very ones.
    template <class Refuse>
    void send_streams(std::vector<SealedStream>&& streams, const StreamRequest& asked, const std::string& peer,
                      const Refuse& refuse) {
        const std::size_t count = streams.size();
        auto granted = list_listener_folder(*s.dir, asked.want);
        if (!granted) return refuse(Error::msg(granted.error()).retry(Retry::LocalFinal));
        // Read through the very entries checked to lie inside the folder, never by path again.
        auto source = open_granted_source(*s.dir, *granted, asked.want, true, s.notices, clashes_for(asked.feat));
        if (!source) return refuse(source.error());
        if (auto told = send_stream_grant(streams.front().writer, StreamGrant{.pull = true}); !told)
            return failure_line(fmt::format("to {} over TCP: failed: {}", peer, told.error().chain_text()));
        StreamSendSettings ss;
        ss.rate = static_cast<double>(asked.max);
        auto r = send_over_streams(std::move(streams), **source, ss);
        if (!r)
            return failure_line(fmt::format("to {} over TCP: failed: {}", peer, clean_peer_text(r.error().chain_text())));
        outcome_line(fmt::format("to {} over TCP x{}: {} in {:.2f} s = {}", peer, count, format_bytes(r->bytes),
                                 r->seconds, format_rate(rate_of(r->bytes, r->seconds))));
    }

    void send_to(std::vector<Conn> lanes, const HelloOutcome& hello, const std::string& peer,
                 std::shared_ptr<SessionTail> tail) {
        auto fail_line = [&](const std::string& text) {
            failure_line(fmt::format("to {}: failed: {}", peer, clean_peer_text(text)));
        };
        // Before the send starts the client hears nothing else: it is told on the lead lane, or
        // it would wait out its silence.
        auto refuse = [&](const Error& e) {
            // Settled: a client asking while this one is told waits for the port, never told "busy".
            tail->lingering.store(true, std::memory_order_release);
            send_error_and_wait(lanes.front(), e);
            fail_line(e.chain_text());
        };
        auto granted = list_listener_folder(*s.dir, hello.want);
        if (!granted) return refuse(Error::msg(granted.error()).retry(Retry::LocalFinal));
        // Read through the very entries checked to lie inside the folder, never by path again.
        auto source = open_granted_source(*s.dir, *granted, hello.want, true, s.notices,
                                          clashes_for(lanes.front().peer_features));
        if (!source) return refuse(source.error());
        const std::size_t n = lanes.size();
        auto params = open_log_file(listener_send_opts(hello.max, n), std::nullopt);
        if (!params) return refuse(params.error());
        params->tail = std::move(tail);
        auto [r, lane0] = run_send_side(std::move(lanes), **source, *params);
        if (!r) return fail_line(r.error().chain_text());
        outcome_line(fmt::format("to {}: {} in {:.2f} s = {} ({} lanes)", peer, format_bytes(r->bytes), r->seconds,
                     format_rate(rate_of(r->bytes, r->seconds)), n));
    }

    void receive_from(std::vector<Conn> lanes, const HelloOutcome& hello, const std::string& peer,
                      std::shared_ptr<SessionTail> tail) {
        auto fail_line = [&](const std::string& text) {
            failure_line(fmt::format("from {}: failed: {}", peer, clean_peer_text(text)));
        };
        std::filesystem::path below;
        if (s.dir && hello.to && !s.sink) {
            auto t = resolve_listener_target(*s.dir, *hello.to);
            if (!t) return fail_line(t.error());
            below = std::move(*t);
        }
        const SessionTarget target = session_target(std::move(below));
        RecvParams rp;
        rp.make_sink = [target](const msg::Offer& offer) { return listener_sink(target, offer); };
        rp.base_window = kReceiveBaseWindow;
        rp.verify = true;
        // Speed-test data is never kept, whatever the listener keeps otherwise.
        rp.discard_synthetic = true;
        rp.tail = std::move(tail);
        auto [r, lane0] = run_receive_side(std::move(lanes), std::move(rp));
        if (!r) return fail_line(r.error().chain_text());
        outcome_line(fmt::format("from {}: {} in {:.2f} s = {} ({} lanes, {} packets, {} duplicate)", peer,
                     format_bytes(r->bytes), r->seconds, format_rate(rate_of(r->bytes, r->seconds)), r->lanes,
                     r->packets, r->duplicate_packets));
    }

    Result<void> turn() {
        std::vector<std::uint32_t> ids = random_id_block(static_cast<std::uint32_t>(limit));
        // Each session's lanes share the one UDP socket held since start-up.
        LaneSocket shared = OST_TRY(setup_lane_socket(OST_TRY(dup_socket(udp.get()))));
        LanePort port = OST_TRY(lane_port_over(std::move(shared), limit));
        port.reader.busy->reset_stale(stale);
        LaneSocket slot0 = std::move(port.lanes.front());
        std::vector<LaneSocket> rest;
        for (std::size_t i = 1; i < port.lanes.size(); ++i) rest.push_back(std::move(port.lanes[i]));
        port.lanes.clear();
        if (!s.quiet)
            if (auto w = small_udp_buffer_warning(slot0.sock_snd_buf, slot0.sock_rcv_buf))
                s.notices.warning(*w);

        auto stop = [this] {
            if (waiting) return true;
            std::optional<std::vector<SealedStream>> got;
            if (sessions.try_recv(got) == chan::Status::item && got) waiting = std::move(got);
            return waiting.has_value();
        };
        const AcceptWatch watch{stale.get(), refused()};
        auto hello = accept_udp_hello(std::move(slot0), key, std::nullopt, stop, limit,
                                      ExpectedLanes::session_list(ids), answer_listener_request(s.sink, s.dir),
                                      seen.get(), &watch);
        if (!hello) {
            stop();
            if (!waiting) {
                stop_port_reader(std::move(port.reader));
                return std::unexpected(std::move(hello).error());
            }
            auto streams = std::move(*waiting);
            waiting.reset();
            busy->store(true);
            turn_away_others(port.reader, std::make_unique<BusyAnswer>(key, std::array<std::uint8_t, kNonceLen>{}, seen,
                                                                       nullptr, std::vector<LostRace>{}, refused()));
            serve_streams(std::move(streams));
        } else if ((hello->outcome.want.empty() || hello->outcome.pull) && (!hello->outcome.to || hello->outcome.put)) {
            const std::string peer = hello->conn.peer.unmapped().to_string();
            HelloOutcome outcome = hello->outcome;
            busy->store(true);
            // One session at a time: from here on, other clients are told so at once, until the
            // session has only its linger left.
            auto tail = std::make_shared<SessionTail>();
            turn_away_others(port.reader, std::make_unique<BusyAnswer>(key, hello->conn.hello_reply->client_nonce, seen,
                                                                       tail, hello->lost, refused()));
            auto lanes = accept_lanes(std::move(hello->conn), static_cast<std::size_t>(outcome.lanes), std::move(rest),
                                      key, outcome.ids, outcome.want.empty(), tail.get());
            // The client's silence, which lets a newcomer in, counts from here.
            tail->client_heard(MonoClock::now());
            // A client whose further lanes never come ends its own session, not the listener.
            if (!lanes) {
                failure_line(fmt::format("{} {}: failed: {}", outcome.want.empty() ? "from" : "to", peer,
                             clean_peer_text(lanes.error().chain_text())));
            } else if (!outcome.want.empty()) {
                send_to(std::move(*lanes), outcome, peer, tail);
            } else {
                receive_from(std::move(*lanes), outcome, peer, tail);
            }
            // Until the port is this loop's again, a client that asks waits for it.
            tail->lingering.store(true, std::memory_order_release);
        }
        stop_port_reader(std::move(port.reader));
        busy->store(false);
        return {};
    }
};

// The folder sessions save into and send from: it must be there when the listener starts.
Result<void> check_listener_folder(const std::filesystem::path& dir) {
    auto m = path_meta(dir);
    if (!m) return fail_os(fmt::format("--dir {} is not a folder", dir.string()), m.error().os_errno());
    if (!m->directory) return failf("--dir {} is not a folder", dir.string());
    return {};
}

Result<SockAddr> resolve_bind(const std::string& bind) {
    if (auto a = SockAddr::parse(bind)) return *a;
    // HOST:PORT with a name: the first address the resolver gives.
    auto colon = bind.rfind(':');
    if (colon == std::string::npos) return failf("bad address {}", bind);
    std::string host = bind.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string_view ps = std::string_view(bind).substr(colon + 1);
    const auto port = ps.size() <= 5 ? parse_decimal(ps) : std::nullopt;
    if (!port || *port > 65535) return failf("bad address {}", bind);
    auto r = resolve_host_addr(host, static_cast<std::uint16_t>(*port));
    if (!r) return std::unexpected(std::move(r).error().context(fmt::format("bad address {}", bind)));
    return *r;
}

// Connections the kernel holds for the stream port while the accept loop takes no more: room for
// a keyed client's beside a thousand that never send a byte, where 128 were full at once and its
// connection timed out. The system caps it (net.core.somaxconn, 4096 by default).
constexpr int kStreamBacklog = 4096;

}  // namespace

Result<ListenerSockets> open_listener_sockets(const SockAddr& addr) {
    for (int attempt = 1;; ++attempt) {
        auto tcp = tcp_listen(addr, kStreamBacklog);
        if (!tcp)
            return std::unexpected(std::move(tcp).error().context(fmt::format("cannot listen on TCP {}", addr.to_string())));
        SockAddr bound = addr;
        if (addr.port() == 0) bound.set_port(local_port(tcp->get()));
        auto udp = udp_socket_open(bound);
        if (udp) return ListenerSockets{std::move(*tcp), std::move(*udp), bound};
        // A number the system gave for TCP may be taken for UDP: ask for another.
        if (addr.port() != 0 || attempt == 20 || udp.error().os_errno() != EADDRINUSE)
            return std::unexpected(std::move(udp).error());
    }
}

Result<void> run_listener(const ListenSettings& s) {
    Key32 key = OST_TRY(read_key_file(s.key_file, s.notices));
    SockAddr addr = OST_TRY(resolve_bind(s.bind));
    if (!s.sink && !s.dir) return fail("give --sink (drop the data) or --dir DIR (save files there)");
    if (s.dir) OST_TRY(check_listener_folder(*s.dir));
    return run_listener_on(s, key, OST_TRY(open_listener_sockets(addr)));
}

namespace {

// The file in this user's state folder where the nonces of a kind of hello answered lately are kept,
// so that a listener started again answers none of them; none without a state folder.
std::optional<std::filesystem::path> hello_record(const char* name) {
    auto dir = state_dir();
    if (!dir) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::nullopt;
    return *dir / name;
}

}  // namespace

Result<void> run_listener_on(const ListenSettings& s, const Key32& key, ListenerSockets sockets) {
    const SockAddr addr = sockets.addr;
    auto [tx, rx] = chan::make<std::vector<SealedStream>>(1);
    // Stopped and joined when the listener returns; `l`, declared after it, drops the session
    // channel's receiving end first, so that no handshake waits on it meanwhile.
    auto busy = std::make_shared<std::atomic<bool>>(false);
    StreamAcceptLimits limits;
    limits.await_first_frame = true;
    limits.hello_form = StreamHelloForm::Timed;
    limits.busy = busy;
    limits.hello_record = hello_record("listener-stream-hellos");
    auto lines = std::make_shared<std::mutex>();
    auto refusals = std::make_shared<RefusalLog>([sink = s.notices, quiet = s.quiet, lines](const std::string& text) {
        std::lock_guard lk(*lines);
        if (!quiet) sink(text + "\n");
    });
    limits.refused = [refusals](AcceptRefusal kind, const SockAddr& from) {
        refusals->note(AcceptNote{kind, from}, now_ns());
    };
    std::jthread accept([fd = std::move(sockets.tcp), key, tx = std::move(tx), limits](std::stop_token stop) mutable {
        stream_listener(std::move(fd), key, std::move(tx), limits, stop);
    });
    auto seen = std::make_shared<SeenNonces>(hello_record("listener-hellos"));
    const std::uint64_t limit = listener_lane_limit(s.lanes);
    auto stale = std::make_shared<StaleSessions>(key, static_cast<std::uint32_t>(limit));
    Listener l{s, key, addr, sockets.udp, limit, std::move(rx), std::nullopt, false,
               busy, seen, stale, lines, refusals};
    l.outcome_line(fmt::format("ostrand {} listening on {} ({} lanes on that one port, UDP and TCP)", this_version(),
                               addr.to_string(), l.limit));
    for (;;) {
        l.failed = false;
        OST_TRY(l.turn());
        // One failed session never ends the listener; with --once it is the command's result.
        if (s.once) return l.failed ? fail("the session failed") : Result<void>{};
    }
}

}  // namespace ostrand
