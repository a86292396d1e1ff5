// Preloaded into a program (LD_PRELOAD), sets its wall clock off by CLOCK_SHIFT_S seconds (signed),
// leaving the monotonic clocks alone: a host whose clock is off, for the tests of a listener's clock
// window. It asks the kernel itself, so that it needs nothing of the program's runtime.

#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

int clock_gettime(clockid_t id, struct timespec* ts) {
    static long shift = 0;
    static int read = 0;
    if (!read) {
        const char* v = getenv("CLOCK_SHIFT_S");
        shift = v ? strtol(v, NULL, 10) : 0;
        read = 1;
    }
    const long r = syscall(SYS_clock_gettime, id, ts);
    if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += shift;
    return (int)r;
}
