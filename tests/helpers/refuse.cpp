/*
 * A sandbox that refuses system calls, for the end-to-end tests of what start does where a
 * filter takes a call away: `refuse NAME=ERRNO[,NAME=ERRNO...] PROGRAM [ARGS...]` installs a
 * seccomp filter under which each named call fails with that errno (ENOSYS or EPERM), then
 * executes the program, which keeps the filter, as do its children.
 */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef SYS_pidfd_send_signal
// Fallbacks for kernel headers that lack these names. The three numbers are the same on x86-64 and
// arm64, the two architectures that FILTER_ARCH covers.
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef SYS_clone3
#define SYS_clone3 435
#endif

#if defined(__x86_64__)
#define FILTER_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define FILTER_ARCH AUDIT_ARCH_AARCH64
#endif

// Gives -1 for a name outside the table, which main rejects; the numbers in the table are never
// negative, so the two cannot be confused.
static long call_number(const std::string &name)
{
    static const struct
    {
        const char *name;
        long number;
    } calls[] = {{"pidfd_send_signal", SYS_pidfd_send_signal},
                 {"close_range", SYS_close_range},
                 {"clone3", SYS_clone3},
                 {"prctl", SYS_prctl}};
    for (const auto &c : calls)
        if (name == c.name)
            return c.number;
    return -1;
}

static int error_number(const std::string &name)
{
    return name == "ENOSYS" ? ENOSYS : name == "EPERM" ? EPERM : -1;
}

int main(int argc, char **argv)
{
    if (argc < 3)
    {
        fprintf(stderr, "usage: refuse NAME=ERRNO[,NAME=ERRNO...] PROGRAM [ARGS...]\n");
        return 2;
    }
    // Call numbers differ between architectures, so the architecture is compared first: on a match
    // the jump skips the ALLOW and the call number is loaded, otherwise the call is let through
    // unexamined.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    std::string spec = argv[1];
    // The bound is <= so that an empty item is seen too: in "clone3=EPERM," the second round
    // starts at 13, the size, finds "" and exits with 2 instead of ignoring the stray comma.
    for (size_t at = 0; at <= spec.size();)
    {
        size_t end = spec.find(',', at);
        if (end == std::string::npos)
            end = spec.size();
        std::string item = spec.substr(at, end - at);
        size_t eq = item.find('=');
        long number = eq == std::string::npos ? -1 : call_number(item.substr(0, eq));
        int error = eq == std::string::npos ? -1 : error_number(item.substr(eq + 1));
        if (number < 0 || error < 0)
        {
            fprintf(stderr, "refuse: cannot refuse '%s'\n", item.c_str());
            return 2;
        }
        // Two instructions for each item: if the loaded number is equal, control falls into the
        // errno return, otherwise it skips that one and reaches the next comparison. One item
        // makes a filter of 7 instructions, with the final ALLOW.
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned int)number, 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned int)error));
        at = end + 1;
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program = {(unsigned short)filter.size(), filter.data()};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process. It is set
    // before the filter is in force, so the order also holds when prctl itself is one of the
    // refused calls.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program))
    {
        perror("refuse: seccomp");
        return 2;
    }
    execv(argv[2], argv + 2);
    perror("refuse: exec");
    return 127;
}
