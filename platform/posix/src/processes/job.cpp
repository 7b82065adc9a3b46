/*
 * Job objects, for what a launcher needs of them: with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE a
 * member is ended when the job's last handle closes, also when its owner dies of SIGKILL.
 * Processes that a member starts are outside the job (silent breakaway): only the member
 * itself is ended.
 *
 * The owner's death cannot run code, so each member gets a watcher: a small process that
 * holds the member's pidfd (never its pid, which could be reused) and the read end of a pipe
 * whose only write end stays with the job. When the job closes, or its owner dies, the pipe
 * reaches end of file and the watcher kills the member; when the member ends first, the
 * watcher ends with it. Both pipe ends and the pidfds are close-on-exec, so no started
 * program ever holds them.
 *
 * The watcher is never in its owner's process group or session, not even for an instant: a
 * short-lived vfork child makes a new session while we are suspended, clones the watcher
 * into it as our child, and exits. The watcher shares our memory, so that making it copies
 * nothing. A watcher that cannot be made is reported as a warn
 * record and as the failure of the assignment: the member then does not die with us.
 */
#include "processes/processes.h"

#include <kelp/debug.h>

#include <errno.h>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(process);

namespace
{

using kelp::posix::object;
using kelp::posix::process_object;

/* A watcher, and the memory it runs in (its stack, with its arguments at the bottom), which
 * is ours too and is unmapped once it has been collected. */
struct watcher_process
{
    pid_t pid;
    void *memory;
};
constexpr size_t watcher_memory = 16384;

struct job_object : object
{
    DWORD limit_flags = 0;
    int lifeline_read = -1, lifeline_write = -1;
    std::vector<watcher_process> watchers;
    ~job_object() override;
};

/* Collects the watchers that have ended with their members, so that none stays a zombie. */
void reap_ended_watchers(job_object &job)
{
    auto kept = job.watchers.begin();
    for (const watcher_process &watcher : job.watchers)
        if (waitpid(watcher.pid, nullptr, WNOHANG) == watcher.pid)
            munmap(watcher.memory, watcher_memory);
        else
            *kept++ = watcher;
    job.watchers.erase(kept, job.watchers.end());
}

job_object::~job_object()
{
    if (lifeline_write >= 0)
        close(lifeline_write);
    if (lifeline_read >= 0)
        close(lifeline_read);
    /* The watchers end their members and exit as soon as they see the end of the pipe. */
    for (const watcher_process &watcher : watchers)
    {
        while (waitpid(watcher.pid, nullptr, 0) < 0 && errno == EINTR)
            ;
        munmap(watcher.memory, watcher_memory);
    }
}

job_object *as_job(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return dynamic_cast<job_object *>(static_cast<object *>(handle));
}

/*
 * The watcher runs in our memory (CLONE_VM: nothing copied, no copy-on-write faults for us
 * afterwards) while we go on, so it may not touch anything of ours: not errno, which the C
 * library's wrappers would set in our thread's storage, nor any lock. It makes its system
 * calls itself, and has only its own stack and its arguments.
 */
#define WATCHER_CODE __attribute__((no_sanitize("address", "undefined")))

WATCHER_CODE long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0)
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
#error "the job's watcher needs its system calls for this machine"
#endif
}

struct watcher_arguments
{
    int lifeline_read, lifeline_write, member;
    int descriptor_limit; /* for closing one by one */
};

/* Every descriptor but the two the watcher keeps. Without close_range (kernels before 5.9,
 * sandboxes that refuse it) one by one up to the descriptor limit: a copy of the job's write
 * end left open would keep the pipe from ever reaching end of file. */
WATCHER_CODE void keep_only(int a, int b, int limit)
{
    int low = a < b ? a : b, high = a < b ? b : a;
    if ((low == 0 || raw_syscall(SYS_close_range, 0, low - 1, 0) == 0) &&
        (low + 1 > high - 1 || raw_syscall(SYS_close_range, low + 1, high - 1, 0) == 0) &&
        raw_syscall(SYS_close_range, high + 1, ~0U, 0) == 0)
        return;
    for (int fd = 0; fd < limit; fd++)
        if (fd != a && fd != b)
            raw_syscall(SYS_close, fd);
}

/* Runs with every signal blocked, in a session of its own, as make_watcher cloned it. */
WATCHER_CODE int run_watcher(void *arg)
{
    const auto *w = static_cast<const watcher_arguments *>(arg);
    raw_syscall(SYS_close, w->lifeline_write);
    keep_only(w->lifeline_read, w->member, w->descriptor_limit);
    pollfd fds[2] = {{w->lifeline_read, POLLIN, 0}, {w->member, POLLIN, 0}};
    for (;;)
    {
        fds[0].revents = fds[1].revents = 0;
        long ready = raw_syscall(SYS_ppoll, (long)fds, 2, 0, 0);
        if (ready == -EINTR)
            continue;
        if (ready < 0)
            break;
        /* The member ended on its own: nothing left to watch. */
        if (fds[1].revents)
            raw_syscall(SYS_exit_group, 0);
        if (!fds[0].revents)
            continue;
        char byte;
        long got = raw_syscall(SYS_read, w->lifeline_read, (long)&byte, 1);
        if (got == 0 || (got < 0 && got != -EINTR && got != -EAGAIN))
            break;
    }
    raw_syscall(SYS_pidfd_send_signal, w->member, SIGKILL, 0, 0);
    raw_syscall(SYS_exit_group, 0);
    return 0;
}

