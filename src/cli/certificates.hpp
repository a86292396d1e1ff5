#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace ostrand::cli {

// Loads the extra trusted certificates (the --ca-file list, OSTRAND_CA_FILE and the desktop
// application's file) into the process-wide list before any command runs. Loading is not built
// yet: this succeeds without reading anything.
Result<void> load_trusted_certificates(const std::vector<std::string>& ca_files);

}  // namespace ostrand::cli
