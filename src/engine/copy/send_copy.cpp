#include "engine/copy/send_copy.hpp"

#include <cmath>

#include "engine/copy/copy_end.hpp"
#include "engine/data/tree_source.hpp"
#include "engine/session/path_memory.hpp"
#include "engine/session/session.hpp"
#include "engine/session/status_line.hpp"
#include "engine/session/transfer_setup.hpp"
#include "engine/stream/stream_send.hpp"
#include "engine/transport/send_side.hpp"
#include "engine/transport/transfer.hpp"
#include "platform/poll.hpp"

namespace ostrand {

std::uint64_t lanes_for_source(std::optional<std::uint64_t> size, bool user_lanes, std::uint64_t tuned) {
    if (!user_lanes && size && *size < kSmallSourceBytes) return 1;
    return tuned;
}

Error err_save_not_confirmed() {
    return Error::msg("the server did not confirm that it saved the file, so it may not be there; send it again")
        .retry(Retry::Again);
}

namespace {

double saved_rate(const SenderReport& s) {
    const bool a = std::isfinite(s.end_rate), b = std::isfinite(s.end_btl_bw);
    if (a && b) return std::min(s.end_rate, s.end_btl_bw);
    if (a) return s.end_rate;
    if (b) return s.end_btl_bw;
    return 0;
}

// The files a source carries: a folder's or a set's, else its one file.
std::uint64_t files_offered(const Source& source) {
    if (const auto* tree = dynamic_cast<const TreeSource*>(&source)) return tree->listing().slots.size();
    return 1;
}

}  // namespace

XferOpts UploadTries::next(XferOpts opts) const {
    if (fresh_) opts.resume = false;
    return opts;
}

Result<void> UploadTries::ended(Result<void> outcome) {
    if (!outcome && kept_part_was_unproven(outcome.error())) fresh_ = true;
    return outcome;
}

Result<void> copy_to_remote(const RemoteSpec& remote, Source& source, const std::optional<std::string>& path,
                            const XferOpts& given, std::optional<double> time_limit_s, RunReport& report) {
    const bool sink = source.synthetic();
    report.files = files_offered(source);
    const bool user_lanes = given.lanes != 0;
    XferOpts opts = seed_from_path_history(remote, given);
    opts.lanes = lanes_for_source(source.size(), user_lanes, opts.lanes);
    Session session = OST_TRY(open_session(remote, "recv", path, {}, sink, opts, nullptr));

    if (auto* lanes = std::get_if<std::vector<Conn>>(&session.transport)) {
        note_small_udp_buffers(lanes->front(), opts);
        auto params = open_log_file(opts, time_limit_s);
        if (!params) return std::unexpected(std::move(params).error());
        params->far_end = far_end_check(session);
        auto [result, lane0] = run_send_side(std::move(*lanes), source, *params);
        params->log = nullptr;  // flushes and closes the rate log
        report.cpu_s = process_cpu_seconds();
        if (!result) {
            fill_report_transport(report, lane0);
            fill_report_from_failed(report, *params->progress);
            Error e = explained_by_far_end(session, std::move(result).error());
            if (session.child) session.child->kill();
            return std::unexpected(std::move(e));
        }
        const SenderReport& s = *result;
        save_path_history(remote, saved_rate(s), s.rtt_min_ms, s.lanes);
        fill_report_from_sender(report, s, std::string(policy_name(opts.policy)));
        fill_report_transport(report, lane0);
        if (!session.child) {
            if (!s.close_confirmed) return std::unexpected(err_save_not_confirmed());
            return {};
        }
        return finish_remote(session, s.close_confirmed);
    }
    auto& st = std::get<StreamTransport>(session.transport);
    StreamSendSettings ss;
    if (time_limit_s) ss.time_limit = time_limit_span(*time_limit_s);
    ss.rate = opts.max_rate;
    ss.observer = status_line_observer(opts.interactive, opts.notices);
    ss.resume = opts.resume;
    ss.progress = std::make_shared<TransferProgress>();
    auto out = send_over_streams(std::move(st.streams), source, ss);
    return finish_stream_copy(session, st, streams_report(std::move(out)), *ss.progress, report);
}

}  // namespace ostrand
