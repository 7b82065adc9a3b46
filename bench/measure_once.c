/*
 * One timed run for bench/compare: spawns the command (standard input and error on /dev/null,
 * output on /dev/null or, with -p, on a pipe that is drained), waits for it, and prints
 * "wall_ns cpu_ns maxrss_kib exit_status". CPU time and peak memory are wait4's rusage of the
 * child, its waited-for children included. Built static, so that the peak memory that a
 * spawned child inherits from this program's address space until its exec is as small as can be.
 * Usage: measure_once [-p] program [arguments...]
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char **argv)
{
    int to_pipe = argc > 1 && !strcmp(argv[1], "-p");
    char **command = argv + 1 + to_pipe;
    int fds[2] = {-1, -1};
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    struct rusage ru;
    pid_t pid;
    int status;
    char buf[65536];

    if (!*command || null < 0 || (to_pipe && pipe2(fds, O_CLOEXEC)))
    {
        fprintf(stderr, "usage: measure_once [-p] program [arguments...]\n");
        return 2;
    }
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null, 0);
    posix_spawn_file_actions_adddup2(&actions, to_pipe ? fds[1] : null, 1);
    posix_spawn_file_actions_adddup2(&actions, null, 2);

    long long t0 = now_ns();
    if (posix_spawn(&pid, command[0], &actions, NULL, command, environ))
        return 127;
    if (to_pipe)
    {
        close(fds[1]);
        while (read(fds[0], buf, sizeof(buf)) > 0)
            ;
    }
    if (wait4(pid, &status, 0, &ru) < 0)
        return 127;
    long long t1 = now_ns();

    long long cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000LL +
                    (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000LL;
    printf("%lld %lld %ld %d\n", t1 - t0, cpu, ru.ru_maxrss,
           WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
