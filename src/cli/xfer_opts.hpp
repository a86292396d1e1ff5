#pragma once
// The transfer option group of a command that moves data, checked and turned into the engine's
// transfer options. Nothing is opened or contacted before this has passed.

#include <filesystem>
#include <optional>

#include "cli/parse/args.hpp"
#include "engine/session/boot.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

// `verify`, `fsync` and `resume` are the calling command's own (cp: not --no-verify, --fsync,
// not --no-resume; bench: none; get, send and space transfers: verify and resume).
Result<::ostrand::XferOpts> validate_xfer_args(const XferArgs& args, bool verify, bool fsync, bool resume);

// The same with the terminal test given, for tests.
Result<::ostrand::XferOpts> validate_xfer_args(const XferArgs& args, bool verify, bool fsync, bool resume,
                                               bool stderr_terminal);

// The run report's file of --json, when given.
std::optional<std::filesystem::path> json_report_file(const XferArgs& args);

}  // namespace ostrand::cli
