#pragma once

namespace ostrand::cli {

// Everything the process does after the entry has installed its fault handling: the
// password-helper test, process settings, parsing, certificates, the command and the final error
// line. Returns the exit code.
int program_main(int argc, char** argv);

}  // namespace ostrand::cli
