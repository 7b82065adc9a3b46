/*
 * Starting programs: the spawner that CreateProcessW and shell execution share, and
 * CreateProcessW itself (command line to argv, priority class to nice, console to session,
 * forced machine type checked against the image), with ResumeThread.
 *
 * The child is made with clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD): it borrows our memory
 * until it has executed the program (or failed to), so nothing is copied, and we hold a pidfd
 * from the first instant. Because we are suspended until then, the child reports a failed
 * step by writing its errno into the shared context: CreateProcessW fails with that error
 * instead of handing back a child that exits with 127. The child may only make system calls
 * on its own small stack: it allocates nothing, and everything it needs is prepared here.
 *
 * A held child (CREATE_SUSPENDED, or a process that shell execution hands back to be waited
 * for) waits for its release before it does anything, then does its steps and its exec while
 * we wait for the exec, as the vfork does: so it never runs beside us (which would cost a
 * wake-up on another processor). Released into a kill-on-close job, it keeps a death signal
 * across its exec: that is how the kernel ends a job's member with us.
 *
 * Where clone3 can make it, a held child shares our memory and waits on a futex word of its
 * context; it reports as the vfork child does, in the context, and the kernel clears its
 * exec word (CLONE_CHILD_CLEARTID) when it has executed the program or ended. A death
 * signal armed first thing ends it if we die before we release it; where that is refused it
 * looks for us every 50 ms instead. Where clone3 is missing (valgrind, filters, other
 * machines) it is a copy of our memory, which such words cannot reach, and it speaks to us
 * over a close-on-exec socket pair: we release it with a byte, and the end of file (we died,
 * or its handles closed first) ends it without running anything; it reports what went wrong
 * (a failed step), and its end of file is the exec. The futex words spare every launch the
 * socket pair's making, its descriptors and the wake-up at its close.
 */
#include "processes/processes.h"
#include "console/console.h"
#include "files/files.h"
#include "processes/raw_syscall.h"

#include <memory>
#include <kelp/debug.h>

#include <errno.h>
#include <fcntl.h>
#include <new>
#include <sched.h>
#include <string.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

KELP_DEFAULT_DEBUG_CHANNEL(process);

extern char **environ;

namespace
{

using namespace kelp::posix;

struct child_context
{
    const char *path;
    char *const *argv;
    char *const *envp;
    const char *directory; /* null: ours */
    bool close_descriptors;
    bool new_session;
    bool set_nice;
    int nice;
    bool default_interrupt; /* SIGINT is ignored only because of SetConsoleCtrlHandler */
    bool handlers_cleared;  /* the kernel reset our handlers at the clone */
    sigset_t mask;          /* the caller's signal mask, which the program gets, as by exec */
    enum
    {
        not_held,
        held_in_our_memory, /* waits on release, reports here; the kernel clears exec_word */
        held_on_channel,    /* a copy of our memory: waits and reports on its channel */
    } hold;
    /* A held child's creator; the ends of the channel, its own and ours, which it closes. */
    pid_t creator;
    int channel, creator_channel;
    /* The futex words of a child held in our memory: the byte that releases it (0 while it is
     * held, release_end to end it), and held_asking while it asks for a watcher; the kernel
     * sets exec_word to 0 at its exec or its end. */
    int release, exec_word;
    bool death_signal_armed;

