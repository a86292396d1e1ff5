#include "ticket/ticket_world.hpp"


#include "platform/term.hpp"

namespace ostrand {

const NoticeSink& stderr_notices() {
    static const NoticeSink sink = [](std::string_view text) { write_stderr(text); };
    return sink;
}

}  // namespace ostrand
