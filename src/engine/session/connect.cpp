#include "engine/session/connect.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <sys/socket.h>

#include <fmt/format.h>

#include "engine/session/ssh.hpp"
#include "engine/stream/stream_handshake.hpp"
#include "engine/stream/stream_request.hpp"
#include "engine/transport/hello.hpp"
#include "engine/transport/hello_client.hpp"
#include "engine/transport/net.hpp"
#include "platform/notices.hpp"
#include "platform/poll.hpp"
#include "platform/random.hpp"
#include "platform/retry_class.hpp"
#include "platform/tcp.hpp"
#include "platform/term.hpp"
#include "platform/time_units.hpp"
#include "platform/trace.hpp"
#include "proto/hello.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

constexpr std::string_view kUdpLabel = "Ostrand (UDP)";
constexpr std::string_view kTcpLabel = "Ostrand (TCP)";

void user_line(const XferOpts& opts, std::string_view text) {
    if (opts.interactive) opts.notices.notice(text);
}

std::uint32_t random_conn_id() {
    std::array<std::uint8_t, 4> b{};
    random_bytes(b);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

Result<LaneSocket> client_socket(const SockAddr& peer) { return open_udp_socket(SockAddr::any(peer.family(), 0)); }

}  // namespace

std::uint64_t rate_cap(double max_rate) {
    if (!(max_rate > 0)) return 0;
    if (max_rate >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(max_rate);
}

Result<void> check_listener_reply(const HelloOutcome& outcome, const ListenerRequest& request) {
    // A listener refuses a request by its folder and the names asked for, the same on every try; the
    // refusal is the far side's, named after its host where the copy prints it.
    if (outcome.error && !outcome.error->empty())
        return std::unexpected(Error::peer(clean_peer_text(*outcome.error)).retry(Retry::Final));
    if (!request.paths.empty() && !outcome.pull)
        return fail(
            "this listener only receives files. Install the current ostrand on that machine to copy a file from it.",
            Retry::Final);
    if (request.target && !outcome.put)
        return fail(
            "this listener saves what it receives in its folder, under each file's own name. Install the current "
            "ostrand on that machine to choose the name or a subfolder, or copy to ostrand://HOST/ to save into its "
            "folder.",
            Retry::Final);
    return {};
}

Result<std::vector<Conn>> connect_udp_lanes(Conn lane0, const SockAddr& peer, const Key32& key,
                                            const std::vector<std::uint32_t>& ids, std::size_t count) {
    const std::uint64_t mtu = lane0.datagram_size + 28;
    std::vector<LaneThread<Conn>> threads;
    for (std::size_t i = 1; i < count; ++i) {
        std::uint32_t id = ids[i];
        threads.push_back(spawn_lane_thread<Conn>(
            [peer, key, mtu, id](std::stop_token stop) { return connect_further_lane(peer, key, mtu, id, stop); }));
    }
    std::vector<Conn> lanes;
    lanes.push_back(std::move(lane0));
    OST_TRY(join_lane_threads_until_failure(threads, lanes, [&](std::size_t i, Error e) {
        return std::move(e).context(fmt::format("lane {} did not connect on UDP port {}; use --lanes 1", i + 1, peer.port()));
    }));
    return lanes;
}

Result<std::vector<Conn>> connect_lanes(const SockAddr& peer, const Key32& key, const XferOpts& opts,
                                        Duration deadline, const std::vector<std::uint32_t>& ids,
                                        const ListenerRequest& request, std::stop_token stop) {
    const std::uint64_t wanted = opts.lanes == 0 ? 1 : std::min<std::uint64_t>(opts.lanes, kMaxLanes);
    if (!ids.empty()) {
        std::size_t lanes = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, ids.size()));
        // The far side already named the session's lane ids: lane 0 names the first of them.
        LaneSocket s = OST_TRY(client_socket(peer));
        HelloRequest heard{{}, 0, std::nullopt, request.answered};
        HelloResult h = OST_TRY(udp_hello(std::move(s), peer, key, opts.mtu, deadline, lanes, false, ids[0], heard, stop));
        trace("lane 0 connected ({} lanes, one port)", lanes);
        return connect_udp_lanes(std::move(h.conn), peer, key, ids, lanes);
    }
    std::uint32_t conn_id = random_conn_id();
    LaneSocket s = OST_TRY(client_socket(peer));
    HelloRequest req{request.paths, rate_cap(opts.max_rate), request.target, request.answered};
    HelloResult h = OST_TRY(udp_hello(std::move(s), peer, key, opts.mtu, deadline, wanted, true, conn_id, req, stop));
    // A refusal of any request, one into the listener's folder among them (a clock out of its
    // window, say), opens no session: it ends here, not in a session that never starts.
    OST_TRY(check_listener_reply(h.outcome, request));
    std::size_t lanes = std::min<std::size_t>(h.outcome.ids.size(), static_cast<std::size_t>(h.outcome.lanes));
    lanes = std::max<std::size_t>(lanes, 1);
    if (h.outcome.ids.empty()) return fail("the listener named no lanes");
    trace("lane 0 connected ({} lanes, one port, server named them)", lanes);
    return connect_udp_lanes(std::move(h.conn), peer, key, h.outcome.ids, lanes);
}