    /* Written by a child that shares our memory; one on a channel reports there. */
    int error;          /* errno of the step that failed; 0 when the program runs */
    bool bad_directory; /* the failed step was the change of directory */
    int applied_nice;
};

/* What a held child reports, one record a packet. */
struct child_report
{
    enum : int
    {
        no_death_signal, /* released to die with us, it could not arm its death signal */
        bad_directory,   /* value: the errno of the change of directory */
        failed,          /* value: the errno of the exec */
        nice,            /* value: the nice value it runs at */
    } what;
    int value;
};

/* The bytes that release a held child; after it has reported no_death_signal, a watcher is
 * made and the byte comes again. release_end ends a child held in our memory unrun, as the
 * end of file does on a channel. */
constexpr char release_plain = 'r', release_dying_with_us = 'k', release_end = 'e';
/* The exec word of a child held in our memory until its exec. */
constexpr int held_waiting = 1, held_asking = 2;

/* A futex word shared with a child in our memory; the kernel wakes exec_word as a shared one. */
SHARED_MEMORY_CHILD int load_word(const int &word)
{
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}

SHARED_MEMORY_CHILD void store_word(int &word, int value)
{
    __atomic_store_n(&word, value, __ATOMIC_RELEASE);
    raw_syscall(SYS_futex, (long)&word, FUTEX_WAKE, 1);
}

SHARED_MEMORY_CHILD void wait_on_word(const int &word, int value, const timespec *timeout)
{
    raw_syscall(SYS_futex, (long)&word, FUTEX_WAIT, value, (long)timeout);
}

/*
 * Handlers cannot survive exec, but they could run in the child before it (with our memory):
 * every caught signal goes back to its default, by the kernel at the clone where it can, else
 * here. Ignored signals stay ignored across exec, as POSIX programs expect (nohup), except the
 * interrupt that we only ignore for ourselves.
 */
SHARED_MEMORY_CHILD void reset_signals(const child_context &c)
{
    raw_sigaction deflt = {};
    if (c.default_interrupt)
        raw_syscall(SYS_rt_sigaction, SIGINT, (long)&deflt, 0, raw_sigset_size);
    if (c.handlers_cleared)
        return;
    for (int sig = 1; sig < NSIG; sig++)
    {
        raw_sigaction old = {};
        if (sig == SIGKILL || sig == SIGSTOP ||
            raw_syscall(SYS_rt_sigaction, sig, 0, (long)&old, raw_sigset_size))
            continue;
        if (old.handler != (uintptr_t)SIG_DFL && old.handler != (uintptr_t)SIG_IGN)
            raw_syscall(SYS_rt_sigaction, sig, (long)&deflt, 0, raw_sigset_size);
    }
}

/* The nice value as getpriority's system call gives it: 20 - nice, so that it is positive. */
SHARED_MEMORY_CHILD int own_nice()
{
    return 20 - (int)raw_syscall(SYS_getpriority, PRIO_PROCESS, 0);
}

/*
 * Windows quietly gives a lower priority class than asked when the caller may not have the
 * higher one; here a nice value below what RLIMIT_NICE (and our own nice) allows becomes the
 * lowest allowed one.
 */
SHARED_MEMORY_CHILD int apply_nice(int nice)
{
    if (raw_syscall(SYS_setpriority, PRIO_PROCESS, 0, nice) == 0)
        return nice;
    int lowest = own_nice();
    uint64_t limit = current_limit(RLIMIT_NICE, 0);
    /* RLIM_INFINITY is above 40 too. */
    int by_limit = limit > 40 ? -20 : 20 - (int)limit;
    if (by_limit < lowest)
        lowest = by_limit;
    if (nice < lowest && raw_syscall(SYS_setpriority, PRIO_PROCESS, 0, lowest) == 0)
        return lowest;
    return own_nice();
}

SHARED_MEMORY_CHILD void report_to_creator(const child_context &c, int what, int value)
{
    child_report report = {(decltype(report.what))what, value};
    raw_syscall(SYS_write, c.channel, (long)&report, sizeof(report));
}

/* A failed step: in the context, which a child in our memory shares, else on the channel. */
SHARED_MEMORY_CHILD void report_failure(child_context &c, int what, int error)
{
    if (c.hold == child_context::held_on_channel)
        report_to_creator(c, what, error);
    c.error = error;
    c.bad_directory = what == child_report::bad_directory;
}

/* The byte that releases a held child, or 0 when it is to end instead (release_end, end of
 * file, or a creator gone that no death signal could end it with). */
SHARED_MEMORY_CHILD char wait_for_release(const child_context &c)
{
    if (c.hold == child_context::held_on_channel)
    {
        char release = 0;
        long got;
        while ((got = raw_syscall(SYS_read, c.channel, (long)&release, 1)) == -EINTR)
            ;
        return got == 1 ? release : 0;
    }
    const timespec look = {0, 50L * 1000 * 1000};
    for (;;)
    {
        if (int release = load_word(c.release))
            return release == release_end ? 0 : (char)release;
        wait_on_word(c.release, 0, c.death_signal_armed ? nullptr : &look);
        if (!c.death_signal_armed && raw_syscall(SYS_getppid) != c.creator)
            return 0;
    }
}

/* Asks the creator for a watcher and waits for the release that comes once it is made. */
SHARED_MEMORY_CHILD char ask_for_watcher(child_context &c)
{
    if (c.hold == child_context::held_on_channel)
        report_to_creator(c, child_report::no_death_signal, 0);
    else
    {
        __atomic_store_n(&c.release, 0, __ATOMIC_RELEASE);
        store_word(c.exec_word, held_asking);
    }
    return wait_for_release(c);
}

/*
 * A released child that is to die with us arms its death signal; then its creator must still
 * be its parent (it may have died before the signal was armed). Where no death signal can be
 * armed, it says so and waits for its release again, which comes once a watcher is made.
 * False when it is to end instead.
 */
SHARED_MEMORY_CHILD bool arm_death_signal(child_context &c)
{
    if (raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) == 0)
        return raw_syscall(SYS_getppid) == c.creator;
    return ask_for_watcher(c) != 0;
}

