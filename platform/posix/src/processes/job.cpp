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
 * short-lived vfork child makes a new session while we are suspended, forks the watcher
 * into it as our child, and exits. A watcher that cannot be made is reported as a warn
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
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(process);

namespace
{

using kelp::posix::object;
using kelp::posix::process_object;

struct job_object : object
{
    DWORD limit_flags = 0;
    int lifeline_read = -1, lifeline_write = -1;
    std::vector<pid_t> watchers;
    ~job_object() override;
};

/* Collects the watchers that have ended with their members, so that none stays a zombie. */
void reap_ended_watchers(job_object &job)
{
    auto kept = job.watchers.begin();
    for (pid_t watcher : job.watchers)
        if (waitpid(watcher, nullptr, WNOHANG) != watcher)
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
    for (pid_t watcher : watchers)
        while (waitpid(watcher, nullptr, 0) < 0 && errno == EINTR)
            ;
}

job_object *as_job(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return dynamic_cast<job_object *>(static_cast<object *>(handle));
}

/* The watcher and its maker run with our memory or a copy of it: no sanitizer bookkeeping. */
#define WATCHER_CODE __attribute__((no_sanitize("address")))

/* Every descriptor but the two the watcher keeps. Without close_range (kernels before 5.9,
 * sandboxes that refuse it) one by one up to the descriptor limit: a copy of the job's write
 * end left open would keep the pipe from ever reaching end of file. */
WATCHER_CODE void keep_only(int a, int b)
{
    int low = a < b ? a : b, high = a < b ? b : a;
    if ((low == 0 || close_range(0, (unsigned int)low - 1, 0) == 0) &&
        (low + 1 > high - 1 ||
         close_range((unsigned int)low + 1, (unsigned int)high - 1, 0) == 0) &&
        close_range((unsigned int)high + 1, ~0U, 0) == 0)
        return;
    rlimit limit;
    int top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1048576
                  ? (int)limit.rlim_cur
                  : 1048576;
    for (int fd = 0; fd < top; fd++)
        if (fd != a && fd != b)
            close(fd);
}

/* Runs with every signal blocked, in a session of its own, as make_watcher forked it. */
[[noreturn]] WATCHER_CODE void run_watcher(int lifeline_read, int lifeline_write, int member)
{
    close(lifeline_write);
    keep_only(lifeline_read, member);
    pollfd fds[2] = {{lifeline_read, POLLIN, 0}, {member, POLLIN, 0}};
    for (;;)
    {
        if (poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        /* The member ended on its own: nothing left to watch. */
        if (fds[1].revents)
            _exit(0);
        if (!fds[0].revents)
            continue;
        char byte;
        ssize_t got = read(lifeline_read, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            break;
    }
    /* glibc declares no C++ linkage for its pidfd wrappers: the system call itself. */
    syscall(SYS_pidfd_send_signal, member, SIGKILL, nullptr, 0);
    _exit(0);
}

struct maker_context
{
    int lifeline_read, lifeline_write, member;
    pid_t watcher; /* written by the maker */
    int error;
};

/*
 * The vfork child: a new session while we are suspended, then the watcher forked into it as
 * our own child (CLONE_PARENT), so that the job can collect it. The raw system call, because
 * the C library's fork would run its handlers in memory that is ours.
 */
WATCHER_CODE int make_watcher(void *arg)
{
    auto *c = static_cast<maker_context *>(arg);
    if (setsid() < 0)
    {
        c->error = errno;
        _exit(1);
    }
    long pid = syscall(SYS_clone, (unsigned long)(CLONE_PARENT | SIGCHLD), 0, 0, 0, 0);
    if (pid == 0)
        run_watcher(c->lifeline_read, c->lifeline_write, c->member);
    if (pid < 0)
        c->error = errno;
    else
        c->watcher = (pid_t)pid;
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
    maker_context context = {job.lifeline_read, job.lifeline_write, member.pidfd, -1, 0};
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
        DWORD error = kelp::posix::error_from_errno(context.error ? context.error : EAGAIN);
        WARN("pid %d cannot be watched (error %u): it will outlive the job\n", (int)member.pid,
             (unsigned int)error);
        return error;
    }
    job.watchers.push_back(context.watcher);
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
