/*
 * The kernel objects behind HANDLEs: closing them, and waiting for a process and reading its
 * exit code. A process handle holds a pidfd, so waiting with a timeout is a poll on it, and
 * the child's id cannot be reused while the handle is open. A handle closed while its child
 * still runs leaves the child to run, as on Windows; it is collected by a later call of the
 * layer once it has ended, so that it does not stay a zombie for the rest of our life.
 */
#include "processes/processes.h"

#include <kelp/debug.h>

#include <errno.h>
#include <limits.h>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(process);

namespace
{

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
    process.exit_code =
        WIFEXITED(status) ? (DWORD)WEXITSTATUS(status) : 128 + (DWORD)WTERMSIG(status);
    return ERROR_SUCCESS;
}

long long monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/* True when the process has ended within the time, polling its pidfd. */
bool wait_ended(const process_object &process, DWORD milliseconds)
{
    long long deadline = monotonic_ms() + milliseconds;
    for (;;)
    {
        long long left = deadline - monotonic_ms();
        if (left < 0)
            left = 0;
        pollfd fd = {process.pidfd, POLLIN, 0};
        int ready = poll(&fd, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (ready > 0)
            return true;
        if (ready == 0 && left <= INT_MAX)
            return false;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

/* Children whose handles were closed while they ran. */
std::mutex detached_lock;
std::vector<pid_t> detached;

} // namespace

namespace kelp::posix
{

void reap_detached_processes()
{
    std::lock_guard<std::mutex> guard(detached_lock);
    auto kept = detached.begin();
    for (pid_t pid : detached)
        if (waitpid(pid, nullptr, WNOHANG) == 0)
            *kept++ = pid;
    detached.erase(kept, detached.end());
}

process_object::~process_object()
{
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
    if (process->reaped)
        return WAIT_OBJECT_0;
    if (milliseconds != INFINITE && !wait_ended(*process, milliseconds))
        return WAIT_TIMEOUT;
    if (DWORD error = reap(*process, 0))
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
    reap(*process, WNOHANG);
    *exit_code = process->exit_code;
    TRACE("handle %p exit code %u\n", handle, *exit_code);
    return TRUE;
}
