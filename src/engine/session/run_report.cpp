#include "engine/session/run_report.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "engine/transport/transfer.hpp"
#include "engine/transport/units.hpp"
#include "platform/build_version.hpp"
#include "platform/state_file.hpp"

namespace ostrand {

RunReport new_run_report(std::string_view mode, std::string_view direction) {
    RunReport r;
    r.tool = "ostrand";
    r.version = this_version();
    r.mode = std::string(mode);
    r.direction = std::string(direction);
    return r;
}

std::string run_report_json(const RunReport& report) {
    std::string text = json::to_json_pretty(report);
    text += '\n';
    return text;
}

Result<void> write_run_summary(const RunReport& report, const std::filesystem::path& path) {
    // "-" is standard output, as for curl and tar; it stays open for whatever the run writes next.
    const bool to_stdout = path == kReportToStdout;
    int fd = STDOUT_FILENO;
    if (!to_stdout) {
        // A link at the path is replaced, never written through.
        auto made = create_output_file(path, 0644);
        if (!made)
            return fail(std::move(made).error().context(fmt::format("cannot write {}", path.string()), Retry::Local));
        fd = made->release();
    }
    std::string text = run_report_json(report);
    std::string_view rest = text;
    int err = 0;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) {
            err = EIO;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!to_stdout && ::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0 && to_stdout) return fail(Error::os("cannot write the report to standard output", err));
    if (err != 0) return fail(Error::os(err));
    return {};
}

double goodput_mbps(std::uint64_t bytes, std::uint64_t resumed_bytes, double seconds) {
    if (!(seconds > 0)) return 0;
    std::uint64_t moved = bytes > resumed_bytes ? bytes - resumed_bytes : 0;
    return static_cast<double>(moved) * 8 / seconds / 1e6;
}

void set_report_transport(RunReport& report, std::string_view transport) {
    report.transport = std::string(transport);
    report.transport_label = transport_label(transport);
    report.ostrand_protocol = !transport.empty();
    if (transport.empty())
        report.protocol_version.reset();
    else
        report.protocol_version = 3;
}

void fill_report_from_sender(RunReport& report, const SenderReport& s,
                             std::optional<std::string> policy) {
    report.cc = "falcon";
    report.bytes = s.bytes;
    report.resumed_bytes = s.resumed_bytes;
    report.seconds = s.seconds;
    report.goodput_mbps = goodput_mbps(s.bytes, s.resumed_bytes, s.seconds);
    report.packets_sent = s.packets_sent;
    report.packets_retransmitted = s.packets_retransmitted;
    report.packets_tail_copies = s.packets_tail_copies;
    if (s.packets_sent > 0) {
        double sent = static_cast<double>(s.packets_sent);
        report.retransmit_ratio = static_cast<double>(s.packets_retransmitted) / sent;
        std::uint64_t lost =
            s.packets_lost > s.packets_spurious ? s.packets_lost - s.packets_spurious : 0;
        report.loss_rate_est = static_cast<double>(lost) / sent;
    } else {
        report.retransmit_ratio = 0;
        report.loss_rate_est = 0;
    }
    report.rtt_min_ms = s.rtt_min_ms;
    report.rtt_avg_ms = s.rtt_avg_ms;
    report.peak_rate_mbps = s.peak_rate_mbps;
    report.cpu_limited_s = s.cpu_limited_s;
    report.lanes = s.lanes;
    report.verified = s.verified;
    report.policy = std::move(policy);
    report.sender = s;
}

void fill_report_from_receiver(RunReport& report, const ReceiverReport& r) {
    report.bytes = r.bytes;
    report.resumed_bytes = r.resumed_bytes;
    report.seconds = r.seconds;
    report.lanes = r.lanes;
    report.goodput_mbps = goodput_mbps(r.bytes, r.resumed_bytes, r.seconds);
    if (r.verified)
        report.verified = true;
    else if (r.sender_ok == false)
        report.verified = false;
    else
        report.verified.reset();
    report.receiver = r;
}

void fill_report_from_streams(RunReport& report, std::string_view transport, std::string peer,
                              const StreamsReport& s) {
    set_report_transport(report, transport);
    report.peer = std::move(peer);
    report.bytes = s.bytes;
    report.resumed_bytes = s.resumed_bytes;
    report.seconds = s.seconds;
    report.verified = s.verified;
    report.goodput_mbps = goodput_mbps(s.bytes, s.resumed_bytes, s.seconds);
    report.streams = s;
}