Result<StreamTransport> open_tcp_streams(const SockAddr& tcp_addr, std::size_t count, const Key32& key,
                                         std::uint32_t conn_id, StreamHelloForm form) {
    std::vector<LaneThread<Fd>> threads;
    for (std::size_t i = 0; i < count; ++i)
        threads.push_back(spawn_lane_thread<Fd>([tcp_addr](std::stop_token stop) { return connect_tcp(tcp_addr, stop); }));
    std::vector<StreamConn> conns;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        threads[i].thread.join();
        std::optional<Error> err;
        try {
            Result<Fd> r = threads[i].result.get();
            if (!r) err = std::move(r).error();
            else {
                auto c = prepare_stream_socket(std::move(*r));
                if (c) conns.push_back(std::move(*c));
                else err = std::move(c).error();
            }
        } catch (...) {
            err = Error::msg("connect thread failed");
        }
        if (err) {
            stop_lane_threads(threads, i + 1);
            return std::unexpected(std::move(*err));
        }
    }
    StreamTransport t;
    t.streams = OST_TRY(stream_client_handshake(std::move(conns), key, conn_id, form));
    t.label = fmt::format("TCP x{}", count);
    t.peer = tcp_addr.to_string();
    return t;
}

namespace {

// A request asked on the streams a listener took: any failure from here on is final for the
// session, which no other transport would change.
Result<void> ask_over_streams(StreamTransport& t, const ListenerRequest& request, std::uint64_t max_rate) {
    StreamRequest asked;
    asked.want = request.paths;
    asked.max = request.paths.empty() ? 0 : max_rate;
    asked.to = request.target;
    asked.feat = hello_features();
    OST_TRY(send_stream_request(t.streams.front().writer, asked));
    StreamGrant grant = OST_TRY(read_stream_grant(t.streams.front().reader));
    if (request.answered) request.answered->store(true);
    HelloOutcome outcome;
    outcome.pull = grant.pull;
    outcome.put = grant.put;
    return check_listener_reply(outcome, request);
}

}  // namespace

Result<StreamTransport> open_listener_streams(const SockAddr& tcp_addr, std::size_t count, const Key32& key,
                                              std::uint32_t conn_id, StreamHelloForm form,
                                              const ListenerRequest& request, std::uint64_t max_rate) {
    StreamTransport t = OST_TRY(open_tcp_streams(tcp_addr, count, key, conn_id, form));
    if (!request.empty()) OST_TRY(ask_over_streams(t, request, max_rate));
    return t;
}

namespace {

// The ssh process that carries one stream through the far side's relay, and the reader of its
// error output, which outlives it.
class SshStreamChild final : public StreamChild {
public:
    SshStreamChild(Child c, SshStderr said) : said_(std::move(said)), child_(std::move(c)) {}
    Result<bool> try_wait() override {
        auto r = OST_TRY(child_.try_wait());
        return r.has_value();
    }
    void terminate() override { child_.kill(); }
    void close_input() override { child_.in = File(); }
    void wait() override { (void)child_.wait(); }

private:
    SshStderr said_;
    Child child_;
};

}  // namespace

