/*
 * start under hostile conditions: a mebibyte of arguments, a hundred thousand of them, every
 * class of code unit, environment values at the kernel's limit, PATH entries that loop or
 * cannot be read, a current directory that has been deleted, standard streams that are
 * closed or whose writes fail. Each case is bounded by a timeout and must end by start's own
 * choice, with the exit code and message that the command line calls for, and without a
 * sanitizer report (a sanitizer's exit code is set apart, so that a report shows even where
 * standard error is closed). The programs that start launches see none of its descriptors.
 */
#include "run.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace kelp::test;

namespace
{

/* What the sanitizers exit with in these runs; nothing else here does. */
constexpr int sanitizer_exit = 99;

/* Where a standard stream of start leads. */
enum class stream
{
    captured,    /* a pipe that the test reads */
    closed,      /* no descriptor at all */
    broken_pipe, /* a pipe whose reader has gone: EPIPE (and SIGPIPE) */
    full_pipe,   /* a non-blocking pipe that is full: EAGAIN */
    dev_full,    /* /dev/full: ENOSPC */
};

const char *name_of(stream s)
{
    switch (s)
    {
    case stream::captured:
        return "captured";
    case stream::closed:
        return "closed";
    case stream::broken_pipe:
        return "broken pipe";
    case stream::full_pipe:
        return "full pipe";
    case stream::dev_full:
        return "/dev/full";
    }
    return "?";
}

struct conditions
{
    stream in = stream::captured; /* captured: /dev/null */
    stream out = stream::captured;
    stream err = stream::captured;
    bool delete_cwd = false; /* options.cwd is removed once start is in it */
};

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::vector<std::string> environment(run_options o)
{
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    {
        auto given = o.env.find(name);
        const char *ours = getenv(name);
        std::string value = given != o.env.end() ? given->second : ours ? ours : "";
        o.env[name] = value + (value.empty() ? "" : ":") + "exitcode=99";
    }
    return child_environment(o);
}

/* The write end of a stream for the child (or -1: closed); *reader is what the test keeps. */
int open_stream(stream s, int *reader)
{
    *reader = -1;
    int p[2];
    switch (s)
    {
    case stream::closed:
        return -1;
    case stream::dev_full:
        return open("/dev/full", O_WRONLY | O_CLOEXEC);
    case stream::captured:
    case stream::broken_pipe:
    case stream::full_pipe:
        if (pipe2(p, O_CLOEXEC | (s == stream::full_pipe ? O_NONBLOCK : 0)))
            return -1;
        if (s == stream::broken_pipe)
            close(p[0]);
        else
            *reader = p[0];
        if (s == stream::full_pipe)
        {
            static const char block[4096] = {};
            while (write(p[1], block, sizeof block) > 0)
                ;
        }
        return p[1];
    }
    return -1;
}

/* start with these arguments under these conditions; like run_start otherwise. */
run_result run_hostile(const std::vector<std::string> &args, const run_options &o,
                       const conditions &c = {})
{
    std::vector<std::string> argv{start_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = environment(o);
    std::vector<char *> cargv = c_strings(argv), cenv = c_strings(env);

    int in = c.in == stream::closed ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out_reader, err_reader;
    int out = open_stream(c.out, &out_reader);
    int err = open_stream(c.err, &err_reader);
    /* A full pipe stays full: the test does not read it. */
    int keep_full[2] = {-1, -1};
    if (c.out == stream::full_pipe)
        std::swap(keep_full[0], out_reader);
    if (c.err == stream::full_pipe)
        std::swap(keep_full[1], err_reader);

    pid_t pid = fork();
    if (pid == 0)
    {
        setpgid(0, 0);
        int wanted[3] = {in, out, err};
        /* Out of the way of 0-2 first, then into place; the closed ones stay closed. */
        for (int &fd : wanted)
            if (fd >= 0 && fd < 3)
                fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        for (int target = 0; target < 3; target++)
        {
            if (wanted[target] >= 0)
                dup2(wanted[target], target);
            else
                close(target);
        }
        /* Nothing of the test process but the three streams. */
        close_range(3, ~0u, 0);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()))
            _exit(126);
        if (c.delete_cwd && rmdir(o.cwd.c_str()))
            _exit(126);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    for (int fd : {in, out, err})
        if (fd >= 0)
            close(fd);

    run_result result;
    long long deadline = now_ms() + o.timeout_ms;
    std::vector<pollfd> fds;
    for (int fd : {out_reader, err_reader})
        if (fd >= 0)
            fds.push_back({fd, POLLIN, 0});
    int status = 0;
    bool exited = false;
    for (;;)
    {
        if (!exited && waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
        bool open_left = false;
        for (const pollfd &p : fds)
            open_left |= p.fd >= 0;
        if (exited && !open_left)
            break;
        long long left = deadline - now_ms();
        if (left <= 0)
        {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        poll(fds.data(), fds.size(), (int)std::min(left, 20LL));
        for (pollfd &p : fds)
        {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(p.fd, buf, sizeof buf);
            if (n > 0)
                (p.fd == out_reader ? result.out : result.err).append(buf, (size_t)n);
            else
            {
                close(p.fd);
                p.fd = -1;
            }
        }
    }
    for (const pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    for (int fd : keep_full)
        if (fd >= 0)
            close(fd);
    if (!exited)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            ;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

/* Ended by start's own choice: no timeout, no signal, no sanitizer report. */
bool sound(const run_result &r)
{
    return ended_soundly(r) && r.status != sanitizer_exit;
}

const char failure_message[] =
    "Application could not be started, or no application associated with the specified "
    "file.\nShellExecuteEx failed: ";

/* A sandbox with the report helper on PATH as "tool" and its report file. */
struct hostile_world : sandbox
{
    std::string report_file = root.path() + "/report";

    hostile_world() { root.symlink(helper("report"), "bin/tool"); }

    run_options opts(const std::string &debug = "") const
    {
        run_options o = options(debug);
        o.env["KELP_REPORT"] = report_file;
        o.timeout_ms = 60000;
        return o;
    }
    bool report(kelp::test::report &r) const { return read_report(report_file, r); }

    /* work/notes.txt, whose type's application is the report helper. */
    void add_document() const
    {
        root.file("usr/share/mime/globs2", "50:text/plain:*.txt\n");
        root.file("usr/share/applications/viewer.desktop",
                  "[Desktop Entry]\nType=Application\nName=Viewer\nExec=tool %f\n"
                  "MimeType=text/plain;\n");
        root.file("work/notes.txt", "notes\n");
    }
};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string> &tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

/* The arguments after the program that the report helper was given. */
std::vector<std::string> passed_arguments(const kelp::test::report &r)
{
    return r.argv.empty() ? r.argv : std::vector<std::string>(r.argv.begin() + 1, r.argv.end());
}

} // namespace

/* ---- Arguments --------------------------------------------------------------------------- */

TEST(Hostile, OneMebibyteOfArgumentsPassesThrough)
{
    hostile_world w;
    /* Linux takes at most 128 KiB per argument (MAX_ARG_STRLEN): eight nearly that long. */
    std::vector<std::string> args;
    for (int i = 0; i < 8; i++)
    {
        std::string arg(128 * 1024 - 64, 'a' + i);
        for (size_t k = 0; k < arg.size(); k += 61)
            arg[k] = " \"\\\t\xff\x01"[(k / 61 + i) % 6];
        args.push_back(arg);
    }
    run_result r = run_hostile(with({"/b", "/wait", sandbox::report()}, args), w.opts());
    ASSERT_TRUE(sound(r)) << r.status << r.err.substr(0, 2000);
    EXPECT_EQ(r.status, 0) << r.out;
    kelp::test::report rep;
    ASSERT_TRUE(w.report(rep));
    EXPECT_TRUE(passed_arguments(rep) == args);
}

TEST(Hostile, HundredThousandArgumentsPassThrough)
{
    hostile_world w;
    std::vector<std::string> args;
    for (int i = 0; i < 100000; i++)
        args.push_back(i % 7 ? std::to_string(i % 1000) : i % 2 ? "a b" : "");
    run_result r = run_hostile(with({"/b", "/wait", sandbox::report()}, args), w.opts());
    ASSERT_TRUE(sound(r)) << r.status << r.err.substr(0, 2000);
    EXPECT_EQ(r.status, 0) << r.out;
    kelp::test::report rep;
    ASSERT_TRUE(w.report(rep));
    EXPECT_EQ(rep.argv.size(), args.size() + 1);
    EXPECT_TRUE(passed_arguments(rep) == args);
}

/* Each class once as an argument, as a title, as the /d directory, and as a program's name. */
TEST(Hostile, EveryCodeUnitClassPassesThrough)
{
    const std::string classes[] = {
        "\x01\x02\x1b[31m\x1f",             /* controls */
        "\x7f",                             /* DEL */
        "tab\there\rcr\nnl",                /* blanks and line ends */
        "\x80\xbf\xfe\xff",                 /* bytes that never start UTF-8 */
        "\xc3(\xe2\x82",                    /* cut sequences */
        "\xc0\xaf\xe0\x80\xaf",             /* overlong forms */
        "\xed\xa0\x80\xed\xbf\xbf",         /* surrogates written as UTF-8 */
        "\xef\xbf\xbf\xef\xbf\xbe",         /* U+FFFF, U+FFFE */
        "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", /* 4-byte UTF-8, up to U+10FFFF */
        "\xf4\x90\x80\x80",                 /* past U+10FFFF */
        "\xc3\xa9\xe2\x82\xac",             /* é € */
        "\"\\\"\\\\",                       /* quotes and backslashes */
    };
    hostile_world w;
    std::vector<std::string> args(std::begin(classes), std::end(classes));
    run_result r = run_hostile(with({"/b", "/wait", sandbox::report()}, args), w.opts());
    ASSERT_TRUE(sound(r)) << r.status << r.err.substr(0, 2000);
    kelp::test::report rep;
    ASSERT_TRUE(w.report(rep));
    EXPECT_TRUE(passed_arguments(rep) == args);

    for (const std::string &text : classes)
    {
        /* A backslash separates DOS names: a Unix name that holds one has no DOS name. */
        if (text.find('\\') != std::string::npos)
            continue;
        hostile_world world;
        std::string dir = world.root.mkdir("dirs/d" + text);
        world.root.symlink(helper("report"), "bin/p" + text);
        const std::vector<std::string> cases[] = {
            {"/b", "/wait", "\"title" + text, sandbox::report()},
            {"/b", "/wait", "/d", dir, sandbox::report()},
            {"/b", "/wait", "p" + text},
        };
        for (const auto &c : cases)
        {
            unlink(world.report_file.c_str());
            run_result rr = run_hostile(c, world.opts());
            EXPECT_TRUE(sound(rr)) << escaped(text) << " " << rr.status << rr.err.substr(0, 2000);
            EXPECT_EQ(rr.status, 0) << escaped(text) << " " << escaped(c[2]) << rr.out;
            kelp::test::report one;
            EXPECT_TRUE(world.report(one)) << escaped(text) << " " << escaped(c[2]);
            if (c[2] == "/d")
            {
                EXPECT_EQ(one.cwd, dir) << escaped(text);
            }
        }
    }
}

/* ---- Environment ------------------------------------------------------------------------- */

/* Linux takes at most 128 KiB for one environment string, NAME= included. */
std::string at_limit(const std::string &name, const std::string &head, const std::string &unit)
{
    std::string value = head;
    while (name.size() + 1 + value.size() + unit.size() < 128 * 1024)
        value += unit;
    return value;
}

TEST(Hostile, EnvironmentValuesAtTheKernelsLimit)
{
    struct env_case
    {
        const char *what;
        std::vector<std::string> args;
    };
    hostile_world w;
    /* PATH too long for the program search: the shell road finds "tool" on the Unix PATH. */
    std::string path = at_limit("PATH", w.bin, ":" + w.root.path() + "/nowhere/x");
    std::string pathext = at_limit("PATHEXT", ".COM", ";.EXE;;.x y\"");
    std::string debug = at_limit("KELPDEBUG", "trace+start", ",warn+a,-b,trace+start,+all");
    const env_case cases[] = {
        {"PATH", {"/wait", "tool"}},          {"PATHEXT", {"/b", "/wait", sandbox::report()}},
        {"PATHEXT", {"/b", "/wait", "tool"}}, {"KELPDEBUG", {"/b", "/wait", sandbox::report()}},
        {"all", {"/wait", "tool"}},
    };
    for (const env_case &c : cases)
    {
        run_options o = w.opts();
        std::string what = c.what;
        if (what == "PATH" || what == "all")
            o.env["PATH"] = path;
        if (what == "PATHEXT" || what == "all")
            o.env["PATHEXT"] = pathext;
        if (what == "KELPDEBUG" || what == "all")
            o.env["KELPDEBUG"] = debug;
        unlink(w.report_file.c_str());
        run_result r = run_hostile(c.args, o);
        EXPECT_TRUE(sound(r)) << what << " " << r.status << r.err.substr(0, 2000);
        EXPECT_EQ(r.status, 0) << what << " " << c.args.back() << r.out;
        kelp::test::report rep;
        EXPECT_TRUE(w.report(rep)) << what << " " << c.args.back();
    }
}

/* Entries that loop, cannot be read, or are not directories are passed over; a FIFO where a
 * program could be is found, refused without blocking, and ends in the failure message. */
TEST(Hostile, LoopingAndUnreadableDirectoriesOnPath)
{
    hostile_world w;
    std::string root = w.root.path();
    w.root.symlink("loop2", "loop1");
    w.root.symlink("loop1", "loop2");
    w.root.mkdir("cycle");
    w.root.symlink(".", "cycle/again");
    w.root.file("closed/other.exe");
    chmod((root + "/closed").c_str(), 0); /* root reads it all the same, and finds no tool */
    w.root.file("plain-file");
    w.root.mkdir("fifo");
    ASSERT_EQ(mkfifo((root + "/fifo/tool.EXE").c_str(), 0755), 0);
    std::string hostile_entries = root + "/loop1:" + root + "/closed:" + root +
                                  "/cycle/again/again/again/again:" + root + "/plain-file:" + root +
                                  "/missing:/proc/self/fd:";

    run_options o = w.opts();
    o.env["PATH"] = hostile_entries + w.bin;
    run_result r = run_hostile({"/b", "/wait", "tool"}, o);
    EXPECT_TRUE(sound(r)) << r.status << r.err.substr(0, 2000);
    EXPECT_EQ(r.status, 0) << r.out;
    kelp::test::report rep;
    ASSERT_TRUE(w.report(rep));
    ASSERT_FALSE(rep.argv.empty());
    EXPECT_EQ(rep.argv[0], w.bin + "/tool");

    o.env["PATH"] = hostile_entries + root + "/fifo:" + w.bin;
    r = run_hostile({"/b", "/wait", "tool"}, o);
    EXPECT_TRUE(sound(r)) << r.status << r.err.substr(0, 2000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind(failure_message, 0), 0u) << r.out;
    chmod((root + "/closed").c_str(), 0755);
}

/* A directory on PATH that may not be searched is passed over, even where the program would
 * be in it. Root may search it all the same, so root runs start without that right. */
TEST(Hostile, DirectoryThatMayNotBeSearchedIsPassedOver)
{
    hostile_world w;
    std::string root = w.root.path();
    w.root.symlink(helper("report"), "closed/tool");
    chmod((root + "/closed").c_str(), 0);
    run_options o = w.opts();
    o.env["PATH"] = root + "/closed:" + w.bin;
    std::vector<std::string> argv{start_exe(), "/b", "/wait", "tool"};
    if (geteuid() == 0)
        argv.insert(argv.begin(),
                    {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search",
                     "--inh-caps=-dac_override,-dac_read_search"});
    run_result r = kelp::test::run(argv, o);
    chmod((root + "/closed").c_str(), 0755);
    if (r.err.rfind("setpriv: ", 0) == 0)
        GTEST_SKIP() << "cannot drop the file access rights here: " << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    kelp::test::report rep;
    ASSERT_TRUE(w.report(rep));
    ASSERT_FALSE(rep.argv.empty());
    EXPECT_EQ(rep.argv[0], w.bin + "/tool");
}

/* ---- Current directory and standard streams ---------------------------------------------- */

struct outcome_case
{
    std::vector<std::string> args;
    int status;
    const char *out_begins; /* nullptr: not looked at */
};

const char usage_begins[] = "Start a program, or open a document in the program normally used";

std::vector<outcome_case> outcome_cases()
{
    return {
        {{"/?"}, 1, usage_begins},
        {{"/nonsense"}, 1, usage_begins},
        {{"missing.txt"}, 1, failure_message},
        {{"/unix", "/nonexistent/kelp"},
         1,
         "Could not translate the specified Unix filename to a DOS filename."},
        {{"/b", "/wait", sandbox::report()}, 5, ""},
        {{"/b", "/wait", "tool"}, 5, ""},
        {{"/wait", "tool"}, 5, ""},
    };
}

TEST(Hostile, DeletedCurrentDirectory)
{
    for (const outcome_case &c : outcome_cases())
    {
        hostile_world w;
        run_options o = w.opts();
        o.env["KELP_EXIT"] = "5";
        o.cwd = w.root.mkdir("gone");
        conditions deleted;
        deleted.delete_cwd = true;
        run_result r = run_hostile(c.args, o, deleted);
        EXPECT_TRUE(sound(r)) << c.args.back() << " " << r.status << r.err.substr(0, 2000);
        EXPECT_EQ(r.status, c.status) << c.args.back() << r.out;
        EXPECT_EQ(r.out.rfind(c.out_begins, 0), 0u) << c.args.back() << r.out;
    }
}

/* Messages that cannot be written are lost; the exit code stays that of the road taken. */
TEST(Hostile, FailingStandardOutput)
{
    for (stream out : {stream::closed, stream::broken_pipe, stream::full_pipe, stream::dev_full})
        for (const outcome_case &c : outcome_cases())
        {
            hostile_world w;
            run_options o = w.opts();
            o.env["KELP_EXIT"] = "5";
            conditions failing;
            failing.out = out;
            run_result r = run_hostile(c.args, o, failing);
            EXPECT_TRUE(sound(r)) << name_of(out) << " " << c.args.back() << " " << r.status
                                  << r.err.substr(0, 2000);
            EXPECT_EQ(r.status, c.status) << name_of(out) << " " << c.args.back();
        }
}

/* Records that cannot be written are lost; messages and exit codes stay. */
TEST(Hostile, FailingStandardError)
{
    for (stream err : {stream::closed, stream::broken_pipe, stream::full_pipe, stream::dev_full})
        for (const outcome_case &c : outcome_cases())
        {
            hostile_world w;
            run_options o = w.opts("+all");
            o.env["KELP_EXIT"] = "5";
            conditions failing;
            failing.err = err;
            run_result r = run_hostile(c.args, o, failing);
            EXPECT_TRUE(!r.timed_out && r.status < 128 && r.status != sanitizer_exit)
                << name_of(err) << " " << c.args.back() << " " << r.status;
            EXPECT_EQ(r.status, c.status) << name_of(err) << " " << c.args.back();
            EXPECT_EQ(r.out.rfind(c.out_begins, 0), 0u) << name_of(err) << " " << r.out;
        }
}

/* ---- Descriptors ------------------------------------------------------------------------- */

/* The program started gets the standard streams start had, and nothing else of start's, also
 * when start's own streams are closed and the numbers 0-2 are free for what it opens. */
TEST(Hostile, NoDescriptorOfStartReachesItsPrograms)
{
    struct fd_case
    {
        conditions streams;
        std::vector<int> fds;
    };
    conditions none, no_out, no_in_out_err;
    none.out = none.err = stream::captured;
    no_out.out = stream::closed;
    no_in_out_err.in = no_in_out_err.out = no_in_out_err.err = stream::closed;
    const fd_case cases[] = {{none, {0, 1, 2}}, {no_out, {0, 2}}, {no_in_out_err, {}}};

    for (const fd_case &c : cases)
    {
        hostile_world w;
        w.add_document();
        const std::vector<std::string> roads[] = {
            {"/b", "/wait", sandbox::report()}, /* direct creation */
            {"/wait", sandbox::report()},       /* a console of its own */
            {"/wait", "notes.txt"},             /* shell execution by association */
            {"/exec", sandbox::report()},       /* handles inherited */
        };
        for (const auto &args : roads)
        {
            unlink(w.report_file.c_str());
            run_result r = run_hostile(args, w.opts(), c.streams);
            EXPECT_TRUE(sound(r)) << args.back() << " " << r.status << r.err.substr(0, 2000);
            kelp::test::report rep;
            ASSERT_TRUE(w.report(rep)) << args.back() << " " << r.out;
            EXPECT_EQ(rep.fds, c.fds)
                << args[0] << " " << args.back() << " with " << c.fds.size() << " streams";
        }
    }
}

/* Every road that waits reaps what it started: the program never becomes a zombie that
 * start's end hands to its parent (here a subreaper, so that orphans would come to us). */
TEST(Hostile, WaitingRoadsLeaveNoZombie)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    hostile_world w;
    w.add_document();
    const std::vector<std::string> roads[] = {
        {"/wait", sandbox::report()},
        {"/wait", "notes.txt"},
        {"/exec", sandbox::report()},
        {"/wait", "/unix", helper("report")},
    };
    for (const auto &args : roads)
    {
        unlink(w.report_file.c_str());
        run_result r = run_hostile(args, w.opts());
        EXPECT_TRUE(sound(r)) << args.back() << " " << r.status << r.err.substr(0, 2000);
        kelp::test::report rep;
        ASSERT_TRUE(w.report(rep)) << args.back();
        errno = 0;
        EXPECT_EQ(waitpid(rep.pid, nullptr, WNOHANG), -1) << args.back();
        EXPECT_EQ(errno, ECHILD) << args.back();
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    /* Orphans that did come to us (a job's watcher ends once start has gone) are reaped. */
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        ;
}
