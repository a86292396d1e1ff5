#pragma once
// The password-helper mode that ssh starts this program in: the prompt handed to the copy's
// password service (or the console), the answer on standard output.

#include "platform/error.hpp"

namespace ostrand::cli {

// The exit code (0 after an answer or a notice, 1 when the service has no answer), or the error
// that ends it with 1.
Result<int> run_askpass_helper();

}  // namespace ostrand::cli