Result<StreamTransport> open_ssh_streams(const SshLogin& login, std::size_t count, const Key32& key,
                                         std::uint32_t conn_id, const SockAddr& peer) {
    std::vector<StreamConn> conns;
    for (std::size_t j = 0; j < count; ++j) {
        Command cmd = ssh_command(login.settings, login.askpass);
        cmd.arg("-T").arg("--").arg(login.host).arg(fmt::format("{} relay {}", login.settings.remote_path, login.tcp_port));
        cmd.in = Stdio::Pipe;
        cmd.out = Stdio::Pipe;
        cmd.err = Stdio::Pipe;
        auto child = spawn(cmd);
        if (!child) return std::unexpected(std::move(child).error().context(fmt::format("cannot run {}", login.settings.ssh)));
        SshStderr said = SshStderr::start(std::move(child->err), login.settings.notices, login.host);
        StreamConn c;
        c.reader.fd = Fd(child->out.release());
        c.writer.fd = Fd(child->in.release());
        c.writer.socket = false;
        c.child = std::make_unique<SshStreamChild>(std::move(*child), std::move(said));
        conns.push_back(std::move(c));
    }
    StreamTransport t;
    // The relay carries them to the far side started over SSH, which takes the plain hello.
    t.streams = OST_TRY(stream_client_handshake(std::move(conns), key, conn_id, StreamHelloForm::Plain));
    t.label = fmt::format("SSH x{}", count);
    t.peer = peer.unmapped().to_string();
    auto colon = t.peer.rfind(':');
    if (colon != std::string::npos) t.peer = t.peer.substr(0, colon);
    if (t.peer.size() >= 2 && t.peer.front() == '[') t.peer = t.peer.substr(1, t.peer.size() - 2);
    return t;
}

namespace {

std::string_view transport_label(TransportKind transport) {
    switch (transport) {
    case TransportKind::Udp: return kUdpLabel;
    case TransportKind::Tcp: return kTcpLabel;
    case TransportKind::Ssh: break;
    }
    return "the Ostrand protocol over SSH";
}

// "4 min", "2 s": how long ago, for a line a person reads.
std::string ago_text(std::uint64_t s) { return s >= 120 ? fmt::format("{} min", s / 60) : fmt::format("{} s", s); }

// A UDP address on this computer's own loopback that a far side reached over SSH does not answer:
// the SSH destination leads here through a port forward or a jump host, neither of which carries
// UDP, so the hello's hint about the server's port would send the user to the wrong machine.
std::string udp_failure_text(const SockAddr& peer, const std::optional<SshLogin>& login, bool unanswered,
                             const Error& e) {
    if (unanswered && login && is_loopback(peer))
        return fmt::format("no answer from {}, this computer's own loopback address, which {} leads to here (a port "
                           "forward or a jump host carries no UDP; --udp-host names the server's own address)",
                           peer.unmapped().to_string(), login->host);
    return e.chain_text();
}

// The one transport --transport names, with no other tried after it.
Result<Transport> connect_named(const SockAddr& peer, const std::optional<SockAddr>& tcp_addr,
                                const std::optional<SshLogin>& login, const Key32& key, const XferOpts& opts,
                                const std::vector<std::uint32_t>& ids, const ListenerRequest& request,
                                StreamHelloForm tcp_hello, std::stop_token stop) {
    const std::uint32_t conn_id = ids.empty() ? 0 : ids.front();
    const std::size_t streams = static_cast<std::size_t>(std::clamp<std::uint64_t>(opts.streams, 1, 64));
    if (opts.transport == TransportChoice::Udp)
        return Transport(OST_TRY(connect_lanes(peer, key, opts, kHelloDeadline, ids, request, stop)));
    if (opts.transport == TransportChoice::Ssh) {
        if (!login) return fail("--transport ssh needs an SSH login (not --connect)");
        return Transport(OST_TRY(open_ssh_streams(*login, streams, key, conn_id, peer)));
    }
    if (!tcp_addr) return fail("the remote side has no TCP port open");
    return Transport(OST_TRY(open_listener_streams(*tcp_addr, streams, key, conn_id, tcp_hello, request,
                                                   rate_cap(opts.max_rate))));
}

// UDP, TCP, SSH, leaving out those this route has no way to, and starting with the one the memo
// names when UDP did not get through on it lately (said on the user's line).
std::vector<TransportKind> transport_order(const std::optional<SockAddr>& tcp_addr,
                                           const std::optional<SshLogin>& login, const TransportMemo& m,
                                           const XferOpts& opts) {
    std::vector<TransportKind> order{TransportKind::Udp, TransportKind::Tcp, TransportKind::Ssh};
    std::erase_if(order, [&](TransportKind r) {
        return (r == TransportKind::Tcp && !tcp_addr) || (r == TransportKind::Ssh && !login);
    });
    if (auto it = std::find(order.begin(), order.end(), m.first); it != order.end() && it != order.begin()) {
        std::rotate(order.begin(), it, it + 1);
        user_line(opts, fmt::format("starting over {}: {} did not get through on this route {} ago (it is tried "
                                    "first again an hour after that, or with --transport udp)",
                                    transport_label(m.first), kUdpLabel, ago_text(m.since_s)));
    }
    return order;
}

// What one transport's try ends in: the transport, or the error that ends the copy; nothing when
// the next transport is to be tried.
using Attempt = std::optional<Result<Transport>>;

// The automatic choice: each transport tried in turn, each in a step of its own.
struct AutoConnect {
    const SockAddr& peer;
    const std::optional<SockAddr>& tcp_addr;
    const std::optional<SshLogin>& login;
    const Key32& key;
    const XferOpts& opts;
    const std::vector<std::uint32_t>& ids;
    const ListenerRequest& asked;
    StreamHelloForm tcp_hello;
    std::stop_token stop;
    TransportMemo& m;
    std::uint32_t conn_id;
    std::size_t streams;

