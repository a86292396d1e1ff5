#pragma once
// How a try of a copy with a far side ends here, whichever way the data went: a stream copy's
// outcome in the run report, and the far side's ssh child waited for or stopped.

#include <optional>
#include <string_view>
#include <utility>

#include "engine/session/run_report.hpp"
#include "engine/session/session.hpp"
#include "engine/transport/transfer.hpp"
#include "platform/process.hpp"

namespace ostrand {

// The far side's failures of a try, named after the host as the user gave it.
Result<void> from_host(Result<void> r, std::string_view host);

// Quick: look once (still running is success). Else wait up to 10 s, then stop it and fail.
Result<void> finish_remote(Child& child, bool quick);
// The same for a session's ssh child; a copy its far side confirmed then leaves the far side to end
// on its own (leave_far_side).
Result<void> finish_remote(Session& session, bool confirmed);

// What a stream copy's outcome (sending or receiving) says in the run report. A mismatch fails the
// copy, so an unverified stream copy is one where no digest was compared (a discard sink, or
// verification off): it says nothing then rather than report a failed check.
template <class Outcome>
Result<StreamsReport> streams_report(Result<Outcome> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome).error());
    return StreamsReport{outcome->streams, outcome->bytes, outcome->resumed, outcome->seconds,
                         outcome->verified ? std::optional<bool>(true) : std::nullopt};
}

// The end of a copy over the session's streams: the run report filled from the outcome, or from
// the progress when it failed; then the far side's child stopped after a failure, waited for after
// a success.
Result<void> finish_stream_copy(Session& session, const StreamTransport& streams, Result<StreamsReport> outcome,
                                const TransferProgress& progress, RunReport& report);

}  // namespace ostrand
