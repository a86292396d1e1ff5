/*
 * Gathers what a UDP send runs with, and reports on the connection it uses. The options are copied
 * into a SendParams, joined by a status line observer, a fresh progress object and, when a log is
 * asked for, a callback that owns the log file. Once there is a connection, its socket's figures
 * fill the run report, and its two buffer sizes decide whether an interactive user is warned.
 */
#include "engine/session/transfer_setup.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "engine/session/status_line.hpp"
#include "platform/notices.hpp"
#include "platform/state_file.hpp"
#include "platform/term.hpp"

namespace ostrand {

// Goes through nanoseconds held as a double, so 1.5 gives 1,500,000,000. The negated comparison
// also catches NaN, which gives an empty span just as zero does.
Duration time_limit_span(double seconds) {
    if (!(seconds > 0)) return Duration{};
    const double ns = seconds * static_cast<double>(to_ns(kSec));
    // The literal rounds to 2^64 as a double. Casting a value that large to 64 bits would be
    // undefined, so it saturates before the cast.
    if (ns >= 18446744073709551615.0) return Duration::max();
    return duration_from_ns(static_cast<std::uint64_t>(ns));
}

Result<SendParams> open_log_file(const XferOpts& opts, std::optional<double> time_limit_s) {
    SendParams p;
    p.expect_rate = opts.expect_rate;
    if (opts.max_rate > 0) p.max_rate = opts.max_rate;
    p.min_rate = opts.min_rate;
    p.start_rate = opts.start_rate;
    p.policy = opts.policy;
    p.segments = static_cast<std::size_t>(opts.gso);
    p.observer = status_line_observer(opts.interactive, opts.notices);
    p.resume = opts.resume;
    p.progress = std::make_shared<TransferProgress>();
    if (time_limit_s) {
        p.timed = true;
        p.time_limit = time_limit_span(*time_limit_s);
    }
    if (opts.log) {
        // Written through the whole transfer: made afresh at once, so a link at the path is
        // replaced rather than written through.
        const std::string where = fmt::format("cannot create log {}", *opts.log);
        auto made = create_output_file(*opts.log, 0666);
        if (!made) return fail(std::move(made).error().context(where, Retry::Local));
        std::FILE* f = ::fdopen(made->fd(), "w");
        if (f == nullptr) return fail_os(where, errno, Retry::Local);
        (void)made->release();
        // The stream now owns the descriptor, and closes it when the last copy of the callback
        // below is gone.
        std::shared_ptr<std::FILE> file(f, [](std::FILE* x) { std::fclose(x); });
        std::setvbuf(f, nullptr, _IOFBF, 8192);
        p.log = [file](const std::string& line) {
            std::fwrite(line.data(), 1, line.size(), file.get());
            // An empty line is tested first because back() needs a character; it is written as a
            // blank line.
            if (line.empty() || line.back() != '\n') std::fputc('\n', file.get());
        };
    }
    return p;
}

void fill_report_transport(RunReport& report, const Conn& lane0) {
    set_report_transport(report, "udp");
    report.peer = lane0.peer.unmapped().to_string();
    report.mtu = lane0.datagram_size + 28;
    // The size is unsigned, so a datagram of 48 bytes or fewer gives 0 instead of wrapping; 1400
    // gives 1352.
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
    // One small buffer is enough to warn; exactly 8,388,608 bytes passes.
    if (snd >= small && rcv >= small) return std::nullopt;
    return fmt::format(
        "small UDP socket buffers (send {} KiB, receive {} KiB). The system limits them; raise net.core.wmem_max "
        "and net.core.rmem_max (for example sysctl -w net.core.rmem_max=33554432 net.core.wmem_max=33554432).",
        std::max<std::int64_t>(snd, 0) / 1024, std::max<std::int64_t>(rcv, 0) / 1024);
}

void note_small_udp_buffers(const Conn& lane0, const XferOpts& opts) {
    if (!opts.interactive) return;
    if (auto w = small_udp_buffer_warning(lane0.socket.sock_snd_buf, lane0.socket.sock_rcv_buf))
        opts.notices.warning(*w);
}

}  // namespace ostrand
