/*
 * Runs a program and tells its peak resident size: `peak_memory FILE PROGRAM [ARGS...]` starts
 * PROGRAM from a process of its own, waits for it, writes its peak resident size in KiB to
 * FILE and exits with its exit code (128 + signal). A child counts the pages it had before its
 * exec in its peak, and a child of a test would have the whole test's; this small program's
 * child has only this program's.
 */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    pid_t pid = fork();
    if (pid == 0)
    {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status;
    rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return 125;
    FILE *f = fopen(argv[1], "we");
    if (!f)
        return 125;
    fprintf(f, "%ld\n", usage.ru_maxrss);
    fclose(f);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
