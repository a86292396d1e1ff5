#include "server_wait/work_wait.hpp"

namespace ostrand {

void ask_while(const WaitClock& clock, const std::function<std::optional<AskAgain>()>& ask) {
    const auto began = clock.steady();
    for (;;) {
        const std::optional<AskAgain> again = ask();
        if (!again || clock.steady() - began >= again->within) return;
        clock.sleep(again->after);
    }
}

}  // namespace ostrand
