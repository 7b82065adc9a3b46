/*
 * Starting programs: the spawner that CreateProcessW and shell execution share, and
 * CreateProcessW itself (command line to argv, priority class to nice, console to session,
 * forced machine type checked against the image).
 *
 * The child is made with clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD): it borrows our memory
 * until it has executed the program (or failed to), so nothing is copied, and we hold a pidfd
 * from the first instant. Because we are suspended until then, the child reports a failed
 * step by writing its errno into the shared context: CreateProcessW fails with that error
 * instead of handing back a child that exits with 127. The child may only make system calls
 * on its own small stack: it allocates nothing, and everything it needs is prepared here.
 */
#include "internal.h"

#include <kelp/debug.h>

#include <errno.h>
#include <new>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(process);

extern char **environ;

namespace
{

using namespace kelp::posix;

/* The child runs on a borrowed stack with our memory: no sanitizer bookkeeping there. */
#define CHILD_CODE __attribute__((no_sanitize("address")))

struct child_context
{
    const char *path;
    char *const *argv;
    const char *directory; /* null: ours */
    bool close_descriptors;
    bool new_session;
    bool set_nice;
    int nice;
    bool default_interrupt; /* SIGINT is ignored only because of SetConsoleCtrlHandler */

    /* Written by the child. */
    int error;          /* errno of the step that failed; 0 when the program runs */
    bool bad_directory; /* the failed step was the change of directory */
    int applied_nice;
};

/*
 * Handlers cannot survive exec, but they could run in the child before it (with our memory):
 * every caught signal goes back to its default. Ignored signals stay ignored across exec, as
 * POSIX programs expect (nohup), except the interrupt that we only ignore for ourselves.
 */
CHILD_CODE void reset_signals(bool default_interrupt)
{
    struct sigaction deflt = {};
    deflt.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
    {
        struct sigaction old;
        if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &old))
            continue;
        if (old.sa_handler == SIG_DFL)
            continue;
        if (old.sa_handler != SIG_IGN || (sig == SIGINT && default_interrupt))
            sigaction(sig, &deflt, nullptr);
    }
}

/*
 * Windows quietly gives a lower priority class than asked when the caller may not have the
 * higher one; here a nice value below what RLIMIT_NICE (and our own nice) allows becomes the
 * lowest allowed one.
 */
CHILD_CODE int apply_nice(int nice)
{
    if (setpriority(PRIO_PROCESS, 0, nice) == 0)
        return nice;
    errno = 0;
    int lowest = getpriority(PRIO_PROCESS, 0);
    rlimit limit;
    if (getrlimit(RLIMIT_NICE, &limit) == 0)
    {
        int by_limit =
            limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 40 ? -20 : 20 - (int)limit.rlim_cur;
        if (by_limit < lowest)
            lowest = by_limit;
    }
    if (nice < lowest && setpriority(PRIO_PROCESS, 0, lowest) == 0)
        return lowest;
    return getpriority(PRIO_PROCESS, 0);
}

CHILD_CODE int child_main(void *arg)
{
    auto *c = static_cast<child_context *>(arg);
    reset_signals(c->default_interrupt);
    if (c->new_session)
        setsid();
    if (c->set_nice)
        c->applied_nice = apply_nice(c->nice);
    if (c->directory && chdir(c->directory))
    {
        c->error = errno;
        c->bad_directory = true;
        _exit(127);
    }
    if (c->close_descriptors)
        close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(c->path, c->argv, environ);
    c->error = errno;
    _exit(127);
}

} // namespace

namespace kelp::posix
{

BOOL spawn_process(const spawn_request &request, process_object **process)
{
    std::vector<char *> argv;
    for (const std::string &arg : request.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    if (argv.empty())
        argv.push_back(const_cast<char *>(request.path.c_str()));
    argv.push_back(nullptr);

    child_context context = {};
    context.path = request.path.c_str();
    context.argv = argv.data();
    context.directory = request.directory.empty() ? nullptr : request.directory.c_str();
    context.close_descriptors = !request.inherit_handles;
    context.new_session = request.new_session;
    context.set_nice = request.set_nice;
    context.nice = request.nice;
    context.default_interrupt = interrupt_ignored_by_console();

    auto *result = new (std::nothrow) process_object;
    if (!result)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }

    /* No handler of ours may run in the child before it has reset them. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    alignas(64) char stack[32768];
    int pidfd = -1;
    pid_t pid = clone(child_main, stack + sizeof(stack),
                      CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &context, &pidfd);
    int clone_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    if (pid < 0)
    {
        delete result;
        set_error_from_errno(clone_error);
        return FALSE;
    }
    result->pid = pid;
    result->pidfd = pidfd;
    if (context.error)
    {
        /* It has ended, or is just ending: collect it before anyone can see a zombie. */
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            ;
        result->reaped = true;
        delete result;
        SetLastError(context.bad_directory ? ERROR_DIRECTORY : error_from_errno(context.error));
        return FALSE;
    }
    if (request.set_nice)
        TRACE("nice %d\n", context.applied_nice);
    TRACE("session %s pid %d\n", request.new_session ? "new" : "shared", (int)pid);
    *process = result;
    return TRUE;
}

} // namespace kelp::posix
