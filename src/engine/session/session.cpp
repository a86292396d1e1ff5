#include "engine/session/session.hpp"

#include <optional>
#include <thread>

#include "engine/session/boot.hpp"
#include "engine/session/path_memory.hpp"
#include "engine/session/remote_spec.hpp"
#include "engine/session/ssh.hpp"
#include "engine/stream/stream_handshake.hpp"
#include "platform/retry_class.hpp"
#include "platform/stop_signals.hpp"

namespace ostrand {

Error far_side_ended(const ExitStatus& status) {
    const std::string how = status.code ? fmt::format("ssh ended with exit status {}", *status.code)
                                        : fmt::format("ssh was ended by signal {}", status.signal);
    return Error::peer(fmt::format("the remote side ended during the copy ({})", how)).retry(Retry::Again);
}

FarEndCheck far_end_check(Session& session) {
    if (!session.child) return {};
    return [&child = *session.child, seen = std::optional<std::chrono::steady_clock::time_point>()]() mutable
               -> std::optional<Error> {
        // A stop signal reaches the ssh child too: its end is then the user's stop.
        if (stop_signal_came()) return std::nullopt;
        auto st = child.try_wait();
        if (!st || !*st) return std::nullopt;
        // The far side's last word (why it ended: a mismatch, a refusal) may still be on its way
        // over the lanes when ssh hears of its end: it is given kFarLastWordWait to arrive first.
        const auto now = std::chrono::steady_clock::now();
        if (!seen) seen = now;
        if (now - *seen < kFarLastWordWait) return std::nullopt;
        return far_side_ended(**st);
    };
}

Error explained_by_far_end(Session& session, Error e) {
    if (!session.child || e.has(ErrorKind::Peer) || retry_class(e) != Retry::Again || stop_signal_came()) return e;
    auto st = session.child->wait_for(static_cast<std::uint64_t>(kFarEndGrace.count()));
    if (!st || !*st) return e;
    return far_side_ended(**st);
}

void leave_far_side(Session& session) {
    if (!session.child) return;
    session.child->in.reset();
    session.far_lines.close_within(kConfirmedEndWait);
}

Result<ListenerPlan> plan_listener_session(std::string_view op, const std::optional<std::string>& path,
                                           const std::vector<std::string>& extra, const XferOpts& opts) {
    ListenerPlan plan{{}, opts};
    if (op == "send") {
        if (path && !path->empty()) plan.request.paths.push_back(*path);
        plan.request.paths.insert(plan.request.paths.end(), extra.begin(), extra.end());
        if (plan.request.paths.empty()) return fail("no path to copy from the listener");
        if (plan.request.paths.size() > kMaxListenerNames) return fail("too many or too long a path to ask the listener for in one copy");
        for (const auto& p : plan.request.paths)
            if (p.size() > 4096) return fail("too many or too long a path to ask the listener for in one copy");
    } else if (path) {
        if (path->size() > 4096) return fail("the path on the listener is too long");
        if (!path->empty()) plan.request.target = *path;
    }
    return plan;
}

namespace {

// The automatic choice starts on the transport the route's memory names; --transport names its own.
TransportMemo remembered_transport(const RemoteSpec& remote, const XferOpts& opts) {
    TransportMemo memo;
    if (opts.transport != TransportChoice::Auto) return memo;
    const StartTransport start = start_transport_for(remote);
    memo.first = start.transport;
    memo.since_s = start.since_s;
    return memo;
}

// What the route's memory keeps of how a session got through: a transport other than UDP only once
// UDP went unanswered (a start on the remembered one keeps the time of that, so that it runs out),
// and UDP whenever it answered.
void remember_transport(const RemoteSpec& remote, const XferOpts& opts, const TransportMemo& memo) {
    if (opts.transport == TransportChoice::Udp) return save_transport(remote, TransportKind::Udp);
    if (opts.transport != TransportChoice::Auto) return;
    if (memo.taken == TransportKind::Udp || memo.udp_unanswered) save_transport(remote, memo.taken);
}

Result<Session> open_ssh_session(const RemoteSpec& remote_spec, std::string_view op,
                                 const std::optional<std::string>& path, const std::vector<std::string>& extra,
                                 bool sink, const XferOpts& opts, AskpassServer* given, bool list) {
    const SshRemote& remote = std::get<SshRemote>(remote_spec);
    std::optional<AskpassServer> own;
    AskpassServer* askpass = given;
    // The far side's start logs in itself (and leaves the shared connection behind): a login of
    // its own first would cost a copy one more ssh start, the whole handshake where none is shared
    // yet. ssh's own failure there is said as a failed login.
    if (askpass == nullptr) {
        own.emplace(OST_TRY(start_askpass_server(remote.settings.password, remote.settings.notices)));
        askpass = &*own;
    }
    BootRequest job;
    job.op = std::string(op);
    job.path = path;
    job.extra = extra;
    job.sink = sink;
    job.list = list;
    job.port = remote.settings.port;
    job.xfer = opts;

    // The host lookup overlaps the far side's start. It is joined on every road: a lookup cannot
    // be cut short, but it ends within the resolver's own time limits.
    std::optional<Result<SockAddr>> looked_up;
    std::jthread lookup([&looked_up, &remote] {
        try {
            looked_up = resolve_ssh_host(remote.settings, remote.destination, remote.host);
        } catch (...) {
            looked_up = fail("address lookup failed");
        }
    });

    BootedRemote booted = OST_TRY(ssh_boot(remote.settings, remote.destination, job, askpass));
    OST_TRY(check_boot_reply(booted, remote.destination));
    lookup.join();
    Result<SockAddr> addr = std::move(*looked_up);
    if (!addr) {
        booted.child.kill();
        return std::unexpected(std::move(addr).error());
    }
    SockAddr udp = *addr;
    udp.set_port(*booted.reply.port);
    std::optional<SockAddr> tcp;
    std::optional<SshLogin> login;
    if (booted.reply.tcp_port) {
        tcp = *addr;
        tcp->set_port(*booted.reply.tcp_port);
        login = SshLogin{remote.settings, remote.destination, askpass, *booted.reply.tcp_port};
    }
    TransportMemo memo = remembered_transport(remote_spec, opts);
    auto t = connect_transport(udp, tcp, login, booted.secret, opts, booted.reply.conn_ids, {}, StreamHelloForm::Plain,
                               {}, &memo);
    if (!t) {
        booted.child.kill();
        return std::unexpected(std::move(t).error());
    }
    remember_transport(remote_spec, opts, memo);
    // The far side takes only streams whose first frame opens under the session's keys, and on a
    // download it would speak first: the proof tells this copy's streams from copies of their hellos.
    if (auto* streams = std::get_if<StreamTransport>(&*t); streams && op == "send")
        if (auto proven = send_stream_proof(streams->streams.front().writer); !proven) {
            booted.child.kill();
            return std::unexpected(std::move(proven).error());
        }
    return Session{std::move(*t), std::move(booted.far_lines), std::move(booted.child), std::move(booted.reply.paths)};
}

}  // namespace

Result<Session> open_session(const RemoteSpec& remote, std::string_view op, const std::optional<std::string>& path,
                             const std::vector<std::string>& extra, bool sink, const XferOpts& opts,
                             AskpassServer* askpass, bool list) {
    if (std::holds_alternative<SshRemote>(remote)) return open_ssh_session(remote, op, path, extra, sink, opts, askpass, list);
    if (const auto* l = std::get_if<ListenerRemote>(&remote)) {
        ListenerPlan plan = OST_TRY(plan_listener_session(op, path, extra, opts));
        std::optional<SockAddr> tcp;
        if (opts.transport != TransportChoice::Udp) tcp = l->addr;
        TransportMemo memo = remembered_transport(remote, plan.opts);
        auto t = connect_listener(l->addr, tcp, l->key, plan.opts, plan.request, &memo);
        if (!t) return fail(name_key_file(std::move(t).error(), l->key_file));
        remember_transport(remote, plan.opts, memo);
        return Session{std::move(*t), {}, std::nullopt, {}};
    }
    const auto& d = std::get<DirectEndpoint>(remote);
    std::optional<SockAddr> tcp;
    if (opts.transport != TransportChoice::Udp) tcp = d.tcp;
    Transport t =
        OST_TRY(connect_transport(d.udp, tcp, std::nullopt, d.key, opts, d.conn_ids, {}, StreamHelloForm::Plain));
    return Session{std::move(t), {}, std::nullopt, {}};
}

}  // namespace ostrand
