/*
 * The kernel objects behind HANDLEs: closing them, and waiting for a process and reading its
 * exit code. A process handle holds a pidfd, so a wait is a poll on it, and the child's id
 * cannot be reused while the handle is open. A handle closed while its child still runs
 * leaves the child to run, as on Windows; it is collected by a later call of the layer once
 * it has ended, so that it does not stay a zombie for the rest of our life.
 *
 * While we wait for a process, a termination signal that reaches us (SIGTERM, SIGHUP,
 * SIGQUIT: a service manager's stop, a closed terminal, a kill) is the host asking the launch
 * to end: it is passed on to the process, which may end on its own terms, and we go on
 * waiting for it. A signal that we ignore is not passed on; its program ignores it too.
 */
#include "processes/processes.h"
#include "processes/relay_channel.h"

#include <kelp/debug.h>

#include <algorithm>
#include <errno.h>
#include <limits.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(process);

namespace
{

using kelp::posix::monotonic_ms;
using kelp::posix::process_object;

process_object *as_process(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return dynamic_cast<process_object *>(static_cast<kelp::posix::object *>(handle));
}

/* Collects the child's status, with WNOHANG only when it has already ended (then
 * process.reaped tells which): 0 or the error of the wait. */
DWORD reap(process_object &process, int options)
{
    if (process.reaped)
        return ERROR_SUCCESS;
    int status;
    pid_t pid;
    while ((pid = waitpid(process.pid, &status, options)) < 0 && errno == EINTR)
        ;
    if (pid < 0)
        return kelp::posix::error_from_errno(errno);
    if (pid != process.pid)
        return ERROR_SUCCESS;
    process.reaped = true;
    process.exit_code = kelp::posix::exit_code_of(status);
    return ERROR_SUCCESS;
}

/* The termination signals passed on while we wait, as a signalfd reads them. */
struct passed_signals
{
    sigset_t set, old_mask;
    bool blocked_here = false; /* else they were held already, and stay so */
    int fd = -1;
};

/* The signals passed on: what the host sends to ask a launch to end. */
constexpr int passed_on[] = {SIGTERM, SIGHUP, SIGQUIT};

/* The termination signals that we do not ignore. */
void termination_signals(sigset_t &set)
{
    sigemptyset(&set);
    for (int sig : passed_on)
    {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&set, sig);
    }
}

/* Set once a kill-on-close job has taken a member: the signals stay blocked for its wait.
 * Only we change our dispositions, so the set held then serves every wait after. */
bool signals_held;
sigset_t held_signals;

/* Blocks the termination signals and reads them from a descriptor. */
void take_termination_signals(passed_signals &signals)
{
    if (signals_held)
        signals.set = held_signals;
    else
    {
        termination_signals(signals.set);
        pthread_sigmask(SIG_BLOCK, &signals.set, &signals.old_mask);
        signals.blocked_here = true;
    }
    signals.fd = signalfd(-1, &signals.set, SFD_NONBLOCK | SFD_CLOEXEC);
}

/* Passes on what has come, to a process that has not been collected (whose id is its own),
 * or through the relay of a relayed program. */
void pass_on(const passed_signals &signals, const process_object &process)
{
    signalfd_siginfo info;
    while (read(signals.fd, &info, sizeof(info)) == (ssize_t)sizeof(info))
    {
        if (process.relay)
        {
            process.relay->pass_signal((int)info.ssi_signo);
            continue;
        }
        TRACE("signal %u passed on to pid %d\n", info.ssi_signo, (int)process.pid);
        if (syscall(SYS_pidfd_send_signal, process.pidfd, (int)info.ssi_signo, nullptr, 0) &&
            errno != ESRCH)
            kill(process.pid, (int)info.ssi_signo);
    }
}

/* Gives the signals back: one still pending is taken here (the process it was for has ended),
 * so that it does not end us instead. */
void give_back_termination_signals(passed_signals &signals)
{
    if (signals.fd >= 0)
    {
        signalfd_siginfo info;
        while (read(signals.fd, &info, sizeof(info)) == (ssize_t)sizeof(info))
            ;
        close(signals.fd);
    }
    if (signals.blocked_here)
        pthread_sigmask(SIG_SETMASK, &signals.old_mask, nullptr);
}

/* True when the process has ended within the time, polling its pidfd (a relayed program's
 * channel) and passing on the termination signals that reach us meanwhile. */
bool wait_ended(const process_object &process, DWORD milliseconds)
{
    passed_signals signals;
    take_termination_signals(signals);
    long long deadline = milliseconds == INFINITE ? -1 : monotonic_ms() + milliseconds;
    bool ended = false;
    for (;;)
    {
        pollfd fds[2] = {{process.relay ? process.relay->fd : process.pidfd, POLLIN, 0},
                         {signals.fd, POLLIN, 0}};
        int ready = poll(fds, signals.fd >= 0 ? 2 : 1, kelp::posix::poll_timeout(deadline));
        if (ready > 0 && fds[1].revents)
            pass_on(signals, process);
        if (ready > 0 && fds[0].revents && (!process.relay || process.relay->wait(0)))
        {
            ended = true;
            break;
        }
        if (ready == 0 && kelp::posix::poll_timeout(deadline) == 0)
            break;
        if (ready < 0 && errno != EINTR)
            break;
    }
    give_back_termination_signals(signals);
    return ended;
}