    Attempt udp(const std::string& next) {
        user_line(opts, fmt::format("connecting to {} over {}", peer.to_string(), kUdpLabel));
        auto lanes = connect_lanes(peer, key, opts, kAutoHelloDeadline, ids, asked, stop);
        if (lanes) {
            user_line(opts, fmt::format("connected over {} on {} lanes; waiting for the other side to start",
                                        kUdpLabel, lanes->size()));
            m.taken = TransportKind::Udp;
            return Transport(std::move(*lanes));
        }
        // A listener with another key has said so: its TCP port would say the same.
        if (lanes.error().has(ErrorKind::Peer) || is_another_key(lanes.error()) || stop.stop_requested())
            return std::unexpected(std::move(lanes).error());
        const bool unanswered = !asked.answered->load();
        m.udp_unanswered = m.udp_unanswered || unanswered;
        user_line(opts, fmt::format("{} did not get through ({}){}", kUdpLabel,
                                    udp_failure_text(peer, login, unanswered, lanes.error()), next));
        return std::nullopt;
    }

    Attempt tcp() {
        user_line(opts, fmt::format("connecting to {} over {}", tcp_addr->to_string(), kTcpLabel));
        auto st = open_tcp_streams(*tcp_addr, streams, key, conn_id, tcp_hello);
        if (st) {
            if (!asked.empty()) {
                if (auto ok = ask_over_streams(*st, asked, rate_cap(opts.max_rate)); !ok)
                    return std::unexpected(std::move(ok).error());
            }
            user_line(opts, fmt::format("connected over {}; waiting for the other side to start", kTcpLabel));
            m.taken = TransportKind::Tcp;
            return Transport(std::move(*st));
        }
        // The listener's word on the stream (another key, a clock off) is what ends the copy.
        if (is_another_key(st.error()) || st.error().has(ErrorKind::Peer)) return std::unexpected(std::move(st).error());
        user_line(opts, fmt::format("{} did not work ({})", kTcpLabel, st.error().chain_text()));
        return std::nullopt;
    }

    Attempt ssh(bool last) {
        user_line(opts, "sending through the Ostrand protocol over SSH");
        auto ssh = open_ssh_streams(*login, streams, key, conn_id, peer);
        if (ssh) {
            m.taken = TransportKind::Ssh;
            return Transport(std::move(*ssh));
        }
        if (last) return std::unexpected(std::move(ssh).error());
        user_line(opts, fmt::format("{} did not work ({})", transport_label(TransportKind::Ssh),
                                    ssh.error().chain_text()));
        return std::nullopt;
    }
};

}  // namespace

