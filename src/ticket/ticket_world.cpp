#include "ticket/ticket_world.hpp"

#include <string>

#include "platform/term.hpp"

namespace ostrand {

const NoticeSink& stderr_notices() {
    static const NoticeSink sink = [](std::string_view text) { write_stderr(text); };
    return sink;
}

void notice_line(const NoticeSink& notice, std::string_view text) { notice(std::string(text) + "\n"); }

}  // namespace ostrand