/* Every step but the exec: 0, or the errno of the change of directory. */
SHARED_MEMORY_CHILD int prepare(child_context &c)
{
    bool on_channel = c.hold == child_context::held_on_channel;
    reset_signals(c);
    if (c.new_session)
        raw_syscall(SYS_setsid);
    if (c.set_nice)
    {
        c.applied_nice = apply_nice(c.nice);
        if (on_channel)
            report_to_creator(c, child_report::nice, c.applied_nice);
    }
    if (c.directory)
        if (long result = raw_syscall(SYS_chdir, (long)c.directory))
            return (int)-result;
    /* Everything above standard error, but a held child's channel, closed by the exec. */
    if (c.close_descriptors)
        close_descriptors(3, &c.channel, on_channel ? 1 : 0);
    return 0;
}

SHARED_MEMORY_CHILD int child_main(void *arg)
{
    auto *c = static_cast<child_context *>(arg);
    /* A held child does nothing before its release, so that it does not run beside us: its
     * steps come after, while we wait for its exec. Its copy of our end of the channel would
     * keep our end of file from it; in our memory, the death signal ends it with us until then
     * (it may have come too late: we are gone already). */
    char release = 0;
    if (c->hold == child_context::held_on_channel)
        raw_syscall(SYS_close, c->creator_channel);
    if (c->hold == child_context::held_in_our_memory)
    {
        c->death_signal_armed = raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) == 0;
        if (c->death_signal_armed && raw_syscall(SYS_getppid) != c->creator)
            return 0;
    }
    if (c->hold != child_context::not_held && !(release = wait_for_release(*c)))
        return 0;
    if (int error = prepare(*c))
    {
        report_failure(*c, child_report::bad_directory, error);
        return 127;
    }
    /* Armed before it was held, the death signal already ends it with us. */
    if (release == release_dying_with_us)
    {
        if (!c->death_signal_armed && !arm_death_signal(*c))
            return 0;
    }
    else if (c->death_signal_armed)
        raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, 0);
    raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, (long)&c->mask, 0, raw_sigset_size);
    int error = (int)-raw_syscall(SYS_execve, (long)c->path, (long)c->argv, (long)c->envp);
    report_failure(*c, child_report::failed, error);
    return 127;
}

/*
 * The child, on the stack given, by clone3 where the kernel resets our handlers in it, else by
 * clone. It shares our memory; one that is not held suspends us until it has executed the
 * program or failed to, as a vfork. A held one does not, and only clone3 makes it in our
 * memory: without clone3 (-1 with ENOSYS), it is to be held on a channel, as a copy of our
 * memory, with a pidfd where the kernel (or valgrind, which knows no pidfd_open) gives one
 * with it. No handler of ours may run in the child before it has reset them, so every signal
 * is blocked around the clone; the child restores the mask it is given, our own without the
 * termination signals we hold. Returns the child's id or -1 with errno.
 */
pid_t clone_child(child_context &context, char *stack, size_t stack_size, int *pidfd)
{
    bool held = context.hold != child_context::not_held;
    sigset_t all, ours;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &ours);
    context.mask = ours;
    without_held_signals(context.mask);
    pid_t pid = -1;
    bool made = false;
#ifdef KELP_HAVE_CLONE3
    static bool clone3_usable = true;
    clone3_arguments arguments = {};
    arguments.flags = CLONE_VM | CLONE_PIDFD | clone_clear_sighand | (held ? 0 : CLONE_VFORK);
    if (context.hold == child_context::held_in_our_memory)
    {
        arguments.flags |= CLONE_CHILD_CLEARTID;
        arguments.child_tid = (uint64_t)(uintptr_t)&context.exec_word;
    }
    arguments.pidfd = (uint64_t)(uintptr_t)pidfd;
    arguments.exit_signal = SIGCHLD;
    arguments.stack = (uint64_t)(uintptr_t)stack;
    arguments.stack_size = stack_size;
    context.handlers_cleared = true;
    made = clone3_where_taken(arguments, child_main, &context, clone3_usable, pid);
