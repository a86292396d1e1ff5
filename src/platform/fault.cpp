#include "platform/fault.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <unistd.h>

#include "platform/notices.hpp"

namespace ostrand {

namespace {

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void on_terminate() {
    std::string what = "terminated";
    if (auto ep = std::current_exception()) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            what = "uncaught exception";
        }
    }
    fault(what);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__has_feature)
#define OST_FAULT_SIGNALS 1
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer)
#define OST_FAULT_SIGNALS 1
#endif
#endif

#ifdef OST_FAULT_SIGNALS
void on_signal(int sig) {
    // Only async-signal-safe calls here.
    const char* name = sig == SIGSEGV ? "segmentation fault"
                       : sig == SIGBUS ? "bus error"
                       : sig == SIGFPE ? "arithmetic fault"
                       : sig == SIGILL ? "illegal instruction"
                                       : "abort";
    // Signal-safe, so not through a sink: the prefix and the kind, written as they stand.
    write_all(2, kNoticePrefix.data(), kNoticePrefix.size());
    write_all(2, "fault: ", 7);
    write_all(2, name, std::strlen(name));
    write_all(2, "\n", 1);
    _exit(101);
}
#endif

}  // namespace

void fault(std::string_view message) {
    std::fflush(stdout);
    std::string line(kNoticePrefix);
    line.append("fault: ").append(message);
    line.push_back('\n');
    write_all(2, line.data(), line.size());
    _exit(101);
}

void install_fault_handlers() {
    std::set_terminate(on_terminate);
#ifdef OST_FAULT_SIGNALS
    // A stack overflow can only be reported from a stack of its own.
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &sa, nullptr);
#endif
}

}  // namespace ostrand
