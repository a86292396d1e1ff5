#pragma once
// For ticket tests against the HTTPS test server (the server tests' fixture) with a world whose
// questions get scripted replies.

#include <string>
#include <vector>

#include "api/ticket_server_fixture.hpp"
#include "server_transfer/vocab/ticket_world.hpp"

namespace ostrand {

// A world whose clock costs no time, whose notices are kept in `said` and whose questions, kept in
// `asked`, all get `answer`.
struct ScriptedWorld {
    testserver::FakeClock clock;
    std::string said;
    std::vector<std::string> asked;
    ReplaceAnswer answer = ReplaceAnswer::Keep;
    bool terminal = false;  // the notices reach a terminal of no fixed width

    TicketWorld world() {
        TicketWorld w{.notice = [this](std::string_view text) { said += text; }};
        w.clock = &clock.clock();
        w.ask = [this](std::string_view question) {
            asked.emplace_back(question);
            return answer;
        };
        if (terminal) w.notice = w.notice.on_terminal([] { return std::size_t{0}; });
        return w;
    }
};

}  // namespace ostrand
