/*
 * A heap that runs short once. Linked into a start of its own, these malloc, calloc and
 * realloc stand in for the C library's (in a plain build every caller in the process reaches
 * them, the C library's own functions included; a sanitizer's interceptors of such functions
 * allocate on their own), and operator new goes through them too. They count the requests
 * from process start; with KELP_TEST_FAIL_ALLOCATION=N the Nth request fails, as a real
 * shortage hits one request, and every other one is served by the allocator underneath.
 * With the variable set (0: nothing fails), ExitProcess reports the count on standard error
 * as "kelp-test: allocations N", so that a test can learn how many requests a run makes and
 * whether its fault was reached. In a sanitizer build, KELP_TEST_LEAK_CHECK set makes it ask
 * LeakSanitizer for its report of unreachable blocks there too: _exit skips the report that
 * the sanitizer makes at exit.
 *
 * Underneath is the sanitizer's allocator when there is one (its malloc is a weak symbol that
 * this file overrides; its checks stay in force), glibc's otherwise. Blocks are freed by
 * whichever free the process has: it is that same allocator's.
 */
#include "core/core.h"

#include <new>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C"
{
    void *__libc_malloc(size_t size);
    void *__libc_calloc(size_t count, size_t size);
    void *__libc_realloc(void *block, size_t size);
    /* AddressSanitizer's entries, present only in a sanitizer build. */
    __attribute__((weak)) void *__interceptor_malloc(size_t size);
    __attribute__((weak)) void *__interceptor_calloc(size_t count, size_t size);
    __attribute__((weak)) void *__interceptor_realloc(void *block, size_t size);
    __attribute__((weak)) int __lsan_do_recoverable_leak_check();
}

/*
 * The sanitizer's own start-up allocates through here before its shadow memory exists, so
 * nothing on this road may be instrumented or call an intercepted function.
 */
#define NOT_INSTRUMENTED __attribute__((no_sanitize("address", "undefined")))

namespace
{

unsigned long requests;
unsigned long failing = (unsigned long)-1; /* not read yet */

/* Read once the C library has the environment: a sanitizer's start-up allocates before
 * that, and those requests are counted but never fail. */
NOT_INSTRUMENTED unsigned long failing_request()
{
    if (failing == (unsigned long)-1 && environ)
    {
        const char *value = getenv("KELP_TEST_FAIL_ALLOCATION");
        unsigned long n = 0;

        for (; value && *value >= '0' && *value <= '9'; value++)
            n = n * 10 + (unsigned long)(*value - '0');
        failing = n;
    }
    return failing;
}

/* Counts this request; true when it is the one to fail. */
NOT_INSTRUMENTED bool fails()
{
    if (__atomic_add_fetch(&requests, 1, __ATOMIC_RELAXED) != failing_request())
        return false;
    errno = ENOMEM;
    return true;
}

} // namespace

extern "C" NOT_INSTRUMENTED void *malloc(size_t size)
{
    if (fails())
        return nullptr;
    return __interceptor_malloc ? __interceptor_malloc(size) : __libc_malloc(size);
}

extern "C" NOT_INSTRUMENTED void *calloc(size_t count, size_t size)
{
    if (fails())
        return nullptr;
    return __interceptor_calloc ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}

/* A refused realloc leaves the block as it was. */
extern "C" NOT_INSTRUMENTED void *realloc(void *block, size_t size)
{
    if (fails())
        return nullptr;
    return __interceptor_realloc ? __interceptor_realloc(block, size) : __libc_realloc(block, size);
}

/* The sanitizer's operator new would bypass malloc; these take the same road in every build. */
void *operator new(size_t size)
{
    if (void *block = malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}

void *operator new[](size_t size)
{
    return operator new(size);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return malloc(size ? size : 1);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return malloc(size ? size : 1);
}

void operator delete(void *block) noexcept
{
    free(block);
}

void operator delete[](void *block) noexcept
{
    free(block);
}

void operator delete(void *block, size_t) noexcept
{
    free(block);
}

void operator delete[](void *block, size_t) noexcept
{
    free(block);
}

void operator delete(void *block, const std::nothrow_t &) noexcept
{
    free(block);
}

void operator delete[](void *block, const std::nothrow_t &) noexcept
{
    free(block);
}

/* The layer's ExitProcess, with the count before the end. */
void WINAPI ExitProcess(UINT exit_code)
{
    if (getenv("KELP_TEST_FAIL_ALLOCATION"))
        fprintf(stderr, "kelp-test: allocations %lu\n",
                __atomic_load_n(&requests, __ATOMIC_RELAXED));
    if (getenv("KELP_TEST_LEAK_CHECK") && __lsan_do_recoverable_leak_check)
        __lsan_do_recoverable_leak_check();
    kelp::posix::run_before_exit();
    fflush(nullptr);
    _exit((int)exit_code);
}
