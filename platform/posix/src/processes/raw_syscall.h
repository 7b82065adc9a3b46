/*
 * System calls made without the C library, for the code that runs in a child sharing our
 * memory (the spawner's child before its exec, the job's watcher). Such code may not touch
 * errno, which the library's wrappers set in our thread's storage, nor take a lock, nor go
 * through a lazily bound library call, whose first use resolves the symbol on the child's
 * small stack. A raw call returns the result or minus the errno.
 */
#ifndef KELP_POSIX_PROCESSES_RAW_SYSCALL_H
#define KELP_POSIX_PROCESSES_RAW_SYSCALL_H

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>

/* Code that runs on a borrowed stack in a child with our memory: no sanitizer bookkeeping,
 * whose state is ours. */
#define SHARED_MEMORY_CHILD __attribute__((no_sanitize("address", "undefined")))

namespace kelp::posix
{

SHARED_MEMORY_CHILD inline long raw_syscall(long number, long a = 0, long b = 0, long c = 0,
                                            long d = 0)
{
#if defined(__x86_64__)
    register long r10 __asm__("r10") = d;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
#else
#error "the spawner's child and the job's watcher need their system calls for this machine"
#endif
}

/* A resource limit's current value; `fallback` when it cannot be read. */
SHARED_MEMORY_CHILD inline uint64_t current_limit(int resource, uint64_t fallback)
{
    uint64_t limit[2] = {fallback, fallback};
    return raw_syscall(SYS_prlimit64, 0, resource, 0, (long)limit) == 0 ? limit[0] : fallback;
}

/* The descriptors the process has from `first` on, but those in keep[0..count), as /proc/self/fd
 * lists them: false when it cannot be listed. Closing while listing is safe, the listing goes
 * by descriptor number. */
SHARED_MEMORY_CHILD inline bool close_listed_descriptors(unsigned int first, const int *keep,
                                                         int count)
{
    long dir = raw_syscall(SYS_openat, AT_FDCWD, (long)"/proc/self/fd",
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    alignas(8) char buffer[256];
    long got;
    while ((got = raw_syscall(SYS_getdents64, dir, (long)buffer, sizeof(buffer))) > 0)
        for (long at = 0; at < got;)
        {
            /* linux_dirent64: inode, offset, record length, type, name; getdents64 wrote
             * them up to `got`, which the analyzer cannot know. */
            unsigned int high = (unsigned char)buffer[at + 17]; // NOLINT(clang-analyzer-*)
            unsigned int length = (unsigned char)buffer[at + 16] | high << 8;
            const char *name = buffer + at + 19;
            at += length;
            unsigned long fd = 0;
            bool number = *name != 0;
            for (; *name; name++)
                number = number && *name >= '0' && *name <= '9' &&
                         (fd = fd * 10 + (unsigned long)(*name - '0')) < (1UL << 31);
            bool kept = !number || fd < first || (long)fd == dir;
            for (int i = 0; i < count && !kept; i++)
                kept = (unsigned long)keep[i] == fd;
            if (!kept)
                raw_syscall(SYS_close, (long)fd);
        }
    raw_syscall(SYS_close, dir);
    return got == 0;
}

/*
 * Closes every descriptor from `first` on but those in keep[0..count) (count at most 3): a
 * descriptor left open could hold a pipe open that must reach its end, or give the program
 * what is not its own. By close_range around the kept ones; where that is refused (kernels
 * before 5.9, sandboxes), the descriptors the process has, and without /proc every number
 * below the hard limit (at most 2^20): one above a lowered soft limit is still open.
 */
SHARED_MEMORY_CHILD inline void close_descriptors(unsigned int first, const int *keep = nullptr,
                                                  int count = 0)
{
    int sorted[3];
    for (int i = 0; i < count; i++)
    {
        int j = i;
        for (; j > 0 && sorted[j - 1] > keep[i]; j--)
            sorted[j] = sorted[j - 1];
        sorted[j] = keep[i];
    }
    unsigned int from = first;
    bool refused = false;
    for (int i = 0; i <= count && !refused; i++)
    {
        unsigned int to = i < count ? (unsigned int)sorted[i] : ~0U;
        if (i < count && (sorted[i] < 0 || to < from))
            continue;
        if (to > from && raw_syscall(SYS_close_range, from, i < count ? to - 1 : to, 0) != 0)
            refused = true;
        from = to + 1;
    }
    if (!refused || close_listed_descriptors(first, keep, count))
        return;
    uint64_t limit = 1048576, limits[2] = {limit, limit};
    if (raw_syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, (long)limits) == 0 && limits[1] < limit)
        limit = limits[1];
    for (uint64_t fd = first; fd < limit; fd++)
    {
        bool kept = false;
        for (int i = 0; i < count && !kept; i++)
            kept = (uint64_t)keep[i] == fd;
        if (!kept)
            raw_syscall(SYS_close, (long)fd);
    }
}

/* The kernel's sigaction record, as rt_sigaction reads and writes it (the same 32 bytes on
 * x86-64 and AArch64: handler, flags, restorer, mask). */
struct raw_sigaction
{
    uintptr_t handler;
    unsigned long flags;
    uintptr_t restorer;
    uint64_t mask;
};
constexpr long raw_sigset_size = 8;

#if defined(__x86_64__)
#define KELP_HAVE_CLONE3 1

/* The kernel's clone3 arguments, as far as the spawner uses them (the first version). */
struct clone3_arguments
{
    uint64_t flags;
    uint64_t pidfd;
    uint64_t child_tid;
    uint64_t parent_tid;
    uint64_t exit_signal;
    uint64_t stack;
    uint64_t stack_size;
    uint64_t tls;
};
/* Every handler of ours reset to the default in the child, ignored signals kept (Linux 5.5). */
constexpr uint64_t clone_clear_sighand = 0x100000000ULL;

/*
 * clone3, with the child running fn(arg) on the stack the arguments give and ending with its
 * result. The child comes back from the system call on that stack with no frame to return to,
 * so everything it does happens here: fn and arg stay in registers that the call keeps.
 * Returns the child's id, or minus the errno.
 */
inline long clone3_run(clone3_arguments *arguments, int (*fn)(void *), void *arg)
{
    register long r10 __asm__("r10") = (long)arg;
    register long r9 __asm__("r9") = (long)fn;
    long result;
    __asm__ volatile("syscall\n\t"
                     "test %%rax, %%rax\n\t"
                     "jnz 1f\n\t"
                     "xor %%ebp, %%ebp\n\t"
                     "mov %%r10, %%rdi\n\t"
                     "call *%%r9\n\t"
                     "mov %%eax, %%edi\n\t"
                     "mov %[exit_group], %%eax\n\t"
                     "syscall\n\t"
                     "hlt\n"
                     "1:"
                     : "=a"(result)
                     : "a"((long)SYS_clone3), "D"(arguments), "S"(sizeof(*arguments)), "r"(r10),
                       "r"(r9), [exit_group] "i"(SYS_exit_group)
                     : "rcx", "r11", "memory");
    return result;
}

/*
 * A child by clone3_run where the kernel takes it: true, with `pid` the child's id (or -1 and
 * errno for a real failure). False where clone3 or the flags asked for are refused (kernels
 * before 5.3, or 5.5 for clone_clear_sighand; filters; valgrind): `usable` is cleared so that
 * later calls do not ask again, and the caller makes the child another way.
 */
inline bool clone3_where_taken(clone3_arguments &arguments, int (*fn)(void *), void *arg,
                               bool &usable, pid_t &pid)
{
    if (!usable)
        return false;
    long result = clone3_run(&arguments, fn, arg);
    if (result == -ENOSYS || result == -EINVAL || result == -EPERM)
    {
        usable = false;
        return false;
    }
    if (result < 0)
        errno = (int)-result;
    pid = result < 0 ? -1 : (pid_t)result;
    return true;
}
#endif

} // namespace kelp::posix

#endif
