/*
 * Runs programs for the tests, and makes and reads the files they work with. run() forks a child
 * with the environment from child_environment(), gathers its stdout and stderr through pipes until
 * both close or the time is up, and turns its end into one status number; run_start() does the
 * same for start_exe(). A temp_dir owns a directory that goes with the object, and read_report()
 * parses the lines that the report helper writes, undoing their hex. Failures to set up pipes, the
 * fork or files are thrown, while a child that cannot be executed shows only in the status.
 */
#include "run.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace kelp::test
{

namespace
{

// Monotonic, so that setting the system clock during a run neither shortens nor stretches its
// deadline.
long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Creates each directory that is followed by a slash: "/tmp/a/b" makes /tmp and /tmp/a but not b.
// The search starts at 1 to pass over the root slash. Errors are ignored, since most often the
// directory exists already; a real one shows when the caller creates its file.
void make_dirs(const std::string &path)
{
    for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; pos++)
        ::mkdir(path.substr(0, pos).c_str(), 0755);
}

} // namespace

std::vector<std::string> child_environment(const run_options &o)
{
    std::map<std::string, std::string> vars;
    if (!o.clean_env)
        for (char **e = environ; *e; e++)
        {
            const char *eq = strchr(*e, '=');
            if (eq)
                vars[std::string(*e, (size_t)(eq - *e))] = eq + 1;
        }
    // KELPDEBUG is dropped even when the environment is inherited, so a setting in the developer's
    // shell cannot change a test's output; a test that wants it puts it into o.env. Because o.env
    // is applied last, it also wins over a name in o.unset.
    vars.erase("KELPDEBUG");
    for (const auto &u : o.unset)
        vars.erase(u);
    for (const auto &[k, v] : o.env)
        vars[k] = v;
    std::vector<std::string> out;
    for (const auto &[k, v] : vars)
        out.push_back(k + "=" + v);
    return out;
}

