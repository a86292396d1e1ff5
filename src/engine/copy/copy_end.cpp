#include "engine/copy/copy_end.hpp"

#include "engine/transport/transfer.hpp"
#include "platform/poll.hpp"

namespace ostrand {

Result<void> from_host(Result<void> r, std::string_view host) {
    if (!r) return std::unexpected(std::move(r).error().on_side(std::string(host)));
    return r;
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
            return fail("the remote side did not confirm the copy within 10 s; check the file on the remote side",
                        Retry::Again);
        }
        st = **r;
    }
    if (st->code && *st->code == 0) return {};
    return failf("the remote side failed (exit {}); see its messages above", exit_code_text(*st));
}

Result<void> finish_remote(Session& session, bool confirmed) {
    auto done = finish_remote(*session.child, confirmed);
    if (done && confirmed) leave_far_side(session);
    return done;
}

Result<void> finish_stream_copy(Session& session, const StreamTransport& streams, Result<StreamsReport> outcome,
                                const TransferProgress& progress, RunReport& report) {
    report.cpu_s = process_cpu_seconds();
    set_report_transport(report, streams.label);
    report.peer = streams.peer;
    if (!outcome) {
        fill_report_from_failed(report, progress);
        Error e = explained_by_far_end(session, std::move(outcome).error());
        if (session.child) session.child->kill();
        return std::unexpected(std::move(e));
    }
    fill_report_from_streams(report, streams.label, streams.peer, *outcome);
    if (session.child) return finish_remote(*session.child, false);
    return {};
}

}  // namespace ostrand
