/*
 * A program for the end-to-end tests to start: it writes what it sees of itself to the file
 * named by KELP_REPORT (arguments and working directory in hex, so any byte survives; nice
 * value; process, parent, session and group ids; open descriptors; the variables named in
 * KELP_REPORT_ENV), then sleeps KELP_SLEEP_MS milliseconds if asked, and exits with KELP_EXIT
 * (or ends itself with the signal KELP_SIGNAL).
 */
#include <dirent.h>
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

static void write_report(const char *path, int argc, char **argv)
{
    FILE *f = fopen(path, "we");
    if (!f)
        return;
    fprintf(f, "pid %d\nppid %d\nsid %d\npgid %d\n", (int)getpid(), (int)getppid(),
            (int)getsid(0), (int)getpgid(0));
    errno = 0;
    int nice_value = getpriority(PRIO_PROCESS, 0);
    fprintf(f, "nice %d\n", nice_value);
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
            std::string name = list.substr(pos, comma == std::string::npos ? std::string::npos
                                                                          : comma - pos);
            if (const char *value = getenv(name.c_str()))
                fprintf(f, "env %s %s\n", name.c_str(), hex(value).c_str());
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
    }
    fclose(f);
}

int main(int argc, char **argv)
{
    if (const char *path = getenv("KELP_REPORT"))
        write_report(path, argc, argv);
    if (const char *ms = getenv("KELP_SLEEP_MS"))
    {
        long v = atol(ms);
        timespec ts{v / 1000, (v % 1000) * 1000000};
        while (nanosleep(&ts, &ts) && errno == EINTR)
            ;
    }
    if (const char *sig = getenv("KELP_SIGNAL"))
    {
        signal(atoi(sig), SIG_DFL);
        raise(atoi(sig));
    }
    const char *code = getenv("KELP_EXIT");
    return code ? atoi(code) : 0;
}
