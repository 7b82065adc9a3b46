/*
 * The floor that `start /wait /b /unix /bin/true` is measured against: the least a program can
 * do to run a program and wait for it (posix_spawn, waitpid), with its exit code passed on.
 * Usage: spawn_floor program [arguments...]
 */
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char **argv)
{
    pid_t pid;
    int status;

    if (argc < 2)
    {
        fprintf(stderr, "usage: spawn_floor program [arguments...]\n");
        return 2;
    }
    if (posix_spawn(&pid, argv[1], NULL, NULL, argv + 1, environ))
        return 127;
    if (waitpid(pid, &status, 0) < 0)
        return 127;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
