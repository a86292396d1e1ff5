#include "platform/thread.hpp"

#include <string>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrand {

void set_thread_name(std::string_view name) {
    std::string n(name.substr(0, 15));
    pthread_setname_np(pthread_self(), n.c_str());
}

namespace {

// A nice value applies per thread on Linux; lowering it needs privilege, so this may fail.
void set_thread_nice(int nice) {
    pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

}  // namespace

void raise_thread_priority() { set_thread_nice(-10); }

void raise_thread_priority_above_lanes() { set_thread_nice(-20); }

void raise_process_priority() { (void)::setpriority(PRIO_PROCESS, 0, -5); }

}  // namespace ostrand
