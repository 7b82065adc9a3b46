/*
 * Job objects, for what a launcher needs of them: with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE a
 * member is ended when the job's last handle closes, also when its owner dies of SIGKILL.
 * Processes that a member starts are outside the job (silent breakaway): only the member
 * itself is ended.
 *
 * A member assigned while it is held before its exec (CREATE_SUSPENDED) is ended by the
 * kernel: released, it keeps a death signal across its exec, so that no process of ours is
 * needed and a process limit cannot break the promise. The kernel clears that signal for an
 * exec that changes credentials or capabilities, and a filter may refuse it; such a member,
 * and one that already runs (only a child can ask for a death signal, before its exec), gets
 * a watcher: a small process that holds the member's pidfd (never its pid, which could be
 * reused) and the read end of a pipe whose only write end stays with the job. When the job
 * closes, or its owner dies, the pipe reaches end of file and the watcher kills the member;
 * when the member ends first, the watcher ends with it, within a second. Both pipe ends and
 * the pidfds are close-on-exec, so no started program ever holds them. Where neither can be
 * had, a warn record says that the member will outlive the job.
 *
 * The watcher shares our memory, so that making it copies nothing, and we do not wait for it:
 * it leaves our process group and session as its first step, and drops the copies of our
 * descriptors, while we go on to wait for the member. ExitProcess waits, if it must and for a
 * bounded time, until every watcher has done both, so that none is ever left in either after
 * we are gone, nor keeps a pipe of ours open (a reader waiting for its end). That wait blocks
 * on a word that the watcher clears once it has settled and the kernel clears when it dies.
 *
 * For its first second, a watcher looks at the pipe alone. Most programs started to be waited
 * for end within it, and their owner then exits: a watcher that ended with such a member would
 * end in the moment its owner wakes for that end and wake it once more. Such a member's
 * watcher ends with the job instead (the owner's exit is the job's last close); the watcher of
 * a member that runs longer ends with it.
 */
#include "processes/processes.h"
#include "processes/raw_syscall.h"
#include "processes/relay_channel.h"

#include <kelp/debug.h>

#include <linux/futex.h>

#include <errno.h>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <mutex>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(process);

namespace
{

using kelp::posix::close_descriptors;
#ifdef KELP_HAVE_CLONE3
using kelp::posix::clone3_arguments;
using kelp::posix::clone3_where_taken;
#endif
using kelp::posix::object;
using kelp::posix::process_object;
using kelp::posix::raw_syscall;

/* What a watcher is given, at the bottom of its memory; its stack lies above. `unsettled`
 * is 1 until the watcher has left our group and session and holds none of our descriptors;
 * where it shares our memory, it clears the word then, and the kernel clears it when the
 * watcher ends (CLONE_CHILD_CLEARTID), both with a wake of the futex. */
struct watcher_arguments
{
    int lifeline_read, lifeline_write, member;
    pid_t member_pid;
    uint32_t unsettled;
};
/* It makes system calls only, so a little stack does; room for the frames of a build without
 * optimisation too, where each system call is a call of its own. */
constexpr size_t watcher_memory = 8192;

/* A watcher, and the memory it runs in, which is ours too and is freed once the watcher has
 * been collected. */
struct watcher_process
{
    pid_t pid;
    watcher_arguments *memory;
    bool shares_memory;
};

struct job_object : object
{
    DWORD limit_flags = 0;
    int lifeline_read = -1, lifeline_write = -1;
    std::vector<watcher_process> watchers;
    bool listed = false; /* among watching_jobs */
    ~job_object() override;
};

/* Every job with watchers, for ExitProcess. */
std::mutex jobs_lock;
std::vector<job_object *> watching_jobs;

/* Collects the watchers that have ended with their members, so that none stays a zombie. */
void reap_ended_watchers(job_object &job)
{
    auto kept = job.watchers.begin();
    for (const watcher_process &watcher : job.watchers)
        if (waitpid(watcher.pid, nullptr, WNOHANG) == watcher.pid)
            free(watcher.memory);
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
        free(watcher.memory);
    }
    std::lock_guard<std::mutex> hold(jobs_lock);
    for (auto it = watching_jobs.begin(); listed && it != watching_jobs.end(); ++it)
        if (*it == this)
        {
            watching_jobs.erase(it);
            break;
        }
}