Result<Transport> connect_transport(const SockAddr& peer, const std::optional<SockAddr>& tcp_addr,
                                    const std::optional<SshLogin>& login, const Key32& key, const XferOpts& opts,
                                    const std::vector<std::uint32_t>& ids, const ListenerRequest& request,
                                    StreamHelloForm tcp_hello, std::stop_token stop, TransportMemo* memo) {
    if (opts.transport == TransportChoice::Udp || opts.transport == TransportChoice::Ssh ||
        opts.transport == TransportChoice::Tcp)
        return connect_named(peer, tcp_addr, login, key, opts, ids, request, tcp_hello, stop);
    TransportMemo own;
    TransportMemo& m = memo ? *memo : own;
    // Whether any answer sealed under the key came over UDP, the caller's flag when it keeps one.
    std::atomic<bool> heard{false};
    ListenerRequest asked = request;
    if (!asked.answered) asked.answered = &heard;

    AutoConnect tries{peer, tcp_addr, login, key, opts, ids, asked, tcp_hello, stop, m,
                      ids.empty() ? 0 : ids.front(),
                      static_cast<std::size_t>(std::clamp<std::uint64_t>(opts.streams, 1, 64))};
    const std::vector<TransportKind> order = transport_order(tcp_addr, login, m, opts);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const bool last = i + 1 == order.size();
        // UDP's line names the next transport even when none is left, as it always has when first.
        const std::string next = !last  ? fmt::format("; trying {}", transport_label(order[i + 1]))
                                 : i == 0 ? fmt::format("; trying {}", kTcpLabel)
                                          : std::string();
        Attempt got = order[i] == TransportKind::Udp   ? tries.udp(next)
                      : order[i] == TransportKind::Tcp ? tries.tcp()
                                                       : tries.ssh(last);
        if (got) return std::move(*got);
    }
    return fail(fmt::format("neither {} nor {} reached {}", kUdpLabel, kTcpLabel, peer.to_string()), Retry::Again);
}

namespace {

// Sixteen hellos and their windows. A listener answers a hello sent again only at the size it
// first answered, and the schedule sends each size in three windows of six, so once one reply is
// lost only the hellos of its size can still bring one: sixteen windows hold six more of them. At
// 20 % loss each way, with two hellos spent on a listener still ending its last session, about four
// in ten thousand copies hear no reply in time; eight windows left about one in forty (seen as
// "nothing listens" through a relay that carries UDP alone).
constexpr Duration kRefusedGrace = 16 * kHelloWindow;

// Whether the UDP port refuses a datagram, asked a few times: one report can be lost, or held back
// by the host's limit on ICMP reports.
bool udp_port_refused(const SockAddr& addr, const std::stop_token& stop) {
    constexpr int kAsks = 3;
    constexpr Duration kAskWait = 250 * kMs;
    for (int i = 0; i < kAsks && !stop.stop_requested(); ++i)
        if (udp_port_refuses(addr, kAskWait, [&] { return stop.stop_requested(); })) return true;
    return false;
}

// How long a listener that took the connection may take to answer a sealed hello.
constexpr timeval kKeyAnswerWait{5, 0};

// One stream's sealed hello to a listener that took a TCP connection: a listener with this key
// answers it; one started with another key file, or whose clock is out of the hello's window, says
// so (its refusal, final), or, of an older build, closes the connection without a word (an error
// of no kind). None when nothing could be learnt (no connection, no answer in time, an answer).
std::optional<Error> listener_refuses_key(const SockAddr& addr, const Key32& key) {
    auto fd = connect_tcp(addr);
    if (!fd || ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &kKeyAnswerWait, sizeof kKeyAnswerWait) != 0)
        return std::nullopt;
    auto conn = prepare_stream_socket(std::move(*fd));
    if (!conn) return std::nullopt;
    std::vector<StreamConn> conns;
    conns.push_back(std::move(*conn));
    auto shaken = stream_client_handshake(std::move(conns), key, random_conn_id(), StreamHelloForm::Timed);
    if (shaken) return std::nullopt;
    const int e = shaken.error().os_errno();
    if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
    return std::move(shaken).error();
}

}  // namespace

