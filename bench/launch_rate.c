/*
 * One launcher of bench/parallel: runs the command back to back (posix_spawn, waitpid, output
 * on /dev/null) until the given number of milliseconds has passed since the start time it is
 * given, and prints how many runs ended within that time. Every launcher of a round gets the
 * same start time, a moment just ahead, and waits for it first, so that all of them run at once.
 * Usage: launch_rate START_NS DURATION_MS program [arguments...]
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    if (argc < 4)
    {
        fprintf(stderr, "usage: launch_rate START_NS DURATION_MS program [arguments...]\n");
        return 2;
    }
    long long start = atoll(argv[1]), end = start + atoll(argv[2]) * 1000000LL;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null, 0);
    posix_spawn_file_actions_adddup2(&actions, null, 1);
    posix_spawn_file_actions_adddup2(&actions, null, 2);
    struct timespec at = {(time_t)(start / 1000000000LL), (long)(start % 1000000000LL)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL);
    long runs = 0;
    while (now_ns() < end)
    {
        pid_t pid;
        int status;
        int error = posix_spawn(&pid, argv[3], &actions, NULL, argv + 3, environ);
        if (error)
        {
            fprintf(stderr, "launch_rate: %s: %s\n", argv[3], strerror(error));
            return 1;
        }
        if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status))
        {
            fprintf(stderr, "launch_rate: %s: status 0x%x\n", argv[3], (unsigned int)status);
            return 1;
        }
        if (now_ns() <= end)
            runs++;
    }
    printf("%ld\n", runs);
    return 0;
}
