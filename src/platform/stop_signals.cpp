#include "platform/stop_signals.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "platform/pty.hpp"
#include "platform/state_file.hpp"

namespace ostrand {

namespace {

struct StopWorkList {
    std::mutex mutex;
    std::uint64_t next_id = 0;
    std::uint64_t next_last_id = std::uint64_t{1} << 63;  // ordered after every first one
    std::map<std::uint64_t, std::function<void()>> work;
};

// Never destroyed: the stop thread may run it while the process exits.
StopWorkList& stop_work_list() {
    static auto* list = new StopWorkList;
    return *list;
}

}  // namespace

StopWork::StopWork(std::function<void()> work, When when) {
    auto& list = stop_work_list();
    std::lock_guard l(list.mutex);
    id_ = when == When::Last ? list.next_last_id++ : list.next_id++;
    list.work.emplace(id_, std::move(work));
}

StopWork::~StopWork() {
    auto& list = stop_work_list();
    std::lock_guard l(list.mutex);
    list.work.erase(id_);
}

void StopWork::end_with(const std::function<void()>& last) {
    auto& list = stop_work_list();
    std::lock_guard l(list.mutex);
    list.work.erase(id_);
    last();
}

void run_stop_work() {
    auto& list = stop_work_list();
    std::lock_guard l(list.mutex);
    for (auto& [id, work] : list.work) work();
}

namespace {

std::atomic<bool> stop_taken{false};

bool is_stop_signal(const sigset_t& set) {
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        if (sigismember(&set, s) == 1) return true;
    return false;
}

// The same, the list left locked until the process ends: a sink whose record was just written
// must not go on to put its file in place (or drop it) with the record left beside it.
void run_stop_work_to_the_end() {
    auto& list = stop_work_list();
    list.mutex.lock();
    for (auto& [id, work] : list.work) work();
}

}  // namespace

void take_stop_signals(std::function<void()> on_stop) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, on_stop = std::move(on_stop)]() mutable {
        int got = 0;
        while (sigwait(&set, &got) != 0) {
        }
        stop_taken.store(true);
        // A secret being read has the terminal's echo off; the handler that would put it back
        // never runs while this thread takes the signals.
        restore_echo_on_stop();
        auto finish = [on_stop = std::move(on_stop)] {
            run_stop_work_to_the_end();
            if (on_stop) on_stop();
            // A record another thread was replacing would stay as a temporary beside it.
            remove_state_temps_in_flight();
            std::_Exit(kStoppedExitCode);
        };
        // The work may wait long on a slow or hung disk: a second stop signal ends the process at
        // once, as the user asks, rather than go unheard. Records are renamed into place whole. A
        // closing terminal hangs up both through the kernel and through the shell: a hang-up
        // asks nothing new.
        try {
            std::thread(finish).detach();
        } catch (const std::system_error&) {
            finish();
        }
        while (sigwait(&set, &got) != 0 || got == SIGHUP) {
        }
        std::_Exit(kStoppedExitCode);
    }).detach();
}

bool stop_signal_came() {
    if (stop_taken.load()) return true;
    sigset_t pending;
    sigemptyset(&pending);
    return ::sigpending(&pending) == 0 && is_stop_signal(pending);
}

void await_stop_end() {
    for (;;) ::pause();
}

}  // namespace ostrand