Error name_key_file(Error e, const std::filesystem::path& key_file) {
    const Error::Link* link = find_another_key(e);
    if (!link) return e;
    return Error::final_refusal(fmt::format("{} than --key-file {}: use the same key file on both sides",
                                            link->message, key_file.string()));
}

Result<Transport> connect_listener(const SockAddr& addr, const std::optional<SockAddr>& tcp_addr, const Key32& key,
                                   const XferOpts& opts, const ListenerRequest& request, TransportMemo* memo) {
    std::stop_source hello_stop;
    // A keyed answer shows a listener there: a refused TCP port (a relay that carries UDP alone)
    // then cuts nothing short, and no later failure reads as nothing listening.
    std::atomic<bool> answered{false};
    ListenerRequest asked = request;
    asked.answered = &answered;
    std::atomic<bool> refused{false};
    std::atomic<bool> accepted{false};
    std::atomic<bool> timed_out{false};
    std::jthread probe([&](std::stop_token stop) {
        auto c = connect_tcp(addr, stop);
        accepted = c.has_value();
        timed_out = !c && c.error().os_errno() == ETIMEDOUT;
        if (c || c.error().os_errno() != ECONNREFUSED) return;
        // A relay or a port forward may carry the listener's UDP alone: the hello has a few tries
        // of its own before the refusal ends it, unless the UDP port refuses too. Either refusal
        // alone may be a path's doing (or, of UDP, anyone's): only both at once end it now.
        const MonoTime refused_at = MonoClock::now();
        const bool both = udp_port_refused(addr, stop);
        const MonoTime until = refused_at + (both ? Duration{} : kRefusedGrace);
        while (!stop.stop_requested() && MonoClock::now() < until) std::this_thread::sleep_for(20 * kMs);
        if (stop.stop_requested() || answered) return;
        refused = true;
        hello_stop.request_stop();
    });
    auto t = connect_transport(addr, tcp_addr, std::nullopt, key, opts, {}, asked, StreamHelloForm::Timed,
                               hello_stop.get_token(), memo);
    // A failed copy waits for the probe's own end (3 s at most), so that its word is in.
    // A listener that said our key is another was there, whatever its TCP port does.
    if (t || is_another_key(t.error())) probe.request_stop();
    probe.join();
    if (!t && refused && !answered && !t.error().has(ErrorKind::Peer) && !is_another_key(t.error()))
        return fail(Error::msg(fmt::format("nothing listens at {}: no ostrand listen runs there, or it has stopped",
                                           addr.to_string()))
                        .retry(Retry::Final));
    // Unanswered over UDP: the TCP port tells a wrong key (taken, then closed at the hello) from a
    // host that does not answer at all.
    if (t || t.error().has(ErrorKind::Peer) || is_final(retry_class(t.error()))) return t;
    // A keyed answer over UDP shows the key is right, whatever closed the stream since. A close at
    // the hello is no proof of a wrong key either: a clock out of the window, or a copy of the
    // hello sent ahead by someone on the path, ends it the same way, so it is tried again.
    if (accepted && !answered) {
        if (auto refused_key = listener_refuses_key(addr, key)) {
            // Said in words: a listener's refusal of our key or of our clock is certain.
            if (is_another_key(*refused_key) || refused_key->has(ErrorKind::Peer)) return fail(std::move(*refused_key));
            return fail(Error::msg(fmt::format("the listener at {} closed the connection at our sealed hello: it may "
                                               "have been started with another key file (use the same key file on "
                                               "both sides), its clock may be more than {} minutes off this "
                                               "computer's, or someone on the path sent our hello ahead of us",
                                               addr.to_string(), SeenNonces::kClockWindowS / 60))
                            .retry(Retry::Again));
        }
    }
    if (timed_out)
        return fail(Error::silent(fmt::format("{} does not answer over UDP or TCP", addr.to_string()))
                        .caused_by(std::move(t).error()));
    return t;
}

}  // namespace ostrand