#endif
    if (!made && context.hold == child_context::held_in_our_memory)
    {
        errno = ENOSYS;
        pid = -1;
    }
    else if (!made)
    {
        context.handlers_cleared = false;
        pid = clone(child_main, stack + stack_size,
                    (held ? 0 : CLONE_VM | CLONE_VFORK) | CLONE_PIDFD | SIGCHLD, &context, pidfd);
    }
    int error = errno;
    pthread_sigmask(SIG_SETMASK, &ours, nullptr);
    errno = error;
    return pid;
}

/*
 * We wait for the programs we start, so SIGCHLD must be ours: ignored (as a parent may hand
 * it down across exec) or with SA_NOCLDWAIT, the kernel reaps our children itself, waitpid
 * finds none, and the started program would inherit the ignored SIGCHLD that breaks shells
 * and make. Windows knows no such disposition, so nobody can have meant it for us.
 */
bool own_child_signal()
{
    struct sigaction current;
    if (sigaction(SIGCHLD, nullptr, &current) == 0 &&
        (current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT)))
    {
        struct sigaction deflt = {};
        deflt.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &deflt, nullptr);
    }
    return true;
}

/*
 * The error of an exec that failed with ENOENT. For a file that is there, the missing file is
 * the ELF image's interpreter (an i386 image without the i386 loader, say): that is an image
 * this system cannot run. A script's missing interpreter stays a file that was not found.
 */
