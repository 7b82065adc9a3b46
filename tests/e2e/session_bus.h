/*
 * A private session bus for one end-to-end test: dbus-daemon with the standard session
 * configuration, listening on a socket in the test's directory and started with the test's
 * environment, so that it activates the services of the fixture XDG data folders (and of any
 * further service folders named) and hands them that environment. Stopped with the test.
 */
#ifndef KELP_TEST_SESSION_BUS_H
#define KELP_TEST_SESSION_BUS_H

#include "run.h"

#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kelp::test
{

class session_bus
{
  public:
    /* The daemon's own messages go to `dir`/bus.log. */
    session_bus(const std::string &dir, const run_options &options,
                const std::vector<std::string> &service_dirs = {})
        : socket_(dir + "/bus"), address_("unix:path=" + socket_)
    {
        std::string config = dir + "/bus.conf";
        if (FILE *f = fopen(config.c_str(), "we"))
        {
            fprintf(f, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                       "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                       "busconfig.dtd\">\n<busconfig>\n"
                       "<include>/usr/share/dbus-1/session.conf</include>\n");
            for (const std::string &d : service_dirs)
                fprintf(f, "<servicedir>%s</servicedir>\n", d.c_str());
            fprintf(f, "</busconfig>\n");
            fclose(f);
        }
        std::vector<std::string> env = child_environment(options);
        std::vector<std::string> argv{"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                                      "--nopidfile", "--address=" + address_};
        std::vector<char *> c_argv = c_strings(argv), c_env = c_strings(env);
        std::string log = dir + "/bus.log";
        pid_ = fork();
        if (pid_ == 0)
        {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0 || null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(fd, 1) < 0 ||
                dup2(fd, 2) < 0 || (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0))
                _exit(127);
            execve(c_argv[0], c_argv.data(), c_env.data());
            _exit(127);
        }
        struct stat st;
        for (int i = 0; i < 500 && stat(socket_.c_str(), &st) != 0; i++)
            usleep(10000);
    }
    ~session_bus()
    {
        if (pid_ > 0)
        {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    session_bus(const session_bus &) = delete;
    session_bus &operator=(const session_bus &) = delete;

    /* True once the daemon listens. */
    bool ready() const
    {
        struct stat st;
        return pid_ > 0 && stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    /* DBUS_SESSION_BUS_ADDRESS for the clients. */
    const std::string &address() const { return address_; }

  private:
    std::string socket_, address_;
    pid_t pid_ = -1;
};

} // namespace kelp::test

#endif