void fill_report_from_failed(RunReport& report, const TransferProgress& progress) {
    report.bytes = progress.held_at_end.load();
    report.resumed_bytes = std::min(progress.base_bytes.load(), report.bytes);
}

std::uint64_t moved_bytes(const RunReport& report) {
    return report.bytes > report.resumed_bytes ? report.bytes - report.resumed_bytes : 0;
}

void fill_report_identical(RunReport& report, std::uint64_t size) {
    report.bytes = size;
    report.resumed_bytes = size;
    report.verified = true;
}

void set_report_paths(RunReport& report, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    report.sources.assign(paths.begin(), paths.end() - 1);
    report.destination = paths.back();
}

void set_report_error(RunReport& report, const Error& error) { report.error = error.chain_text(); }

}  // namespace ostrand

namespace ostrand::json {

void Codec<AttemptReport>::write(Writer& w, const AttemptReport& a) {
    w.begin_object();
    w.key("n");
    w.u64(a.n);
    w.key("seconds");
    w.f64(a.seconds);
    w.key("bytes");
    w.u64(a.bytes);
    if (a.error) {
        w.key("error");
        w.string(*a.error);
    }
    if (a.waited_s != 0) {
        w.key("waited_s");
        w.f64(a.waited_s);
    }
    w.end_object();
}

void Codec<RunReport>::write(Writer& w, const RunReport& r) {
    auto text = [&](std::string_view k, std::string_view v) {
        w.key(k);
        w.string(v);
    };
    auto u64 = [&](std::string_view k, std::uint64_t v) {
        w.key(k);
        w.u64(v);
    };
    auto f64 = [&](std::string_view k, double v) {
        w.key(k);
        w.f64(v);
    };
    auto flag = [&](std::string_view k, bool v) {
        w.key(k);
        w.boolean(v);
    };
    auto value = [&](std::string_view k, const auto& v) {
        w.key(k);
        write_value(w, v);  // an absent optional is written as null
    };

    w.begin_object();
    text("tool", r.tool);
    text("version", r.version);
    text("mode", r.mode);
    text("direction", r.direction);
    text("transport", r.transport);
    if (!r.transport_label.empty()) text("transport_label", r.transport_label);
    flag("ostrand_protocol", r.ostrand_protocol);
    if (r.protocol_version) u64("protocol_version", *r.protocol_version);
    value("policy", r.policy);
    if (!r.cc.empty()) text("cc", r.cc);
    text("peer", r.peer);
    u64("mtu", r.mtu);
    u64("block_size", r.block_size);
    u64("gso_segments", r.gso_segments);
    if (r.recv_coalescing) flag("recv_coalescing", true);
    if (r.recv_coalescing_bad_batches != 0)
        u64("recv_coalescing_bad_batches", r.recv_coalescing_bad_batches);
    u64("bytes", r.bytes);
    u64("resumed_bytes", r.resumed_bytes);
    f64("seconds", r.seconds);
    f64("goodput_mbps", r.goodput_mbps);
    u64("packets_sent", r.packets_sent);
    u64("packets_retransmitted", r.packets_retransmitted);
    u64("packets_tail_copies", r.packets_tail_copies);
    f64("retransmit_ratio", r.retransmit_ratio);
    f64("loss_rate_est", r.loss_rate_est);
    f64("rtt_min_ms", r.rtt_min_ms);
    f64("rtt_avg_ms", r.rtt_avg_ms);
    f64("peak_rate_mbps", r.peak_rate_mbps);
    f64("cpu_s", r.cpu_s);
    f64("cpu_limited_s", r.cpu_limited_s);
    if (r.lanes != 0) u64("lanes", r.lanes);
    flag("gso_failed", r.gso_failed);
    u64("sock_snd_buf", r.sock_snd_buf);
    u64("sock_rcv_buf", r.sock_rcv_buf);
    value("verified", r.verified);
    value("error", r.error);
    value("sender", r.sender);
    value("receiver", r.receiver);
    value("streams", r.streams);
    if (!r.attempts.empty()) value("attempts", r.attempts);
    if (!r.routes.empty()) value("routes", r.routes);
    if (!r.sources.empty()) {
        value("sources", r.sources);
        text("destination", r.destination);
        value("files", r.files);
        f64("run_seconds", r.run_seconds);
    }
    w.end_object();
}

}  // namespace ostrand::json
