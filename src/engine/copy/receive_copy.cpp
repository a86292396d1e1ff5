#include "engine/copy/receive_copy.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "engine/session/path_memory.hpp"
#include "engine/transport/receive_side.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/stream_receive.hpp"
#include "platform/term.hpp"
#include "platform/trace.hpp"

namespace ostrand {

std::string fetch_display_name(const std::vector<std::string>& remote_paths) {
    if (remote_paths.size() != 1) return "files";
    std::filesystem::path p(remote_paths.front());
    std::string name = p.filename().string();
    if (name.empty()) name = p.parent_path().filename().string();
    if (name == "." || name == "..") return "";
    return clean_peer_text(name);
}

std::uint64_t time_limit_ns(double seconds) {
    if (!(seconds > 0)) return 0;
    double ns = seconds * 1e9;
    if (ns >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ns);
}

double received_wire_rate(std::uint64_t bytes, std::uint64_t resumed, double seconds, std::size_t payload) {
    if (!(seconds > 0) || payload <= 48) return 0;
    double fresh = bytes > resumed ? static_cast<double>(bytes - resumed) : 0.0;
    return fresh / seconds * static_cast<double>(payload + 28) / static_cast<double>(payload - 48);
}

Result<SendParams> open_log_file(const XferOpts& opts, std::optional<double> time_limit_s) {
    SendParams p;
    p.expect_rate = opts.expect_rate;
    if (opts.max_rate > 0) p.max_rate = opts.max_rate;
    p.min_rate = opts.min_rate;
    p.start_rate = opts.start_rate;
    p.policy = opts.policy;
    p.segments = static_cast<std::size_t>(opts.gso);
    p.show_progress = opts.interactive;
    p.resume = opts.resume;
    p.progress = std::make_shared<TransferProgress>();
    if (time_limit_s) {
        p.timed = true;
        p.time_limit = time_limit_ns(*time_limit_s);
    }
    if (opts.log) {
        std::FILE* f = std::fopen(opts.log->c_str(), "w");
        if (f == nullptr) return fail_os(fmt::format("cannot create log {}", *opts.log), errno);
        std::shared_ptr<std::FILE> file(f, [](std::FILE* x) { std::fclose(x); });
        std::setvbuf(f, nullptr, _IOFBF, 8192);
        p.log = [file](const std::string& line) {
            std::fwrite(line.data(), 1, line.size(), file.get());
            if (line.empty() || line.back() != '\n') std::fputc('\n', file.get());
        };
    }
    return p;
}

void fill_report_transport(RunReport& report, const Conn& lane0) {
    set_report_transport(report, "udp");
    report.peer = lane0.peer.unmapped().to_string();
    report.mtu = lane0.datagram_size + 28;
    report.block_size = lane0.datagram_size > 48 ? lane0.datagram_size - 48 : 0;
    report.gso_segments = lane0.socket.gso_segments;
    report.gso_failed = lane0.socket.gso_failed;
    report.recv_coalescing = lane0.socket.recv_coalescing;
    report.recv_coalescing_bad_batches = lane0.socket.recv_coalescing_bad_batches;
    report.sock_snd_buf = static_cast<std::uint64_t>(std::max<std::int64_t>(lane0.socket.sock_snd_buf, 0));
    report.sock_rcv_buf = static_cast<std::uint64_t>(std::max<std::int64_t>(lane0.socket.sock_rcv_buf, 0));
}

std::optional<std::string> small_udp_buffer_warning(std::int64_t snd, std::int64_t rcv) {
    const auto small = static_cast<std::int64_t>(kSmallUdpBuffer);
    if (snd >= small && rcv >= small) return std::nullopt;
    return fmt::format(
        "small UDP socket buffers (send {} KiB, receive {} KiB). The system limits them; raise net.core.wmem_max "
        "and net.core.rmem_max (for example sysctl -w net.core.rmem_max=33554432 net.core.wmem_max=33554432).",
        std::max<std::int64_t>(snd, 0) / 1024, std::max<std::int64_t>(rcv, 0) / 1024);
}

void note_small_udp_buffers(const Conn& lane0, bool interactive) {
    if (!interactive) return;
    if (auto w = small_udp_buffer_warning(lane0.socket.sock_snd_buf, lane0.socket.sock_rcv_buf))
        write_stderr(fmt::format("ostrand: warning: {}\n", *w));
}

Result<void> finish_remote(Child& child, bool quick) {
    std::optional<ExitStatus> st;
    if (quick) {
        auto r = child.try_wait();
        if (!r) return std::unexpected(std::move(r).error());
        if (!*r) return {};
        st = **r;
    } else {
        auto r = child.wait_for(10'000);
        if (!r) return std::unexpected(std::move(r).error());
        if (!*r) {
            child.kill();
            return fail("the remote side did not confirm the copy within 10 s; check the file on the remote side");
        }
        st = **r;
    }
    if (st->code && *st->code == 0) return {};
    return failf("the remote side failed (exit {}); see its messages above", exit_code_text(*st));
}

Result<void> run_copy_from_remote(const RemoteSpec& remote, const std::vector<std::string>& remote_paths,
                                  const ClientTarget& target, const XferOpts& given, RunReport& report) {
    if (remote_paths.empty()) return fail("no remote path");
    XferOpts opts = seed_from_path_history(remote, given);
    std::vector<std::string> extra(remote_paths.begin() + 1, remote_paths.end());
    Session session = OST_TRY(open_session(remote, "send", remote_paths.front(), extra, false, opts, nullptr));

    auto factory = std::make_shared<ClientSinkFactory>(target, opts.resume, opts.verify);
    if (auto* lanes = std::get_if<std::vector<Conn>>(&session.transport)) {
        note_small_udp_buffers(lanes->front(), opts.interactive);
        RecvParams rp;
        rp.make_sink = [factory](const std::string& name, std::optional<std::uint64_t> size,
                                 std::optional<std::int64_t> mtime, bool resume, bool tree, std::uint64_t index_len) {
            return factory->open(name, size, mtime, resume, tree, index_len);
        };
        rp.base_window = kReceiveBaseWindow;
        rp.verify = opts.verify;
        rp.fsync = opts.fsync;
        rp.show_progress = opts.interactive;
        rp.progress = std::make_shared<TransferProgress>();
        const std::size_t payload = lanes->front().datagram_size;
        auto [result, lane0] = run_receive_side(std::move(*lanes), std::move(rp));
        report.cpu_s = process_cpu_seconds();
        fill_report_transport(report, lane0);
        if (!result) {
            if (session.child) session.child->kill();
            return std::unexpected(std::move(result).error());
        }
        const ReceiverReport& r = *result;
        if (r.seconds >= 5.0)
            save_path_history(remote, received_wire_rate(r.bytes, r.resumed_bytes, r.seconds, payload), 0, r.lanes);
        fill_report_from_receiver(report, r);
        report.lanes = r.lanes;
        if (session.child) return finish_remote(*session.child, r.verified);
        return {};
    }
    auto& st = std::get<StreamTransport>(session.transport);
    StreamReceiveOptions so;
    so.verify = opts.verify;
    so.fsync = opts.fsync;
    so.show_status = opts.interactive;
    auto outcome = stream_receive_file(
        std::move(st.streams),
        [factory](const msg::Offer& o) {
            return factory->open(o.name, o.size, o.mtime, o.resume, o.tree, o.index_len);
        },
        so);
    report.cpu_s = process_cpu_seconds();
    set_report_transport(report, st.label);
    report.peer = st.peer;
    if (!outcome) {
        if (session.child) session.child->kill();
        return std::unexpected(std::move(outcome).error());
    }
    // A mismatch fails the copy, so an unverified stream copy is one where no digest was compared
    // (a discard sink, or verification off): say nothing rather than report a failed check.
    StreamsReport sr{outcome->streams, outcome->bytes, outcome->resumed, outcome->seconds, outcome->verified ? std::optional<bool>(true) : std::nullopt};
    fill_report_from_streams(report, st.label, st.peer, sr);
    if (session.child) return finish_remote(*session.child, false);
    return {};
}

Result<void> copy_from_remote(const RemoteSpec& remote, const std::vector<std::string>& remote_paths,
                              const std::string& local_dest, const XferOpts& opts, RunReport& report) {
    if (remote_paths.empty()) return fail("no remote path");
    NamedTarget target{std::filesystem::path(local_dest), fetch_display_name(remote_paths)};
    return run_copy_from_remote(remote, remote_paths, ClientTarget(std::move(target)), opts, report);
}

}  // namespace ostrand
