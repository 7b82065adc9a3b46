/*
 * Thread and process ids and the tick count.
 *
 * The diagnostics call these while they write a record header (see core.h).
 */
#include "core/core.h"

#include <time.h>
#include <unistd.h>

/* The kernel's id of the thread, as ps -L and /proc/<pid>/task show it; the main thread's id
 * is the process id. */
DWORD WINAPI GetCurrentThreadId(void)
{
    return (DWORD)gettid();
}

DWORD WINAPI GetCurrentProcessId(void)
{
    return (DWORD)getpid();
}

/* Milliseconds since the system started, counting time spent suspended as Windows does, and
 * wrapping around after 49.7 days like the 32-bit Windows value. */
DWORD WINAPI GetTickCount(void)
{
    struct timespec now;
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        clock_gettime(CLOCK_MONOTONIC, &now);
    return (DWORD)((uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000);
}
