/*
 * Job objects, for what a launcher needs of them: with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE a
 * member is ended when the job's last handle closes, also when its owner dies of SIGKILL.
 * Processes that a member starts are outside the job (silent breakaway): only the member
 * itself is ended.
 *
 * The owner's death cannot run code, so each member gets a watcher: a small process forked at
 * the assignment that holds the member's pidfd (never its pid, which could be reused) and the
 * read end of a pipe whose only write end stays with the job. When the job closes, or its
 * owner dies, the pipe reaches end of file and the watcher kills the member, then exits. Both
 * pipe ends and the pidfds are close-on-exec, so no started program ever holds them.
 */
#include "processes/processes.h"

#include <kelp/debug.h>

#include <errno.h>
#include <fcntl.h>
#include <new>
#include <signal.h>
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

void close_from(int first, int last)
{
    if (first <= last)
        close_range((unsigned int)first, (unsigned int)last, 0);
}

/* Runs with every signal blocked, as start_watcher forked it. */
[[noreturn]] void run_watcher(int lifeline, int member)
{
    /* Out of the owner's process group and session: whatever ends all of them at once (a
     * SIGKILL to the group from a timeout or a harness, the terminal's hang-up) must leave the
     * watcher to end the member, which may live in a session of its own. */
    setsid();
    int low = lifeline < member ? lifeline : member, high = lifeline < member ? member : lifeline;
    close_from(0, low - 1);
    close_from(low + 1, high - 1);
    close_range((unsigned int)high + 1, ~0U, 0);
    for (;;)
    {
        char byte;
        ssize_t got = read(lifeline, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR))
            break;
    }
    /* glibc declares no C++ linkage for its pidfd wrappers: the system call itself. */
    syscall(SYS_pidfd_send_signal, member, SIGKILL, nullptr, 0);
    _exit(0);
}

DWORD start_watcher(job_object &job, const process_object &member)
{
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
    /* Blocked from before the fork on: a Ctrl+C or hang-up that reaches the new watcher
     * before it has left our group must not end it with our default action. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t watcher = fork();
    if (watcher == 0)
        run_watcher(job.lifeline_read, member.pidfd);
    int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (watcher < 0)
        return kelp::posix::error_from_errno(fork_error);
    job.watchers.push_back(watcher);
    TRACE("pid %d watched by %d\n", (int)member.pid, (int)watcher);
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
    if (DWORD error = start_watcher(*job, *process))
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