DWORD error_of_missing_file(const spawn_request &request)
{
    /* The child changed to the directory before it executed a relative path. */
    int dir = request.directory.empty()
                  ? AT_FDCWD
                  : open(request.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    bool exists = fstatat(dir, request.path.c_str(), &st, 0) == 0;
    file_format format;
    bool script =
        exists && read_file_format(dir, request.path.c_str(), format, &st) == 0 && format.script;
    if (dir >= 0)
        close(dir);
    return !exists || script ? ERROR_FILE_NOT_FOUND : ERROR_BAD_EXE_FORMAT;
}

void trace_exec(const std::vector<std::string> &argv)
{
    if (!TRACE_ON(process))
        return;
    /* One record, written in pieces so that no argument is cut by a fixed buffer. */
    kelp_dbg_log(__KELP_DBCL_TRACE, &__kelp_dbch_process, "spawn_process", "exec");
    for (const std::string &arg : argv)
        kelp_dbg_printf(" %s", debugstr_w(from_unix(arg).c_str()));
    kelp_dbg_printf("\n");
}

/* The argv and environment of a request as the exec takes them; they point into the request. */
struct exec_vectors
{
    std::vector<char *> argv, envp;
};

void prepare_child(const spawn_request &request, exec_vectors &vectors, child_context &context)
{
    for (const std::string &arg : request.argv)
        vectors.argv.push_back(const_cast<char *>(arg.c_str()));
    if (vectors.argv.empty())
        vectors.argv.push_back(const_cast<char *>(request.path.c_str()));
    vectors.argv.push_back(nullptr);
    if (request.has_environment)
    {
        for (const std::string &variable : request.environment)
            vectors.envp.push_back(const_cast<char *>(variable.c_str()));
        vectors.envp.push_back(nullptr);
    }
    context = {};
    context.path = request.path.c_str();
    context.argv = vectors.argv.data();
    context.envp = request.has_environment ? vectors.envp.data() : environ;
    context.directory = request.directory.empty() ? nullptr : request.directory.c_str();
    context.close_descriptors = !request.inherit_handles;
    context.new_session = request.new_session;
    context.set_nice = request.set_nice;
    context.nice = request.nice;
    context.default_interrupt = interrupt_ignored_by_console();
    context.hold = child_context::not_held;
    context.channel = context.creator_channel = -1;
}

/* The error of a step the child reported as failed. */
DWORD error_of_step(const spawn_request &request, bool bad_directory, int error)
{
    return bad_directory     ? ERROR_DIRECTORY
           : error == ENOENT ? error_of_missing_file(request)
                             : error_from_errno(error);
}

/* A held child, with all it reads until its exec: its own copy of the request, and the stack
 * it runs on where it shares our memory. */
struct held_launch : held_child
{
    spawn_request request;
    exec_vectors vectors;
    child_context context;
    pid_t pid = -1;
    int channel = -1; /* our end */
    alignas(64) char stack[4096];
    ~held_launch() override;
};

/* A watcher for a child that could arm no death signal; without one, the program runs on
 * after us: the warn record says so. */
void watch_instead_of_death_signal(held_launch &launch)
{
    if (launch.watch_instead && launch.watch_instead())
        WARN("pid %d cannot be ended with the job: it will outlive it\n", (int)launch.pid);
}

/* Until a child held in our memory no longer runs in it, with the watcher it may ask for
 * (ask_for_watcher): its exec, or its end, clears its exec word. */
void wait_for_exec_in_our_memory(held_launch &launch, char release)
{
    child_context &c = launch.context;
    for (int state; (state = load_word(c.exec_word)) != 0;)
        if (state == held_asking)
        {
            watch_instead_of_death_signal(launch);
            /* Only while it still asks: a child killed meanwhile has had its word cleared. */
            int asking = held_asking;
            if (__atomic_compare_exchange_n(&c.exec_word, &asking, held_waiting, false,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                store_word(c.release, release);
        }
        else
            wait_on_word(c.exec_word, state, nullptr);
}

/* The next record of a held child: false at end of file (its exec, or its end). */
bool read_report(int fd, child_report &report)
{
    ssize_t got;
    while ((got = read(fd, &report, sizeof(report))) < 0 && errno == EINTR)
        ;
    return got == (ssize_t)sizeof(report);
}

/* Until the child no longer runs in our memory: its exec, or its end, closes its report end. */
void wait_for_exec(held_launch &launch)
{
    child_report report;
    while (read_report(launch.channel, report))
        ;
    close(launch.channel);
    launch.channel = -1;
}

held_launch::~held_launch()
{
    /* Never released: release_end, or the end of file, ends it before it runs anything. */
    if (context.hold == child_context::held_in_our_memory && pid > 0)
    {
        if (!released)
            store_word(context.release, release_end);
        wait_for_exec_in_our_memory(*this, release_end);
    }
    if (channel < 0)
        return;
    if (!released)
        shutdown(channel, SHUT_WR);
    wait_for_exec(*this);
}

/* Makes a child that is not held: it has executed the program or failed to when this returns. */
DWORD spawn_running(const spawn_request &request, process_object &result, int &applied_nice)
{
    exec_vectors vectors;
    child_context context;
    prepare_child(request, vectors, context);

    /* The child makes system calls only, so a small stack does; a large one would only push
     * our own calls below it onto fresh pages. */
    alignas(64) char stack[4096];
    int pidfd = -1;
    pid_t pid = clone_child(context, stack, sizeof(stack), &pidfd);
    if (pid < 0)
        return error_from_errno(errno);
    /* A kernel before 5.2 ignores CLONE_PIDFD, and so does an emulated vfork (valgrind): the
     * pidfd is opened now, which cannot meet a reused id while the child is ours and
     * unreaped. Without one the waits and the job could not work: the program is ended and
     * the creation fails. */
    if (pidfd < 0 && !context.error)
    {
        pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
        if (pidfd < 0)
        {
            context.error = errno;
            kill(pid, SIGKILL);
        }
    }
    result.pid = pid;
    result.pidfd = pidfd;
    applied_nice = context.applied_nice;
    if (context.error)
        return error_of_step(request, context.bad_directory, context.error);
    return ERROR_SUCCESS;
}

/* Makes a held child, which waits for its release: what fails is reported then. */
DWORD spawn_held(const spawn_request &request, process_object &result)
{
    auto launch = std::make_shared<held_launch>();
    launch->request = request;
    prepare_child(launch->request, launch->vectors, launch->context);
    child_context &context = launch->context;
    context.creator = getpid();
    context.hold = child_context::held_in_our_memory;
    context.exec_word = held_waiting;

    int pidfd = -1;
    pid_t pid = clone_child(context, launch->stack, sizeof(launch->stack), &pidfd);
    if (pid < 0 && errno == ENOSYS)
    {
        int channel[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel))
            return error_from_errno(errno);
        if (!above_standard_streams(channel))
            return error_from_errno(errno);
        context.hold = child_context::held_on_channel;
        context.creator_channel = launch->channel = channel[0];
        context.channel = channel[1];
        pid = clone_child(context, launch->stack, sizeof(launch->stack), &pidfd);
        int clone_error = errno;
        close(channel[1]);
        errno = clone_error;
    }
    if (pid < 0)
        return error_from_errno(errno);
    launch->pid = result.pid = pid;
    result.held = launch;
    if (pidfd < 0)
        pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    result.pidfd = pidfd;
    if (pidfd < 0)
        return error_from_errno(errno);
    return ERROR_SUCCESS;
}

/* The interpreter of a "#!" script at `fd`, or empty. */
std::string script_interpreter(int fd)
{
    char line[256];
    ssize_t got = pread(fd, line, sizeof(line) - 1, 0);
    if (got < 2 || line[0] != '#' || line[1] != '!')
        return std::string();
    line[got] = 0;
    const char *p = line + 2;
    while (*p == ' ' || *p == '\t')
        p++;
    size_t length = strcspn(p, " \t\n");
    return std::string(p, length);
}

/* A mode whose exec changes no credentials: no set-user-id bit, and no set-group-id bit that
 * counts (without group execute it marks mandatory locking instead). */
bool mode_keeps_credentials(const struct stat &st)
{
    return !(st.st_mode & S_ISUID) && (st.st_mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP);
}

/* Whether the exec of `path` keeps a death signal: the kernel clears it for an exec that
 * changes credentials or capabilities. Scripts are followed to their interpreters as the
 * kernel follows them (at most 4 deep); what cannot be told is taken as clearing it. A file
 * that we may execute but not read is told by its name. */
bool path_keeps_death_signal(const std::string &path, int depth = 0)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return stat(path.c_str(), &st) == 0 && mode_keeps_credentials(st) &&
               getxattr(path.c_str(), "security.capability", nullptr, 0) < 0;
    bool keeps = stat_descriptor(fd, &st) == 0 && mode_keeps_credentials(st) &&
                 fgetxattr(fd, "security.capability", nullptr, 0) < 0;
    std::string interpreter = keeps ? script_interpreter(fd) : std::string();
    close(fd);
    if (!keeps || interpreter.empty())
        return keeps;
    return depth < 4 && interpreter[0] == '/' && path_keeps_death_signal(interpreter, depth + 1);
}

} // namespace

