#pragma once
// `ostrand get https://HOST/r/TOKEN [DEST]`: every file of a package someone sent, from its link;
// `ostrand get SPACE:/PATH [DEST]` hands over to the space transfer.

#include "cli/parse/args.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

// Reads the link, asks the server for the package, lets the version check speak, makes the
// package's folders under DEST (the current folder by default), brings in the files that are not
// there yet (and, by --if-exists, those that are) and ends with the "Done:" line.
Result<void> get_package_link(GetArgs args);

// `get` of a link (get_package_link) or of a space path (space_download).
Result<void> get_command(GetArgs args);

}  // namespace ostrand::cli