struct maker_context
{
    void *memory;  /* the watcher's: its arguments at the bottom, its stack above them */
    pid_t watcher; /* written by the maker */
    int error;
};

/*
 * The vfork child: a new session while we are suspended, then the watcher cloned into it as
 * our own child (CLONE_PARENT), so that the job can collect it.
 */
WATCHER_CODE int make_watcher(void *arg)
{
    auto *c = static_cast<maker_context *>(arg);
    if (setsid() < 0)
    {
        c->error = errno;
        _exit(1);
    }
    pid_t pid = clone(run_watcher, (char *)c->memory + watcher_memory,
                      CLONE_VM | CLONE_PARENT | SIGCHLD, c->memory);
    if (pid < 0)
        c->error = errno;
    else
        c->watcher = pid;
    _exit(0);
}

DWORD start_watcher(job_object &job, const process_object &member)
{
    reap_ended_watchers(job);
    if (job.lifeline_read < 0)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC))
            return kelp::posix::error_from_errno(errno);
        job.lifeline_read = fds[0];
        job.lifeline_write = fds[1];
    }
    /* Room for the watcher before there is one: it must not run unknown to the job. */
    job.watchers.reserve(job.watchers.size() + 1);
    void *memory = mmap(nullptr, watcher_memory, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED)
        return kelp::posix::error_from_errno(errno);
    rlimit limit;
    auto *arguments = static_cast<watcher_arguments *>(memory);
    *arguments = {job.lifeline_read, job.lifeline_write, member.pidfd,
                  getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1048576
                      ? (int)limit.rlim_cur
                      : 1048576};
    maker_context context = {memory, -1, 0};
    /* Blocked from before the clone on: the watcher keeps no handler of ours, and a signal
     * that reached it before it had settled must not end it with the default action. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    alignas(64) char stack[16384];
    pid_t maker =
        clone(make_watcher, stack + sizeof(stack), CLONE_VM | CLONE_VFORK | SIGCHLD, &context);
    int clone_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (maker < 0)
        context.error = clone_error;
    else
        while (waitpid(maker, nullptr, 0) < 0 && errno == EINTR)
            ;
    if (context.watcher < 0)
    {
        munmap(memory, watcher_memory);
        DWORD error = kelp::posix::error_from_errno(context.error ? context.error : EAGAIN);
        WARN("pid %d cannot be watched (error %u): it will outlive the job\n", (int)member.pid,
             (unsigned int)error);
        return error;
    }
    job.watchers.push_back({context.watcher, memory});
    TRACE("pid %d watched by %d\n", (int)member.pid, (int)context.watcher);
    return ERROR_SUCCESS;
}

} // namespace

namespace kelp::posix::unguarded
{

HANDLE CreateJobObjectA(LPSECURITY_ATTRIBUTES attributes, LPCSTR name)
{
    TRACE("attributes %p name %s\n", (void *)attributes, name ? name : "(null)");
    if (name)
        FIXME("named jobs are not supported; %s is unnamed\n", name);
    auto *job = new (std::nothrow) job_object;
    if (!job)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return job;
}

} // namespace kelp::posix::unguarded

HANDLE WINAPI CreateJobObjectA(LPSECURITY_ATTRIBUTES attributes, LPCSTR name)
{
    return kelp::posix::guarded<HANDLE>(
        nullptr, [&] { return kelp::posix::unguarded::CreateJobObjectA(attributes, name); });
}

BOOL WINAPI SetInformationJobObject(HANDLE handle, JOBOBJECTINFOCLASS info_class, LPVOID info,
                                    DWORD info_length)
{
    job_object *job = as_job(handle);
    if (!job)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD expected = info_class == JobObjectExtendedLimitInformation
                         ? sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)
                     : info_class == JobObjectBasicLimitInformation
                         ? sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION)
                         : 0;
    if (!expected || !info || info_length != expected)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    /* Both records begin with the basic limits. */
    JOBOBJECT_BASIC_LIMIT_INFORMATION basic;
    memcpy(&basic, info, sizeof(basic));
    job->limit_flags = basic.LimitFlags;
    TRACE("job %p limits 0x%x\n", handle, (unsigned int)job->limit_flags);
    return TRUE;
}

namespace kelp::posix::unguarded
{

BOOL AssignProcessToJobObject(HANDLE handle, HANDLE process_handle)
{
    job_object *job = as_job(handle);
    process_object *process =
        process_handle && process_handle != INVALID_HANDLE_VALUE
            ? dynamic_cast<process_object *>(static_cast<object *>(process_handle))
            : nullptr;
    TRACE("job %p process %p pid %d\n", handle, process_handle, process ? (int)process->pid : -1);
    if (!job || !process)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    /* Limits set later apply to later members only. */
    if (!(job->limit_flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) || process->reaped)
        return TRUE;
    DWORD error = start_watcher(*job, *process);
    if (error)
    {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

} // namespace kelp::posix::unguarded

BOOL WINAPI AssignProcessToJobObject(HANDLE handle, HANDLE process_handle)
{
    return kelp::posix::guarded<BOOL>(
        FALSE,
        [&] { return kelp::posix::unguarded::AssignProcessToJobObject(handle, process_handle); });
}
