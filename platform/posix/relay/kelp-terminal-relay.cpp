/*
 * kelp-terminal-relay SOCKET PROGRAM [ARGUMENT...]: what start runs inside a terminal emulator
 * for a program it waits for. It connects to start at SOCKET, runs PROGRAM (looked up on PATH,
 * as an emulator does) as its child on the terminal, and reports on it (processes/
 * relay_protocol.h): that it started, or the errno of a failed exec, and how it ended. A signal
 * that start sends is passed on; SIGHUP (the window closed) and SIGTERM that reach the relay
 * go to the program too, and the keyboard's SIGINT and SIGQUIT reach the program from the
 * terminal itself. The program runs only when start says so; once start has asked for kill
 * on close, the end of the connection (start ended, however) kills the program. The relay ends with
 * the program, with its status, and the program with the relay (a death signal): a relay gone
 * without a report took its program.
 *
 * Only start may be the other end: a listener of another user is not spoken to. When start
 * cannot be reached (it stopped waiting for us), the program runs as the emulator would have
 * run it, in our place.
 */
#include "processes/relay_protocol.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using kelp::posix::relay_message;

namespace
{

const char *program_name = kelp::posix::relay_program_name;

/* The connection with start, or -1 when there is none to be had of our own user's. */
int connect_to_start(const char *path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(address.sun_path))
        return -1;
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ucred peer = {};
    socklen_t size = sizeof(peer);
    if (connect(fd, (sockaddr *)&address, sizeof(address)) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid())
        return fd;
    close(fd);
    return -1;
}

void send_report(int &start, int32_t kind, int32_t value)
{
    relay_message message = {kind, value};
    if (start >= 0 && send(start, &message, sizeof(message), MSG_NOSIGNAL) != sizeof(message))
    {
        close(start);
        start = -1;
    }
}

[[noreturn]] void run_here(char **argv)
{
    execvp(argv[0], argv);
    fprintf(stderr, "%s: %s: %s\n", program_name, argv[0], strerror(errno));
    _exit(127);
}

/* The signal state we were given, which the program gets. */
struct signal_state
{
    sigset_t mask;
    struct sigaction interrupt, quit;
};

/* The program as our child, with the signal state we were given: its pid, or -1 with the
 * errno of the fork or of its exec. */
pid_t start_program(char **argv, const signal_state &given, pid_t relay)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC))
        return -1;
    pid_t pid = fork();
    if (pid == 0)
    {
        close(report[0]);
        /* It ends with us; we may die before this line, then it must not run at all. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != relay)
            _exit(127);
        sigaction(SIGINT, &given.interrupt, nullptr);
        sigaction(SIGQUIT, &given.quit, nullptr);
        sigprocmask(SIG_SETMASK, &given.mask, nullptr);
        execvp(argv[0], argv);
        int error = errno;
        if (write(report[1], &error, sizeof(error)) != sizeof(error))
            _exit(127);
        _exit(127);
    }
    int fork_error = errno;
    close(report[1]);
    if (pid < 0)
    {
        close(report[0]);
        errno = fork_error;
        return -1;
    }
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof(error))) < 0 && errno == EINTR)
        ;
    close(report[0]);
    if (got == sizeof(error))
    {
        waitpid(pid, nullptr, 0);
        errno = error;
        return -1;
    }
    return pid;
}

/* Our exit status: the program's, a signal's death as the shell shows it. */
int exit_status(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* Waits for start's word to run the program, taking kill on close on the way: false when
 * start went first, and nothing is to run. */
bool wait_for_run(int start, bool &kill_on_close)
{
    relay_message message;
    ssize_t got;
    while ((got = recv(start, &message, sizeof(message), 0)) != 0)
        if (got < 0 && errno != EINTR)
            return false;
        else if (got == sizeof(message) && message.kind == kelp::posix::relay_kill_on_close)
            kill_on_close = true;
        else if (got == sizeof(message) && message.kind == kelp::posix::relay_run)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
    {
        fprintf(stderr, "usage: %s SOCKET PROGRAM [ARGUMENT...]\n", program_name);
        return 127;
    }
    int start = connect_to_start(argv[1]);
    if (start < 0)
        run_here(argv + 2);
    bool kill_on_close = false;
    if (!wait_for_run(start, kill_on_close))
        return 127;

    /* The program gets the keyboard's signals from the terminal; ours wait for its end. */
    signal_state given;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &given.interrupt);
    sigaction(SIGQUIT, &ignore, &given.quit);
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGHUP);
    sigaddset(&watched, SIGTERM);
    sigprocmask(SIG_BLOCK, &watched, &given.mask);
    int signals = signalfd(-1, &watched, SFD_CLOEXEC);
    pid_t program = signals < 0 ? -1 : start_program(argv + 2, given, getpid());
    if (program < 0)
    {
        int error = errno;
        fprintf(stderr, "%s: %s: %s\n", program_name, argv[2], strerror(error));
        send_report(start, kelp::posix::relay_failed, error);
        return 127;
    }
    send_report(start, kelp::posix::relay_started, program);

    for (;;)
    {
        pollfd fds[2] = {{signals, POLLIN, 0}, {start, POLLIN, 0}};
        if (poll(fds, start >= 0 ? 2 : 1, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
        {
            signalfd_siginfo info;
            if (read(signals, &info, sizeof(info)) == sizeof(info) && info.ssi_signo != SIGCHLD)
                kill(program, (int)info.ssi_signo);
            int status;
            if (waitpid(program, &status, WNOHANG) == program)
            {
                send_report(start, kelp::posix::relay_ended, status);
                return exit_status(status);
            }
        }
        if (start >= 0 && fds[1].revents)
        {
            relay_message message;
            ssize_t got = recv(start, &message, sizeof(message), 0);
            if (got == sizeof(message) && message.kind == kelp::posix::relay_signal)
                kill(program, message.value);
            else if (got == sizeof(message) && message.kind == kelp::posix::relay_kill_on_close)
                kill_on_close = true;
            else if (got <= 0 && !(got < 0 && errno == EINTR))
            {
                /* start has gone: the program goes with it, if it was to. */
                close(start);
                start = -1;
                if (kill_on_close)
                    kill(program, SIGKILL);
            }
        }
    }
    kill(program, SIGKILL);
    return 127;
}