namespace kelp::posix
{

bool above_standard_streams(int (&pair)[2])
{
    for (int &end : pair)
        if (end >= 0 && end <= 2)
        {
            int moved = fcntl(end, F_DUPFD_CLOEXEC, 3);
            close(end);
            end = moved;
        }
    if (pair[0] >= 0 && pair[1] >= 0)
        return true;
    int error = errno;
    for (int end : pair)
        if (end >= 0)
            close(end);
    errno = error;
    return false;
}

DWORD spawn_process(const spawn_request &request, process_object **process)
{
    static const bool child_signal_owned = own_child_signal();
    (void)child_signal_owned;
    reap_detached_processes();

    trace_exec(request.argv);
    std::unique_ptr<process_object> result(new (std::nothrow) process_object);
    if (!result)
        return ERROR_NOT_ENOUGH_MEMORY;
    int applied_nice = 0;
    DWORD error =
        request.held ? spawn_held(request, *result) : spawn_running(request, *result, applied_nice);
    if (error)
    {
        /* It has ended, or is just ending: collect it before anyone can see a zombie. */
        result->held.reset();
        if (result->pid > 0)
        {
            kill(result->pid, SIGKILL);
            while (waitpid(result->pid, nullptr, 0) < 0 && errno == EINTR)
                ;
            result->reaped = true;
        }
        return error;
    }
    if (request.set_nice && !request.held)
        TRACE("nice %d\n", applied_nice);
    TRACE("session %s pid %d%s\n", request.new_session ? "new" : "shared", (int)result->pid,
          request.held ? " held" : "");
    *process = result.release();
    return ERROR_SUCCESS;
}

DWORD release_held_child(held_child &child)
{
    auto &launch = static_cast<held_launch &>(child);
    if (launch.released)
        return ERROR_SUCCESS;
    launch.released = true;
    char release = launch.dies_with_us ? release_dying_with_us : release_plain;
    TRACE("pid %d %s\n", (int)launch.pid,
          launch.dies_with_us ? "released, dying with us" : "released");
    child_context &context = launch.context;
    if (context.hold == child_context::held_in_our_memory)
    {
        store_word(context.release, release);
        wait_for_exec_in_our_memory(launch, release);
        if (context.set_nice)
            TRACE("nice %d\n", context.applied_nice);
        return context.error ? error_of_step(launch.request, context.bad_directory, context.error)
                             : ERROR_SUCCESS;
    }
    /* A child that has failed a step has gone: no SIGPIPE for us. */
    DWORD error = send(launch.channel, &release, 1, MSG_NOSIGNAL) == 1 ? ERROR_SUCCESS
                                                                       : error_from_errno(errno);
    child_report record;
    while (read_report(launch.channel, record))
        if (record.what == child_report::nice)
            TRACE("nice %d\n", record.value);
        else if (record.what == child_report::no_death_signal)
        {
            watch_instead_of_death_signal(launch);
            send(launch.channel, &release, 1, MSG_NOSIGNAL);
        }
        else
        {
            error = error_of_step(launch.request, record.what == child_report::bad_directory,
                                  record.value);
            break;
        }
    wait_for_exec(launch);
    return error;
}

bool exec_keeps_death_signal(const held_child &child)
{
    return path_keeps_death_signal(static_cast<const held_launch &>(child).request.path);
}

} // namespace kelp::posix