job_object *as_job(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return dynamic_cast<job_object *>(static_cast<object *>(handle));
}

/* A watcher that does not settle (stopped, or starved of a processor) keeps us no longer. */
constexpr long long settle_bound_ms = 250;

/* Until the watcher has settled, or has died before it could, or the deadline has passed. A
 * forked watcher clears only its own copy of the word: for it, leaving our session is the
 * sign, looked at in turns. */
void wait_until_settled(const watcher_process &watcher, pid_t our_session, long long deadline)
{
    if (watcher.shares_memory)
    {
        while (__atomic_load_n(&watcher.memory->unsettled, __ATOMIC_ACQUIRE))
        {
            long long left = deadline - kelp::posix::monotonic_ms();
            if (left <= 0)
                return;
            timespec wait = {(time_t)(left / 1000), (long)(left % 1000) * 1000000};
            raw_syscall(SYS_futex, (long)&watcher.memory->unsettled, FUTEX_WAIT, 1, (long)&wait);
        }
        return;
    }
    while (getsid(watcher.pid) == our_session && kelp::posix::monotonic_ms() < deadline)
    {
        siginfo_t info = {};
        if (waitid(P_PID, (id_t)watcher.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == watcher.pid)
            return;
        timespec pause = {0, 50000};
        nanosleep(&pause, nullptr);
    }
}

} // namespace

void kelp::posix::settle_watchers()
{
    pid_t our_session = getsid(0);
    long long deadline = monotonic_ms() + settle_bound_ms;
    std::lock_guard<std::mutex> hold(jobs_lock);
    for (job_object *job : watching_jobs)
        for (const watcher_process &watcher : job->watchers)
            wait_until_settled(watcher, our_session, deadline);
}

