#include "engine/serve/serve.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engine/data/chunk.hpp"
#include "engine/data/delta.hpp"
#include "engine/data/glob.hpp"
#include "engine/data/part_file.hpp"
#include "engine/data/sink_choice.hpp"
#include "engine/data/source_choice.hpp"
#include "engine/serve/home_path.hpp"
#include "engine/session/lane_accept.hpp"
#include "engine/session/transfer_setup.hpp"
#include "engine/stream/stream_handshake.hpp"
#include "engine/transport/channel.hpp"
#include "engine/transport/close_wait.hpp"
#include "engine/transport/discard_sink.hpp"
#include "engine/transport/hello_accept.hpp"
#include "engine/transport/port_reader.hpp"
#include "engine/transport/receive_side.hpp"
#include "engine/transport/send_side.hpp"
#include "platform/build_version.hpp"
#include "platform/notices.hpp"
#include "platform/poll.hpp"
#include "platform/random.hpp"
#include "platform/stop_signals.hpp"
#include "platform/tcp.hpp"
#include "platform/text.hpp"
#include "platform/time_units.hpp"
#include "platform/trace.hpp"
#include "proto/hello.hpp"
#include "proto/hex.hpp"
#include "proto/json.hpp"

namespace ostrand {

namespace {

constexpr Duration kFirstContactWait = 60 * kSec;
// How long serve may go on once its client has gone: a transfer that was done finishes its close.
constexpr std::chrono::seconds kClientGoneGrace{1};

void write_text(int fd, std::string_view s) {
    static std::mutex out_lock;
    std::lock_guard lock(out_lock);
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nothing more can be done about a lost reply
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One line from the client's input, its break included; an empty text at end of input. Bytes are
// read one at a time so nothing after the line is taken from the watcher.
Result<std::string> read_line(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_os("read", errno);
        if (n == 0) return line;
        line.push_back(c);
        if (c == '\n') return line;
    }
}

struct Replier {
    int fd;
    void write(std::optional<std::uint16_t> port, std::optional<std::uint16_t> tcp_port,
               const std::vector<std::uint32_t>& ids, std::optional<std::string> error,
               std::vector<std::string> paths, std::optional<msg::Why> why = std::nullopt) const {
        write_text(fd, boot_reply_line(port, tcp_port, ids, std::move(error), std::move(paths), std::move(why)));
    }
    // The client prints what the reply tells it; the error goes back marked as told.
    std::unexpected<Error> error(const Error& e) const {
        write(std::nullopt, std::nullopt, {}, e.chain_text(), {}, why_of(e));
        return fail(Error(e).told());
    }
    // A refusal of the job itself: no new try of the same job changes it.
    std::unexpected<Error> error_text(const std::string& text) const { return error(Error::final_refusal(text)); }
};

// Whether the wanted port can be bound at all right now (dual-stack like the lane socket).
bool port_is_free(std::uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int off = 0;
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::optional<Fd> open_tcp_fallback_listener(std::uint16_t port) {
    if (auto l = tcp_listen(SockAddr::any(AF_INET6, port), 128)) return std::move(*l);
    if (auto l = tcp_listen(SockAddr::any(AF_INET, port), 128)) return std::move(*l);
    return std::nullopt;
}

// Reports phase 1 of the compare at most every 5 s.
ChunkProgress compare_progress(const NoticeSink& notices) {
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    return [last, notices](int phase, std::uint64_t done, std::uint64_t total) {
        if (phase != 1) return true;
        auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() < 5) return true;
        *last = now;
        notices.notice(fmt::format("comparing with the copy already here, {}%", done * 100 / (total == 0 ? 1 : total)));
        return true;
    };
}

// Reads the secret and chunk-list lines; a plan against the copy here is best effort.
Result<std::string> read_client_secret(int fd, const std::filesystem::path& path, std::uint64_t seed,
                                       const NoticeSink& notices) {
    auto secret = read_line(fd);
    if (!secret) return fail(std::move(secret).error().context("no secret from the client"));
    auto list_line = read_line(fd);
    if (!list_line) return fail(std::move(list_line).error().context("no chunk list from the client"));
    auto compare = [&]() -> Result<void> {
        auto bytes = hex_decode(trim_ascii(*list_line));
        if (!bytes) return fail(std::move(bytes).error().context("bad chunk list from the client"));
        ChunkList list = OST_TRY(parse_chunk_list(*bytes));
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return {};
        OST_TRY(run_delta(path, OST_TRY(place_of_path(path)), list, static_cast<std::int64_t>(seed),
                          compare_progress(notices)));
        return {};
    };
    if (auto r = compare(); !r)
        notices.notice(fmt::format("could not start from the copy already here: {}", r.error().chain_text()));
    return std::move(*secret);
}

void watch_stdin_close(std::stop_token stop, int fd, std::shared_ptr<std::atomic<bool>> gone) {
    char buf[4096];
    for (;;) {
        if (wait_readable_or_stop(fd, stop) == WaitEnd::stopped) return;  // serve is ending anyway
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    gone->store(true);
    // The client is gone for good: what has arrived is recorded now, not when the lanes give up
    // long after, by when a new try may already be waiting for the record.
    run_stop_work();
    // Nobody is left to serve, and the port this transfer holds is the one the next try asks
    // for. A serve that does not end on its own in a moment (a transfer whose lanes would wait
    // out their silence) is stopped as a stop signal stops it.
    std::mutex m;
    std::condition_variable_any ended;
    std::unique_lock lk(m);
    ended.wait_for(lk, stop, kClientGoneGrace, [] { return false; });
    if (stop.stop_requested()) return;
    trace("serve: the client is gone; stopping");
    ::kill(::getpid(), SIGTERM);
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// A failure once the lanes are up goes to the client on the lead lane: it would otherwise hear
// nothing and wait out its silence.
Result<void> fail_on_lane(Conn& lead, Error e) {
    send_error_and_wait(lead, e);
    return std::unexpected(std::move(e));
}

Result<void> udp_road(Conn lane0, std::uint64_t lanes, std::vector<LaneSocket> rest, const Key32& secret,
                      const std::vector<std::uint32_t>& ids, const BootRequest& job, std::unique_ptr<Source> source,
                      const NoticeSink& notices) {
    std::vector<Conn> conns;
    conns = OST_TRY(accept_lanes(std::move(lane0), static_cast<std::size_t>(lanes), std::move(rest), secret, ids));
    if (job.op == "recv") {
        auto factory = std::make_shared<ServeSinkFactory>(job.xfer, std::filesystem::path(job.path.value_or(".")),
                                                          job.sink, notices);
        RecvParams params;
        params.make_sink = [factory](const msg::Offer& offer) { return factory->open(offer); };
        params.base_window = kReceiveBaseWindow;
        params.verify = job.xfer.verify;
        params.fsync = job.xfer.fsync;
        auto [report, lead] = run_receive_side(std::move(conns), std::move(params));
        if (!report) return std::unexpected(std::move(report).error());
        return {};
    }
    if (job.op == "send") {
        if (!source) return fail_on_lane(conns.front(), Error::msg("no source was opened for the send"));
        auto params = open_log_file(job.xfer, std::nullopt);
        if (!params) return fail_on_lane(conns.front(), std::move(params).error());
        auto [report, lead] = run_send_side(std::move(conns), *source, *params);
        if (!report) return std::unexpected(std::move(report).error());
        return {};
    }
    return fail_on_lane(conns.front(), Error::msg(fmt::format("unknown job '{}'", job.op)));
}

// The job's paths with their leading "~" and "~user" read as home folders here.
Result<void> expand_homes(BootRequest& job) {
    if (job.path) job.path = OST_TRY(expand_home(*job.path));
    for (auto& e : job.extra) e = OST_TRY(expand_home(e));
    return {};
}

// The job line: hex of the job's JSON.
Result<BootRequest> decode_job(std::string_view job_text) {
    auto bytes = OST_TRY(hex_decode(trim_ascii(job_text)));
    std::string text(bytes.begin(), bytes.end());
    return read_boot_request(text);
}

}  // namespace

Result<void> check_receive_destination(const std::string& dest) {
    std::string shown = dest;
    while (shown.size() > 1 && shown.ends_with('/')) shown.pop_back();
    const bool names_folder = dest.ends_with('/');
    std::string folder;
    struct stat st {};
    if (::stat(dest.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) folder = shown;
        else if (names_folder) return fail(fmt::format("{} is not a directory", shown), Retry::LocalFinal);
    } else if (names_folder) {
        const int e = errno;
        if (e == ENOENT) return fail(fmt::format("{} does not exist", shown), Retry::LocalFinal);
        if (e == ENOTDIR) return fail(fmt::format("{} is not a directory", shown), Retry::LocalFinal);
        return fail_os(fmt::format("cannot use {}", shown), e);
    }
    if (folder.empty()) {
        // A file named by its own path lands beside it; a missing folder there is the sink's to judge.
        const std::filesystem::path parent = std::filesystem::path(shown).parent_path();
        folder = parent.empty() ? "." : parent.string();
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    }
    // The part file and its record are made there; a read-only mount refuses root too.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return fail_os(fmt::format("cannot write in {}", folder), errno);
    return {};
}

namespace {

// What the job's first checks leave: the source of a send with the paths it reads when the
// client asked for them, or the secret line the client sent ahead of the reply to a receive with
// a compare.
struct JobChecked {
    std::unique_ptr<Source> source;
    std::vector<std::string> listed;
    std::optional<std::string> secret_line;
};

// Opens what a send will read (every file of a folder checked, as the client does before it
// sends; its wildcards expanded here, the matches travelling as the named paths of one set), or
// reads a compare's secret and chunk list and checks the folder a receive writes in. A failure
// goes to the client as the reply, before any port opens: found once the lanes are up, it would
// leave the client waiting out their silence.
Result<JobChecked> check_job(const BootRequest& job, const Replier& reply, int in, const NoticeSink& notices) {
    JobChecked out;
    if (job.op == "send") {
        auto paths = paths_to_send(job.path, job.extra, notices);
        if (!paths) return reply.error(paths.error());
        if (job.list)
            for (const auto& p : *paths) out.listed.push_back(p.string());
        // Both ends are of one release: the client ends the copy failing with what is left out.
        auto source = open_send_source(*paths, job.xfer.verify, notices, SetPlacement::NamedFolder,
                                       NameClashes::LeaveOutNamedInOffer);
        if (!source) return reply.error(source.error());
        out.source = std::move(*source);
    } else if (job.op == "recv") {
        // A compare's secret and chunk list come ahead of the reply: they are taken first.
        if (job.seed) {
            auto line = read_client_secret(in, job.path.value_or("."), *job.seed, notices);
            if (!line) return reply.error(line.error());
            out.secret_line = std::move(*line);
        }
        if (!job.sink)
            if (auto checked = check_receive_destination(job.path.value_or(".")); !checked)
                return reply.error(checked.error());
    }
    return out;
}

// The job's own UDP port: the one asked for when it is free, else any, each with a notice saying
// why; a failure goes to the client as the reply.
Result<LanePort> open_job_port(std::uint16_t wanted, std::uint64_t lanes, const Replier& reply,
                               const NoticeSink& notices) {
    if (port_is_free(wanted)) {
        auto p = bind_udp_port(wanted, lanes);
        if (p) {
            notices.notice(
                fmt::format("this transfer opens UDP port {} for itself.", local_port(p->lanes.front().socket.get())));
            return std::move(*p);
        }
        if (p.error().os_errno() != EADDRINUSE) return reply.error(p.error());
        // Taken between the probe and the bind: the busy road below.
    }
    auto p = bind_udp_port(0, lanes);
    if (!p)
        return reply.error(
            std::move(p).error().context(fmt::format("UDP port {} is busy and no other port would open", wanted)));
    notices.notice(fmt::format("UDP port {} is already serving another transfer, so this one uses port {}.", wanted,
                               local_port(p->lanes.front().socket.get())));
    return std::move(*p);
}

// The stream road's listener on the UDP port's number, else on any free port (the reply names it):
// a TCP port of that number held by another program would otherwise cost a stream copy its try.
// None when the job is UDP only or no TCP port can be had.
std::optional<Fd> open_stream_listener(bool udp_only, std::uint16_t udp_port, std::optional<std::uint16_t>& tcp_port) {
    if (udp_only) return std::nullopt;
    std::optional<Fd> listener = open_tcp_fallback_listener(udp_port);
    if (!listener) listener = open_tcp_fallback_listener(0);
    if (listener) {
        std::uint16_t lp = socket_local_port(listener->get());
        if (lp != 0) tcp_port = lp;
    }
    return listener;
}

// A complete stream session that turned up, if none was taken yet.
void take_stream_session(chan::Receiver<std::vector<SealedStream>>& sessions,
                         std::optional<std::vector<SealedStream>>& streams) {
    if (streams) return;
    std::optional<std::vector<SealedStream>> got;
    if (sessions.try_recv(got) == chan::Status::item) streams = std::move(got);
}

Result<void> stream_road(std::vector<SealedStream> streams, const ServeRoads& roads, const BootRequest& job,
                         std::unique_ptr<Source> source) {
    trace("serving {} streams", streams.size());
    Result<void> r = roads.streams ? roads.streams(std::move(streams), job, std::move(source))
                                   : Result<void>(fail("the stream road is not available yet"));
    trace("streams done: {}", r ? std::string("Ok(())") : fmt::format("Err({})", quoted(r.error().message())));
    return r;
}

// Stops the job port's reader when serve returns, however it returns.
struct PortStop {
    std::optional<LanePort>& p;
    ~PortStop() {
        if (p) stop_port_reader(std::move(p->reader));
    }
};

// The client's secret: the line that came with the job, else the next line of input.
Result<Key32> read_job_secret(std::optional<std::string> secret_line, int in) {
    if (!secret_line) {
        auto line = read_line(in);
        if (!line) return fail(std::move(line).error().context("no secret from the client"));
        secret_line = std::move(*line);
    }
    return key_from_hex(trim_ascii(*secret_line));
}

// The accept loop and the input watcher run until serve returns. The session channel's receiving
// end is dropped first then, so that no handshake waits on it while they are joined.
struct Background {
    chan::Receiver<std::vector<SealedStream>>& sessions;
    std::jthread accept;
    std::jthread watch;
    ~Background() {
        sessions.reset();
        accept.request_stop();
        watch.request_stop();
    }
};

// First contact: lane 0's hello, unless a complete stream session turns up first (or the client's
// input closes); the road that won then carries the job.
Result<void> first_contact(LanePort& port, const Key32& secret, std::uint64_t lanes,
                           const std::vector<std::uint32_t>& ids,
                           chan::Receiver<std::vector<SealedStream>>& sessions_rx, const std::atomic<bool>& gone,
                           const ServeRoads& roads, const BootRequest& job, std::unique_ptr<Source> source,
                           const NoticeSink& notices) {
    std::vector<LaneSocket> records = std::move(port.lanes);
    LaneSocket lane0 = std::move(records.front());
    records.erase(records.begin());
    std::optional<std::vector<SealedStream>> streams;
    auto stop = [&]() {
        if (gone.load()) return true;
        take_stream_session(sessions_rx, streams);
        return streams.has_value();
    };
    // The client learnt the lane ids from the reply: its lane 0 names the first one.
    auto hello = accept_udp_hello(std::move(lane0), secret, kFirstContactWait, stop, lanes,
                                  ExpectedLanes::single_lane(ids.front()), nullptr);
    if (!hello) {
        take_stream_session(sessions_rx, streams);
        if (!streams) return std::unexpected(std::move(hello).error());
        return stream_road(std::move(*streams), roads, job, std::move(source));
    }
    streams.reset();
    std::uint64_t agreed = hello->outcome.lanes == 0 ? 1 : hello->outcome.lanes;
    return udp_road(std::move(hello->conn), agreed, std::move(records), secret, ids, job, std::move(source), notices);
}


}  // namespace

std::uint64_t serve_lane_count(std::uint64_t asked) { return asked == 0 ? 1 : std::min(asked, kMaxServeLanes); }

std::string boot_reply_line(std::optional<std::uint16_t> port, std::optional<std::uint16_t> tcp_port,
                            const std::vector<std::uint32_t>& ids, std::optional<std::string> error,
                            std::vector<std::string> paths, std::optional<msg::Why> why) {
    BootReply r;
    r.port = port;
    r.tcp_port = tcp_port;
    r.conn_ids = ids;
    r.version = this_version();
    r.error = std::move(error);
    r.why = std::move(why);
    r.paths = std::move(paths);
    return json::to_json(r) + "\n";
}

Result<std::vector<std::filesystem::path>> paths_to_send(const std::optional<std::string>& path,
                                                         const std::vector<std::string>& extra,
                                                         const NoticeSink& notices) {
    std::vector<std::filesystem::path> args;
    if (path && !path->empty()) args.emplace_back(*path);
    for (const auto& e : extra)
        if (!e.empty()) args.emplace_back(e);
    if (args.empty()) return fail("no path to send");
    return expand_send_args(args, notices);
}

Result<std::unique_ptr<Sink>> ServeSinkFactory::open(const msg::Offer& o) const {
    if (sink_) return std::unique_ptr<Sink>(std::make_unique<DiscardSink>());
    std::optional<HeldPartWait> wait;
    if (notices_) wait.emplace(kHeldPartWait, *notices_);
    const bool resume = o.resume && xfer_.resume;
    if (o.into.value_or(false))
        return open_set_receive_sink(destination_, o.size, o.mtime, resume, o.tree, o.index_len, xfer_.verify);
    return open_receive_sink(destination_, o.name, o.size, o.mtime, resume, o.tree, o.index_len, xfer_.verify);
}

Result<void> serve_job(std::string_view job_text, const ServeRoads& roads, ServeIo io) {
    // Touch the random source early, off the main thread: a slow first draw overlaps the job's work.
    std::jthread warmup([] {
        std::uint8_t b[1];
        random_bytes(b);
    });

    Replier reply{io.out};
    auto decoded = decode_job(job_text);
    if (!decoded) return fail(std::move(decoded).error().context("bad job from the client"));
    BootRequest job = std::move(*decoded);
    if (job.v != 1) return reply.error_text(fmt::format("unsupported version {}", job.v));
    if (auto homes = expand_homes(job); !homes) return reply.error(homes.error());
    JobChecked checked = OST_TRY(check_job(job, reply, io.in, io.notices));

    const std::uint64_t lanes = serve_lane_count(job.xfer.lanes);
    auto [sessions_tx, sessions_rx] = chan::make<std::vector<SealedStream>>(1);
    const std::vector<std::uint32_t> ids = random_id_block(static_cast<std::uint32_t>(lanes));
    std::optional<LanePort> port =
        OST_TRY(open_job_port(job.port != 0 ? job.port : kServePort, lanes, reply, io.notices));
    PortStop port_stop{port};
    const std::uint16_t actual = local_port(port->lanes.front().socket.get());
    std::optional<std::uint16_t> tcp_port;
    std::optional<Fd> listener = open_stream_listener(job.xfer.transport == TransportChoice::Udp, actual, tcp_port);
    reply.write(actual, tcp_port, ids, std::nullopt, std::move(checked.listed));

    Key32 secret = OST_TRY(read_job_secret(std::move(checked.secret_line), io.in));
    if (warmup.joinable()) warmup.join();

    Background background{sessions_rx, {}, {}};
    if (listener) {
        // Anyone on the path can send a copy of each stream hello ahead of the client's own: the
        // stream whose first frame opens under the session's keys is the client's, as at a lab
        // listener. An upload's client speaks first with its offer, a download's with its proof.
        StreamAcceptLimits limits;
        limits.await_first_frame = true;
        background.accept = std::jthread([l = std::move(*listener), secret, tx = std::move(sessions_tx), limits](
                                             std::stop_token stop) mutable {
            stream_listener(std::move(l), secret, std::move(tx), limits, stop);
        });
        listener.reset();
    } else {
        sessions_tx = {};
    }
    auto gone = std::make_shared<std::atomic<bool>>(false);
    background.watch = std::jthread(watch_stdin_close, io.in, gone);

    return first_contact(*port, secret, lanes, ids, sessions_rx, *gone, roads, job, std::move(checked.source),
                         io.notices);
}

}  // namespace ostrand
