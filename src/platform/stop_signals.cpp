#include "platform/stop_signals.hpp"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <pthread.h>

#include "platform/pty.hpp"

namespace ostrand {

void take_stop_signals(std::function<void()> on_stop) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, on_stop = std::move(on_stop)] {
        int got = 0;
        while (sigwait(&set, &got) != 0) {
        }
        // A secret being read has the terminal's echo off; the handler that would put it back
        // never runs while this thread takes the signals.
        restore_echo_on_stop();
        on_stop();
        std::_Exit(kStoppedExitCode);
    }).detach();
}

}  // namespace ostrand
