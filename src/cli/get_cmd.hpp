#pragma once
// `ostrand get https://HOST/r/TOKEN [DEST]`: every file of a package someone sent, from its link
// (run_package_job); `ostrand get SPACE:/PATH [DEST]`: one file of a space (run_space_job).

#include "cli/parse/args.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

// The package behind the link, brought under DEST (the current folder by default).
Result<void> get_package_link(GetArgs args);

// `get` of a link (get_package_link) or of a space path.
Result<void> get_command(GetArgs args);

}  // namespace ostrand::cli
