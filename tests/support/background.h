/*
 * `start` running in the background, for the tests that signal it or its child while it
 * waits: launched in a process group of its own with the environment a run_options gives,
 * its output into files, and polls (bounded, never timing assertions) for the report of the
 * started helper and for the end of a process.
 */
#ifndef KELP_TEST_BACKGROUND_H
#define KELP_TEST_BACKGROUND_H

#include "run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kelp::test
{

inline void pause_ms(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) && errno == EINTR)
        ;
}

/* start with these arguments; stdout and stderr go to out_path and err_path. A wrapper runs
 * start as its last argument (prlimit, a sandbox), and is what the caller waits for; `start`
 * may be a copy of the built one. */
inline pid_t launch_start(const std::vector<std::string> &args, const run_options &o,
                          const std::string &out_path, const std::string &err_path,
                          const std::vector<std::string> &wrapper = {},
                          const std::string &start = start_exe())
{
    std::vector<std::string> env = child_environment(o);
    std::vector<std::string> argv = wrapper;
    argv.push_back(start);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv = c_strings(argv), cenv = c_strings(env);

    pid_t pid = fork();
    if (pid == 0)
    {
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close(in);
        close(out);
        close(err);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()))
            _exit(126);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    return pid;
}

/* The exit code (128 + signal for a signal, and then *by_signal) of our child, or -1 if it
 * has not ended within the time. */
inline int wait_exit(pid_t pid, long timeout_ms = 10000, bool *by_signal = nullptr)
{
    for (long waited = 0;; waited += 10)
    {
        int status;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid && by_signal)
            *by_signal = WIFSIGNALED(status);
        if (got == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (got < 0 || waited >= timeout_ms)
            return -1;
        pause_ms(10);
    }
}

inline bool wait_report(const std::string &path, report &out, long timeout_ms = 10000)
{
    for (long waited = 0; waited < timeout_ms; waited += 10)
    {
        if (read_report(path, out))
            return true;
        pause_ms(10);
    }
    return false;
}

/* A process that has ended, reaped or not (a zombie has ended too). Read with read(2): a
 * process that goes while its stat is read fails the read with ESRCH, which a stream
 * iterator would throw. */
inline bool has_ended(pid_t pid)
{
    std::string text;
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[1024];
    ssize_t got;
    while (fd >= 0 && (got = read(fd, buffer, sizeof(buffer))) > 0)
        text.append(buffer, (size_t)got);
    if (fd >= 0)
        close(fd);
    size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' ||
           text[paren + 2] == 'X';
}

/* Until the file holds the text (a trace record that start has written, say). */
inline bool wait_for_text(const std::string &path, const std::string &text, long timeout_ms = 10000)
{
    for (long waited = 0; waited < timeout_ms; waited += 10)
    {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        pause_ms(10);
    }
    return read_file(path).find(text) != std::string::npos;
}

inline bool wait_ended(pid_t pid, long timeout_ms = 5000)
{
    for (long waited = 0; waited < timeout_ms; waited += 10)
    {
        if (has_ended(pid))
            return true;
        pause_ms(10);
    }
    return has_ended(pid);
}

} // namespace kelp::test

#endif