namespace
{

/* The thread handle of PROCESS_INFORMATION: the main thread, which has the process's id, and
 * which holds a suspended process until ResumeThread. */
struct thread_object : object
{
    pid_t tid = -1;
    std::shared_ptr<held_child> held;
};

/*
 * With several priority classes given, the lowest one wins: the process never runs at a
 * higher priority than one of the requests asked for. No class: start's own nice is kept.
 */
bool nice_for_class(DWORD flags, int &nice)
{
    static const struct
    {
        DWORD flag;
        int nice;
    } classes[] = {
        {IDLE_PRIORITY_CLASS, 19},  {BELOW_NORMAL_PRIORITY_CLASS, 10},
        {NORMAL_PRIORITY_CLASS, 0}, {ABOVE_NORMAL_PRIORITY_CLASS, -5},
        {HIGH_PRIORITY_CLASS, -10}, {REALTIME_PRIORITY_CLASS, -20},
    };
    for (const auto &c : classes)
        if (flags & c.flag)
        {
            nice = c.nice;
            return true;
        }
    return false;
}

WORD forced_machine(const STARTUPINFOW *si, DWORD flags)
{
    if (!si || !(flags & EXTENDED_STARTUPINFO_PRESENT) || si->cb != sizeof(STARTUPINFOEXW))
        return IMAGE_FILE_MACHINE_UNKNOWN;
    return attribute_machine(reinterpret_cast<const STARTUPINFOEXW *>(si)->lpAttributeList);
}

/*
 * The words of the command line. Given the application name, a command line that begins with
 * exactly that name in double quotes has it as its first word whatever it holds (a double
 * quote in a directory's name would otherwise end the first word early and shift the
 * parameters); the rest is split as parameters.
 */
std::vector<std::u16string> command_words(const WCHAR *application_name, const WCHAR *command_line)
{
    if (application_name && command_line && command_line[0] == u'"')
    {
        /* Compared unit by unit: the command line may be the shorter of the two. */
        const WCHAR *after = command_line + 1, *name = application_name;
        while (*name && *after == *name)
            after++, name++;
        if (!*name && after[0] == u'"' && (after[1] == 0 || after[1] == u' ' || after[1] == u'\t'))
        {
            std::vector<std::u16string> words = split_parameters(after + 1);
            words.insert(words.begin(), application_name);
            return words;
        }
    }
    return split_command_line(command_line);
}

/*
 * A Unicode environment block ("NAME=value" strings, each ended by a NUL, and a NUL after the
 * last) as Unix strings. A block of the ANSI code page is refused (ERROR_INVALID_PARAMETER),
 * which the layer does not take: the program must not get our environment while the caller
 * meant another.
 */
DWORD environment_strings(const void *block, DWORD flags, std::vector<std::string> &out)
{
    if (!(flags & CREATE_UNICODE_ENVIRONMENT))
        return ERROR_INVALID_PARAMETER;
    for (auto *p = static_cast<const WCHAR *>(block); *p;)
    {
        size_t n = std::char_traits<char16_t>::length(p);
        out.push_back(to_unix(std::u16string(p, n)));
        p += n + 1;
    }
    return ERROR_SUCCESS;
}

/* The Unix path of a DOS name as it is spelled on disk; a \\?\unix name exactly as written. */
DWORD unix_file(const WCHAR *name, std::string &path)
{
    struct stat st;
    return locate_file(name, path, st);
}

/* What CreateProcessW does once its arguments are known to be there: 0 or its error. */
DWORD create_process(LPCWSTR application_name, LPWSTR command_line, BOOL inherit_handles,
                     DWORD creation_flags, LPVOID environment, WORD machine,
                     LPCWSTR current_directory, LPPROCESS_INFORMATION process_information)
{
    spawn_request request;
    if (environment)
    {
        if (DWORD error = environment_strings(environment, creation_flags, request.environment))
        {
            FIXME("only Unicode environment blocks are supported\n");
            return error;
        }
        request.has_environment = true;
    }

    std::vector<std::u16string> words = command_words(application_name, command_line);
    /* Without an application name the command line's first word names the program. */
    std::u16string program = application_name ? application_name
                             : words.empty()  ? std::u16string()
                                              : words[0];
    if (DWORD error = unix_file(program.c_str(), request.path))
        return error;
    request.argv.push_back(request.path);
    for (size_t i = 1; i < words.size(); i++)
        request.argv.push_back(to_unix(words[i]));

    if (current_directory && unix_file(current_directory, request.directory))
        return ERROR_DIRECTORY;
    if (machine)
    {
        file_format format;
        if (DWORD error = read_file_format(AT_FDCWD, request.path.c_str(), format))
            return error;
        if (format.machine != machine)
        {
            TRACE("image machine 0x%04x, forced 0x%04x\n", (unsigned int)format.machine,
                  (unsigned int)machine);
            return ERROR_BAD_EXE_FORMAT;
        }
    }
    request.inherit_handles = inherit_handles != FALSE;
    request.new_session = (creation_flags & (CREATE_NEW_CONSOLE | DETACHED_PROCESS)) != 0;
    request.set_nice = nice_for_class(creation_flags, request.nice);
    request.held = (creation_flags & CREATE_SUSPENDED) != 0;

    /* Held until the spawn has succeeded, which may also end in a std::bad_alloc. */
    std::unique_ptr<thread_object> thread(new (std::nothrow) thread_object);
    if (!thread)
        return ERROR_NOT_ENOUGH_MEMORY;
    process_object *process = nullptr;
    if (DWORD error = spawn_process(request, &process))
        return error;
    thread->tid = process->pid;
    thread->held = process->held;
    process_information->hProcess = process;
    process_information->hThread = thread.release();
    process_information->dwProcessId = (DWORD)process->pid;
    process_information->dwThreadId = (DWORD)process->pid;
    return ERROR_SUCCESS;
}

} // namespace