// The pointers lead into the given strings, so that vector must outlive the result and stay
// unchanged. The null at the end is what execve() needs to find the end of the list.
std::vector<char *> c_strings(const std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (const auto &s : strings)
        out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

run_result run(const std::vector<std::string> &argv, const run_options &options)
{
    std::vector<std::string> env = child_environment(options);
    std::vector<char *> cargv = c_strings(argv), cenv = c_strings(env);

    // Close-on-exec leaves the program only the copies on 0, 1 and 2, since dup2() clears the
    // flag. If it kept the write end of its own stdin, it would never see the end of the input.
    int out[2], err[2], in[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        /* A process group of its own, so that a timeout can end everything it started. */
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        // With an out_file, stdout goes there and result.out stays empty; the pipe's last write
        // end closes at the exec, so the parent soon reads its end.
        if (!options.out_file.empty())
        {
            int file = open(options.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (file < 0 || dup2(file, 1) < 0)
                _exit(126);
            close(file);
        }
        dup2(err[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()))
            _exit(126);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    // The parent must give up its copies of the write ends, or the reads below would never report
    // end of file.
    close(out[1]);
    close(err[1]);
    close(in[0]);
    if (!options.input.empty())
    {
        // A child may end without reading its input; the write then fails with EPIPE instead of
        // killing the test process.
        signal(SIGPIPE, SIG_IGN);
        ssize_t ignored = write(in[1], options.input.data(), options.input.size());
        (void)ignored;
    }
    close(in[1]);

    run_result result;
    long long deadline = now_ms() + options.timeout_ms;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    // Runs until both streams have ended, not until the child has: a descendant that still holds
    // stdout or stderr keeps the loop going up to the deadline.
    while (open_fds > 0)
    {
        long long left = deadline - now_ms();
        if (left <= 0)
        {
            result.timed_out = true;
            // The negative pid ends the whole group. The second kill reaches the child itself
            // should it not have got to its setpgid() yet.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, (int)left) < 0 && errno != EINTR)
            break;
        for (auto &p : fds)
        {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(p.fd, buf, sizeof(buf));
            if (n > 0)
                (p.fd == out[0] ? result.out : result.err).append(buf, (size_t)n);
            else
            {
                close(p.fd);
                // poll() skips a negative descriptor and clears its revents, so a finished stream
                // is neither watched nor closed a second time.
                p.fd = -1;
                open_fds--;
            }
        }
    }
    for (auto &p : fds)
        if (p.fd >= 0)
            close(p.fd);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    // A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL, which is 9,
    // gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string start_exe()
{
    return KELP_START_EXE;
}

std::string helper(const std::string &name)
{
    return std::string(KELP_HELPER_DIR) + "/" + name;
}

run_result run_start(const std::vector<std::string> &args, const run_options &options)
{
    std::vector<std::string> argv{start_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
}

temp_dir::temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelp-test-XXXXXX";
    // mkdtemp() writes the chosen name over the X's, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    /* The real path, so that tests compare with what getcwd() reports. */
    char *real = realpath(buf.data(), nullptr);
    path_ = real ? real : buf.data();
    free(real);
}

temp_dir::~temp_dir()
{
    /* Make everything removable again (tests take permissions away), then remove it. */
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    int ignored = system(cmd.c_str());
    (void)ignored;
}

std::string temp_dir::file(const std::string &relative, const std::string &content,
                           mode_t mode) const
{
    std::string full = path_ + "/" + relative;
    make_dirs(full);
    int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot create " + full);
    if (write(fd, content.data(), content.size()) != (ssize_t)content.size())
        throw std::runtime_error("cannot write " + full);
    close(fd);
    // The mode given to open() is cut by the umask and has no effect on a file that exists
    // already; chmod() sets exactly what the test asked for.
    chmod(full.c_str(), mode);
    return full;
}

std::string temp_dir::mkdir(const std::string &relative) const
{
    std::string full = path_ + "/" + relative;
    // The added slash makes make_dirs() create the last component as well.
    make_dirs(full + "/");
    return full;
}

std::string temp_dir::symlink(const std::string &target, const std::string &relative) const
{
    std::string full = path_ + "/" + relative;
    make_dirs(full);
    if (::symlink(target.c_str(), full.c_str()))
        throw std::runtime_error("cannot link " + full);
    return full;
}

// A file that cannot be opened reads as empty, so callers can poll for text in a file that does
// not exist yet.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The names come in the order readdir() gives, which is not sorted; a directory that cannot be
// opened gives an empty list.
std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str()))
    {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

namespace
{
// Two digits make one byte: "6869" gives "hi". A lone digit at the end is dropped.
std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}
} // namespace

// False while the file is missing or empty, which lets wait_report() call it again and again. Once
// the file opens, out is reset, so nothing from an earlier report remains.
bool read_report(const std::string &path, report &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out = report{};
    std::string line;
    bool any = false;
    while (std::getline(in, line))
    {
        // Only the first space separates key and value. An empty argument is written as "arg " and
        // so still adds an empty string to argv, keeping the positions right.
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp),
                    value = sp == std::string::npos ? "" : line.substr(sp + 1);
        any = true;
        if (key == "arg")
            out.argv.push_back(unhex(value));
        else if (key == "cwd")
            out.cwd = unhex(value);
        else if (key == "nice")
            out.nice = std::stoi(value);
        else if (key == "pid")
            out.pid = std::stoi(value);
        else if (key == "ppid")
            out.ppid = std::stoi(value);
        else if (key == "sid")
            out.sid = std::stoi(value);
        else if (key == "pgid")
            out.pgid = std::stoi(value);
        else if (key == "sigign")
            out.ignored_signals = std::stoull(value, nullptr, 16);
        else if (key == "sigblk")
            out.blocked_signals = std::stoull(value, nullptr, 16);
        else if (key == "grandchild")
            out.grandchild = std::stoi(value);
        else if (key == "fd")
            out.fds.push_back(std::stoi(value));
        else if (key == "env")
        {
            // The value is itself a name, a space and hex, so "env HOME 2f" stores "/" under HOME.
            size_t eq = value.find(' ');
            out.env[value.substr(0, eq)] = unhex(value.substr(eq + 1));
        }
    }
    return any;
}

std::string fill_in(std::string text,
                    const std::vector<std::pair<std::string, std::string>> &values)
{
    // The search starts from the beginning after every replacement, so a value must not contain
    // its own key, and no key may be empty. A value may contain the key of a later pair, which is
    // then filled in too.
    for (const auto &[key, value] : values)
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    return text;
}

// The unsigned char matters: bytes from 0x80 up would be negative in a signed char and print
// wrongly. A tab comes out as \t, the byte 0xe9 as \xe9, and a backslash is doubled so that it
// cannot be taken for an escape.
std::string escaped(const std::string &s)
{
    std::string out;
    for (unsigned char c : s)
    {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7f)
        {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        }
        else
            out += (char)c;
    }
    return out;
}

} // namespace kelp::test