namespace
{

/*
 * The watcher runs in our memory (CLONE_VM: nothing copied, no copy-on-write faults for us
 * afterwards) while we go on, so it may not touch anything of ours: it makes its system calls
 * itself, and has only its own stack and its arguments. Where it is a fork instead, the same
 * code serves.
 */

/* Every descriptor but the two the watcher keeps: a copy of the job's write end left open
 * would keep the pipe from ever reaching end of file. */
SHARED_MEMORY_CHILD void keep_only(int a, int b)
{
    const int kept[2] = {a, b};
    close_descriptors(0, kept, 2);
}

/* Runs with every signal blocked, as start_watcher made it. */
SHARED_MEMORY_CHILD int run_watcher(void *arg)
{
    auto *w = static_cast<watcher_arguments *>(arg);
    /* First out of our group and session: a signal to either must not reach the watcher. */
    raw_syscall(SYS_setsid);
    raw_syscall(SYS_close, w->lifeline_write);
    keep_only(w->lifeline_read, w->member);
    /* Not the futex wake of a private word: the kernel's clear at our end wakes a shared one,
     * and the waiter must be woken by either. */
    __atomic_store_n(&w->unsettled, 0, __ATOMIC_RELEASE);
    raw_syscall(SYS_futex, (long)&w->unsettled, FUTEX_WAKE, 1, 0);
    pollfd fds[2] = {{w->lifeline_read, POLLIN, 0}, {w->member, POLLIN, 0}};
    timespec first_second = {1, 0};
    long watched = 1;
    for (;;)
    {
        fds[0].revents = fds[1].revents = 0;
        long ready =
            raw_syscall(SYS_ppoll, (long)fds, watched, watched == 1 ? (long)&first_second : 0, 0);
        if (ready == -EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready == 0)
        {
            watched = 2;
            continue;
        }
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
    long killed = raw_syscall(SYS_pidfd_send_signal, w->member, SIGKILL, 0, 0);
    if (killed < 0 && killed != -ESRCH)
    {
        /* Refused (kernels before 5.1, filters, valgrind): by its id, while its pidfd says it
         * has not ended. Until it is collected it keeps that id, so the id could name another
         * process only if its new parent collected it and the id came round again between
         * these two calls. */
        pollfd member = {w->member, POLLIN, 0};
        timespec now = {0, 0};
        if (raw_syscall(SYS_ppoll, (long)&member, 1, (long)&now, 0) == 0)
            raw_syscall(SYS_kill, w->member_pid, SIGKILL);
    }
    raw_syscall(SYS_exit_group, 0);
    return 0;
}

/*
 * The watcher: sharing our memory, on its own small stack, where clone3 is there; else a
 * fork (kernels before 5.3, filters that refuse clone3, valgrind, machines this file has no
 * clone3 entry for), which copies our page tables but works everywhere. The C library's
 * clone would share our memory too, but valgrind cannot follow it and ends the process.
 */
pid_t make_watcher(watcher_arguments *memory, bool &shares_memory)
{
#ifdef KELP_HAVE_CLONE3
    static bool clone3_usable = true;
    clone3_arguments arguments = {};
    arguments.flags = CLONE_VM | CLONE_CHILD_CLEARTID;
    arguments.child_tid = (uint64_t)(uintptr_t)&memory->unsettled;
    arguments.exit_signal = SIGCHLD;
    arguments.stack = (uint64_t)(uintptr_t)memory;
    arguments.stack_size = watcher_memory;
    pid_t watcher;
    shares_memory = true;
    if (clone3_where_taken(arguments, run_watcher, memory, clone3_usable, watcher))
        return watcher;
#endif
    shares_memory = false;
    pid_t pid = fork();
    if (pid == 0)
        run_watcher(memory);
    return pid;
}

DWORD start_watcher(job_object &job, const process_object &member)
{
    reap_ended_watchers(job);
    if (job.lifeline_read < 0)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC))
            return kelp::posix::error_from_errno(errno);
        if (!kelp::posix::above_standard_streams(fds))
            return kelp::posix::error_from_errno(errno);
        job.lifeline_read = fds[0];
        job.lifeline_write = fds[1];
    }
    /* Room for the watcher before there is one: it must not run unknown to the job. */
    job.watchers.reserve(job.watchers.size() + 1);
    {
        std::lock_guard<std::mutex> hold(jobs_lock);
        if (!job.listed)
            watching_jobs.push_back(&job);
        job.listed = true;
        kelp::posix::before_exit = kelp::posix::finish_processes;
    }
    auto *memory = static_cast<watcher_arguments *>(malloc(watcher_memory));
    if (!memory)
        return ERROR_NOT_ENOUGH_MEMORY;
    *memory = {job.lifeline_read, job.lifeline_write, member.pidfd, member.pid, 1};
    /* Blocked from before the clone on: the watcher keeps no handler of ours, and a signal
     * that reached it before it had settled must not end it with the default action. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool shares_memory;
    pid_t watcher = make_watcher(memory, shares_memory);
    int clone_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (watcher < 0)
    {
        free(memory);
        return kelp::posix::error_from_errno(clone_error);
    }
    job.watchers.push_back({watcher, memory, shares_memory});
    TRACE("pid %d watched by %d\n", (int)member.pid, (int)watcher);
    return ERROR_SUCCESS;
}

/* A watcher made at the member's release, which may come from a call that allocates nothing
 * else (ResumeThread, a wait): a shortage is its error, not an exception. */
DWORD watch_instead(job_object &job, const process_object &member)
{
    return kelp::posix::guarded<DWORD>(ERROR_NOT_ENOUGH_MEMORY,
                                       [&] { return start_watcher(job, member); });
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
    {
        kelp::posix::release_on_use(*process);
        return TRUE;
    }
    kelp::posix::hold_termination_signals();
    /* A relayed program ends when our channel with its relay closes: the relay is told so
     * before it runs the program. A relay already gone has taken it along. */
    if (process->relay)
    {
        process->relay->kill_on_close();
        kelp::posix::release_on_use(*process);
        return TRUE;
    }
    DWORD error = ERROR_SUCCESS;
    if (process->held && !process->held->released &&
        kelp::posix::exec_keeps_death_signal(*process->held))
    {
        /* It asks the kernel for its end with us before its exec. The job outlives its
         * members' release, as the launch keeps it to the end. */
        process->held->dies_with_us = true;
        process->held->watch_instead = [job, process] { return watch_instead(*job, *process); };
        TRACE("pid %d dies with us\n", (int)process->pid);
    }
    else if ((error = start_watcher(*job, *process)))
        WARN("pid %d cannot be ended with the job (error %u): it will outlive it\n",
             (int)process->pid, (unsigned int)error);
    kelp::posix::release_on_use(*process);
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