namespace kelp::posix::unguarded
{

BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                    DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                    LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION process_information)
{
    WORD machine = forced_machine(startup_info, creation_flags);
    /* TRACE_ON first: an unresolved channel would have the record's strings made for nothing. */
    if (TRACE_ON(process))
        TRACE("app %s cmdline %s inherit %d flags 0x%x dir %s title %s show %u usewindow %d cb %u "
              "machine 0x%04x\n",
              debugstr_w(application_name), debugstr_w(command_line), inherit_handles,
              (unsigned int)creation_flags, debugstr_w(current_directory),
              debugstr_w(startup_info ? startup_info->lpTitle : nullptr),
              startup_info ? (unsigned int)startup_info->wShowWindow : 0u,
              startup_info && (startup_info->dwFlags & STARTF_USESHOWWINDOW) != 0,
              startup_info ? (unsigned int)startup_info->cb : 0u, (unsigned int)machine);
    (void)process_attributes;
    (void)thread_attributes;

    if (!startup_info || !process_information || (!application_name && !command_line))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (DWORD error =
            create_process(application_name, command_line, inherit_handles, creation_flags,
                           environment, machine, current_directory, process_information))
    {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

} // namespace kelp::posix::unguarded

BOOL WINAPI CreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                           LPSECURITY_ATTRIBUTES process_attributes,
                           LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                           DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                           LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION process_information)
{
    return kelp::posix::guarded<BOOL>(FALSE,
                                      [&]
                                      {
                                          return kelp::posix::unguarded::CreateProcessW(
                                              application_name, command_line, process_attributes,
                                              thread_attributes, inherit_handles, creation_flags,
                                              environment, current_directory, startup_info,
                                              process_information);
                                      });
}

DWORD WINAPI ResumeThread(HANDLE handle)
{
    auto *thread = handle && handle != INVALID_HANDLE_VALUE
                       ? dynamic_cast<thread_object *>(static_cast<object *>(handle))
                       : nullptr;
    TRACE("handle %p tid %d\n", handle, thread ? (int)thread->tid : -1);
    if (!thread)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return (DWORD)-1;
    }
    /* The count it had: 1 while suspended, 0 once it runs. */
    if (!thread->held || thread->held->released)
        return 0;
    if (DWORD error = kelp::posix::release_held_child(*thread->held))
    {
        SetLastError(error);
        return (DWORD)-1;
    }
    return 1;
}