/* Handles whose children are held until their first use, for ExitProcess. */
std::mutex held_lock;
std::vector<process_object *> held_until_use;

/* Children whose handles were closed while they ran. */
std::mutex detached_lock;
std::vector<pid_t> detached;

} // namespace

namespace kelp::posix
{

long long monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

int poll_timeout(long long deadline)
{
    if (deadline < 0)
        return -1;
    long long left = deadline - monotonic_ms();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
}

DWORD exit_code_of(int status)
{
    return WIFEXITED(status) ? (DWORD)WEXITSTATUS(status) : 128 + (DWORD)WTERMSIG(status);
}

void reap_detached_processes()
{
    std::lock_guard<std::mutex> guard(detached_lock);
    auto kept = detached.begin();
    for (pid_t pid : detached)
        if (waitpid(pid, nullptr, WNOHANG) == 0)
            *kept++ = pid;
    detached.erase(kept, detached.end());
}

void hold_termination_signals()
{
    if (signals_held)
        return;
    termination_signals(held_signals);
    pthread_sigmask(SIG_BLOCK, &held_signals, nullptr);
    signals_held = true;
}

void without_held_signals(sigset_t &mask)
{
    if (!signals_held)
        return;
    for (int sig : passed_on)
        sigdelset(&mask, sig);
}

void hold_until_used(process_object &process)
{
    std::lock_guard<std::mutex> guard(held_lock);
    try
    {
        held_until_use.push_back(&process);
    }
    catch (const std::bad_alloc &)
    {
        /* Without room in the list ExitProcess could not release it: it runs at once. */
        release_held_child(*process.held);
        return;
    }
    process.released_by_use = true;
    before_exit = finish_processes;
}

namespace
{

/* Lets the child run, or a relayed program's relay run it. */
DWORD release(process_object &process)
{
    return process.relay ? process.relay->release() : release_held_child(*process.held);
}

} // namespace

void release_on_use(process_object &process)
{
    bool held = process.relay ? !process.relay->released : process.held && !process.held->released;
    if (!process.released_by_use || !held)
        return;
    {
        std::lock_guard<std::mutex> guard(held_lock);
        auto it = std::find(held_until_use.begin(), held_until_use.end(), &process);
        if (it != held_until_use.end())
            held_until_use.erase(it);
    }
    process.release_error = release(process);
}

void finish_processes()
{
    std::vector<process_object *> held;
    {
        std::lock_guard<std::mutex> guard(held_lock);
        held.swap(held_until_use);
    }
    for (process_object *process : held)
        release(*process);
    settle_watchers();
}

process_object::~process_object()
{
    release_on_use(*this);
    delete relay;
    held.reset();
    if (pidfd >= 0)
        close(pidfd);
    /* No child was made (pid -1), whose waitpid would collect any child at all. */
    if (pid <= 0)
        return;
    reap(*this, WNOHANG);
    if (reaped)
        return;
    /* Without room in the list, the child stays a zombie once it ends: no worse than a
     * handle never closed. */
    try
    {
        std::lock_guard<std::mutex> guard(detached_lock);
        detached.push_back(pid);
    }
    catch (const std::bad_alloc &)
    {
    }
}

} // namespace kelp::posix

BOOL WINAPI CloseHandle(HANDLE handle)
{
    TRACE("handle %p\n", handle);
    if (!handle || handle == INVALID_HANDLE_VALUE)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto *object = static_cast<kelp::posix::object *>(handle);
    if (!object->permanent)
        delete object;
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    TRACE("handle %p timeout %u\n", handle, milliseconds);
    process_object *process = as_process(handle);
    if (!process)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    release_on_use(*process);
    /* Its program could not be executed: that is the failure of the launch, once. */
    if (DWORD error = process->release_error)
    {
        process->release_error = ERROR_SUCCESS;
        SetLastError(error);
        return WAIT_FAILED;
    }
    if (process->relay ? process->relay->ended : process->reaped)
        return WAIT_OBJECT_0;
    if (!wait_ended(*process, milliseconds))
        return WAIT_TIMEOUT;
    /* A relayed program's emulator is not waited for: it may stay. */
    if (DWORD error = process->relay ? ERROR_SUCCESS : reap(*process, 0))
    {
        SetLastError(error);
        return WAIT_FAILED;
    }
    return WAIT_OBJECT_0;
}

BOOL WINAPI GetExitCodeProcess(HANDLE handle, LPDWORD exit_code)
{
    process_object *process = as_process(handle);
    if (!process)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!exit_code)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    release_on_use(*process);
    if (process->relay)
        process->relay->wait(0);
    else
        reap(*process, WNOHANG);
    *exit_code = process->relay ? process->relay->exit_code : process->exit_code;
    TRACE("handle %p exit code %u\n", handle, *exit_code);
    return TRUE;
}
