#pragma once
// The transfer option group of a command that moves data, checked and turned into the engine's
// transfer options. Nothing is opened or contacted before this has passed.

#include <filesystem>
#include <optional>

#include "cli/parse/args.hpp"
#include "engine/copy/retry.hpp"
#include "engine/session/boot.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"

namespace ostrand::cli {

// What the calling command decides itself of a transfer's checks (cp: from --no-verify, --fsync
// and --no-resume; bench: none of them; get, send and space transfers: verify and resume).
struct TransferChecks {
    bool verify = false;  // read the written result back and compare its BLAKE3
    bool fsync = false;   // flush to stable storage before the commit
    bool resume = false;  // carry on from what an earlier run left
};

Result<::ostrand::XferOpts> validate_xfer_args(const XferArgs& args, TransferChecks checks);

// The same with the sink the lines go to given, for tests: live lines are shown when it reaches a
// terminal and --quiet is not given.
Result<::ostrand::XferOpts> validate_xfer_args(const XferArgs& args, TransferChecks checks, const NoticeSink& notices);

// The tries of --retry-max, --retry-for and --no-retry: a --retry-max of 0 counts as 1.
Result<::ostrand::RetryPolicy> retry_policy_of(const RetryArgs& args);

// The run report's file of --json, when given.
std::optional<std::filesystem::path> json_report_file(const XferArgs& args);

}  // namespace ostrand::cli
