#pragma once
// The one line that ends a copy or a speed test, and the JSON run report beside it.

#include <filesystem>
#include <optional>
#include <string>

#include "engine/session/run_report.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"

namespace ostrand {

// "upload 1.00 GiB in 2.00 s = 4.29 Gb/s (… resumed from an earlier copy) over …, resent 0.10%,
// 3 extra tail copies, rtt 1 ms, BLAKE3 verified", without a line end.
std::string copy_summary_line(const RunReport& report);

// Ends a command: with `final_error` it goes into the report and no line is shown (the error line
// follows); otherwise the summary line goes to `notices` as a row (nothing when they are quiet).
// With `json` the report is written there, and a failure to write it replaces the command's own
// error. The report's run time is the process's age.
Result<void> print_copy_summary(RunReport& report, const std::optional<std::filesystem::path>& json,
                                const NoticeSink& notices, std::optional<Error> final_error);

}  // namespace ostrand
