#include "ticket/ticket_world.hpp"

#include <string>

namespace ostrand {

void notice_line(const NoticeSink& notice, std::string_view text) { notice(std::string(text) + "\n"); }

}  // namespace ostrand
