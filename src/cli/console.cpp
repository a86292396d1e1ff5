#include "cli/console.hpp"

#include "platform/term.hpp"

namespace ostrand::cli {

const NoticeSink& console_notices() {
    static const NoticeSink sink =
        stderr_is_terminal() ? stderr_notices().on_terminal([] { return terminal_columns(); }) : stderr_notices();
    return sink;
}

}  // namespace ostrand::cli
