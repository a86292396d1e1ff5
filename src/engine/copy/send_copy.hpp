#pragma once
// One try of a copy in which this side sends: options tuned from the route's memory, the session
// opened with the far side receiving, the transfer over lanes or streams, the run report filled,
// the route remembered, and the far side's confirmation checked.

#include <optional>
#include <string>

#include "engine/session/boot.hpp"
#include "engine/session/remote_spec.hpp"
#include "engine/session/run_report.hpp"
#include "engine/transport/source.hpp"

namespace ostrand {

inline constexpr std::uint64_t kSmallSourceBytes = 524'288;

// The lane count of a copy: a small source of known size goes over one lane unless the user
// chose a count; `tuned` is what the route memory gave.
std::uint64_t lanes_for_source(std::optional<std::uint64_t> size, bool user_lanes, std::uint64_t tuned);

Error err_save_not_confirmed();

// The tries of one upload: once a try ended because the receiver kept bytes not proven to be the
// source's, the later ones offer no resume, so that a receiver that states no digest of what it
// kept starts afresh too.
class UploadTries {
public:
    // The options of the next try.
    XferOpts next(XferOpts opts) const;
    // A try's outcome, passed on.
    Result<void> ended(Result<void> outcome);

private:
    bool fresh_ = false;
};

// `time_limit_s` only for the speed test.
Result<void> copy_to_remote(const RemoteSpec& remote, Source& source, const std::optional<std::string>& path,
                            const XferOpts& opts, std::optional<double> time_limit_s, RunReport& report);

}  // namespace ostrand
