#pragma once
// `ostrand bench [HOST]`: the bench arguments checked and handed to the engine's bench run.

#include "cli/parse/args.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

Result<void> bench_command(BenchArgs args);

}  // namespace ostrand::cli
