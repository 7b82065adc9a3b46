/*
 * A program for the end-to-end tests to start: it writes what it sees of itself to the file
 * named by KELP_REPORT (arguments and working directory in hex, so any byte survives; nice
 * value; ignored and blocked signals; process, parent, session and group ids; open descriptors; the
 * variables named in KELP_REPORT_ENV), then sleeps KELP_SLEEP_MS milliseconds if asked, and
 * exits with KELP_EXIT (or ends itself with the signal KELP_SIGNAL). With KELP_GRANDCHILD_MS
 * it first starts a child of its own that sleeps that long, in the same process group, and
 * reports its pid.
 * The report appears under its name only once complete (written aside, then renamed), so a
 * test may poll for it while the helper still runs.
 */
#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>

static std::string hex(const char *s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
    {
        out += digits[*p >> 4];
        out += digits[*p & 15];
    }
    return out;
}

static void sleep_ms(long v)
{
    timespec ts{v / 1000, (v % 1000) * 1000000};
    while (nanosleep(&ts, &ts) && errno == EINTR)
        ;
}

/* A sleeping child that holds none of our descriptors (the test's pipes least of all). */
static pid_t start_grandchild(long ms)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        int null_fd = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; fd++)
            dup2(null_fd, fd);
        if (null_fd > 2)
            close(null_fd);
        sleep_ms(ms);
        _exit(0);
    }
    return pid;
}

static void write_report(const char *path, int argc, char **argv, pid_t grandchild)
{
    std::string part = std::string(path) + ".part";
    FILE *f = fopen(part.c_str(), "we");
    if (!f)
        return;
    if (grandchild > 0)
        fprintf(f, "grandchild %d\n", (int)grandchild);
    fprintf(f, "pid %d\nppid %d\nsid %d\npgid %d\n", (int)getpid(), (int)getppid(), (int)getsid(0),
            (int)getpgid(0));
    errno = 0;
    int nice_value = getpriority(PRIO_PROCESS, 0);
    fprintf(f, "nice %d\n", nice_value);
    /* The ignored and the blocked signals, as the kernel shows them (hex masks, bit n-1 for
     * signal n). */
    if (FILE *status = fopen("/proc/self/status", "re"))
    {
        char line[256];
        while (fgets(line, sizeof(line), status))
            if (strncmp(line, "SigIgn:", 7) == 0)
            {
                const char *mask = line + 7;
                fprintf(f, "sigign %s", mask + strspn(mask, "\t "));
            }
            else if (strncmp(line, "SigBlk:", 7) == 0)
            {
                const char *mask = line + 7;
                fprintf(f, "sigblk %s", mask + strspn(mask, "\t "));
            }
        fclose(status);
    }
    char cwd[8192];
    if (getcwd(cwd, sizeof(cwd)))
        fprintf(f, "cwd %s\n", hex(cwd).c_str());
    for (int i = 0; i < argc; i++)
        fprintf(f, "arg %s\n", hex(argv[i]).c_str());
    int report_fd = fileno(f);
    if (DIR *d = opendir("/proc/self/fd"))
    {
        int dir_fd = dirfd(d);
        while (dirent *e = readdir(d))
        {
            if (e->d_name[0] == '.')
                continue;
            int fd = atoi(e->d_name);
            if (fd != dir_fd && fd != report_fd)
                fprintf(f, "fd %d\n", fd);
        }
        closedir(d);
    }
    if (const char *names = getenv("KELP_REPORT_ENV"))
    {
        std::string list = names;
        size_t pos = 0;
        while (pos <= list.size())
        {
            size_t comma = list.find(',', pos);
            std::string name =
                list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            if (const char *value = getenv(name.c_str()))
                fprintf(f, "env %s %s\n", name.c_str(), hex(value).c_str());
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
    }
    fclose(f);
    rename(part.c_str(), path);
}

int main(int argc, char **argv)
{
    pid_t grandchild = 0;
    if (const char *ms = getenv("KELP_GRANDCHILD_MS"))
        grandchild = start_grandchild(atol(ms));
    if (const char *path = getenv("KELP_REPORT"))
        write_report(path, argc, argv, grandchild);
    if (const char *ms = getenv("KELP_SLEEP_MS"))
        sleep_ms(atol(ms));
    if (const char *sig = getenv("KELP_SIGNAL"))
    {
        signal(atoi(sig), SIG_DFL);
        raise(atoi(sig));
    }
    const char *code = getenv("KELP_EXIT");
    return code ? atoi(code) : 0;
}
