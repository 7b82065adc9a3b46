/*
 * What process creation gives the started program: its exit code through /wait, its nice
 * value for each priority class, its session and process group, its descriptors, its working
 * directory, and the failures (bad directory, foreign machine) that end in message 103.
 */
#include "background.h"
#include "run.h"
#include "sandbox.h"
#include "trace_records.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

using namespace kelp::test;

namespace
{

const char message_103[] = "Application could not be started, or no application associated with "
                           "the specified file.\nShellExecuteEx failed: ";

struct started
{
    run_result run;
    report rep;
    bool reported = false;
};

/* start with these arguments, the report helper (or target) after them, the helper writing
 * its report into the sandbox. */
started start_report(const sandbox &box, const std::vector<std::string> &args,
                     const std::map<std::string, std::string> &env = {},
                     const std::string &debug = "")
{
    std::string path = box.root.path() + "/report.txt";
    unlink(path.c_str());
    run_options o = box.options(debug);
    o.env["KELP_REPORT"] = path;
    for (const auto &[k, v] : env)
        o.env[k] = v;
    started s;
    s.run = run_start(args, o);
    s.reported = read_report(path, s.rep);
    return s;
}

/* As start_report, with start launched as a parent would hand it these signals: ignored and
 * blocked across exec. */
started start_report_handed(const sandbox &box, const std::vector<std::string> &args,
                            const std::vector<int> &ignored, const std::vector<int> &blocked,
                            const std::map<std::string, std::string> &env)
{
    std::string path = box.root.path() + "/report.txt", out = box.root.path() + "/out.txt",
                err = box.root.path() + "/err.txt";
    unlink(path.c_str());
    run_options o = box.options();
    o.env["KELP_REPORT"] = path;
    for (const auto &[k, v] : env)
        o.env[k] = v;
    std::vector<std::string> argv{start_exe()}, environment = child_environment(o);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv = c_strings(argv), cenv = c_strings(environment);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : blocked)
        sigaddset(&mask, sig);

    pid_t pid = fork();
    if (pid == 0)
    {
        for (int sig : ignored)
            signal(sig, SIG_IGN);
        sigprocmask(SIG_BLOCK, &mask, nullptr);
        int in = open("/dev/null", O_RDONLY),
            out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
            err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()))
            _exit(126);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    started s;
    s.run.status = wait_exit(pid, 20000);
    if (s.run.status < 0)
    {
        kill(pid, SIGKILL);
        wait_exit(pid);
    }
    s.run.out = read_file(out);
    s.run.err = read_file(err);
    s.reported = read_report(path, s.rep);
    return s;
}

bool has_signal(unsigned long long mask, int sig)
{
    return (mask >> (sig - 1)) & 1;
}

/* A copy of the report helper whose ELF interpreter is a path that does not exist, of the
 * same length so that nothing else moves; empty when the helper has no interpreter. */
std::string without_interpreter(const temp_dir &dir, const std::string &name)
{
    std::string image = read_file(helper("report"));
    Elf64_Ehdr header;
    if (image.size() < sizeof(header))
        return "";
    memcpy(&header, image.data(), sizeof(header));
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr))
        return "";
    for (size_t i = 0; i < header.e_phnum; i++)
    {
        size_t at = header.e_phoff + i * sizeof(Elf64_Phdr);
        Elf64_Phdr ph;
        if (at + sizeof(ph) > image.size())
            return "";
        memcpy(&ph, image.data() + at, sizeof(ph));
        if (ph.p_type != PT_INTERP || ph.p_filesz < 3 || ph.p_offset + ph.p_filesz > image.size())
            continue;
        /* "/xxx...x" and its NUL. */
        image.replace(ph.p_offset + 1, ph.p_filesz - 2, ph.p_filesz - 2, 'x');
        return dir.file(name, image, 0755);
    }
    return "";
}

std::vector<std::string> with_report(std::vector<std::string> args)
{
    args.push_back(sandbox::report());
    return args;
}

/* The nice value that a request for `wanted` gives without privilege: the lowest that
 * RLIMIT_NICE and our own nice allow, when wanted is below it. */
int allowed_nice(int wanted)
{
    if (geteuid() == 0)
        return wanted;
    errno = 0;
    int lowest = getpriority(PRIO_PROCESS, 0);
    rlimit limit;
    if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        20 - (int)limit.rlim_cur < lowest)
        lowest = 20 - (int)limit.rlim_cur;
    return std::max(wanted, lowest);
}

/* Our descriptors that a program we start inherits: those without FD_CLOEXEC. */
std::set<int> inheritable_descriptors()
{
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
    {
        int fd = atoi(e->d_name);
        if (e->d_name[0] != '.' && fd != dirfd(d) && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
            fds.insert(fd);
    }
    closedir(d);
    return fds;
}

std::string show(const std::vector<int> &fds)
{
    std::string out;
    for (int fd : fds)
        out += std::to_string(fd) + " ";
    return out;
}

} // namespace

TEST(Process, WaitEndsWithTheProgramsExitCode)
{
    const struct
    {
        std::string var, value;
        int status;
    } cases[] = {
        {"KELP_EXIT", "0", 0},      {"KELP_EXIT", "3", 3},     {"KELP_EXIT", "255", 255},
        {"KELP_SIGNAL", "15", 143}, {"KELP_SIGNAL", "9", 137}, {"KELP_SIGNAL", "6", 134},
    };
    sandbox box;
    for (const auto &c : cases)
    {
        started s = start_report(box, with_report({"/wait", "/b"}), {{c.var, c.value}});
        EXPECT_EQ(s.run.status, c.status) << c.var << "=" << c.value << "\n" << s.run.out;
        EXPECT_TRUE(s.reported) << c.var << "=" << c.value;
    }
    /* Without /wait start does not wait, and its own exit code is 0. */
    started s = start_report(box, with_report({"/b"}), {{"KELP_EXIT", "3"}});
    EXPECT_EQ(s.run.status, 0) << s.run.out;
}

TEST(Process, PriorityClassesBecomeNiceValues)
{
    const struct
    {
        std::vector<std::string> options;
        int nice;
    } cases[] = {
        {{"/low"}, 19},
        {{"/belownormal"}, 10},
        {{"/normal"}, 0},
        {{"/abovenormal"}, -5},
        {{"/high"}, -10},
        {{"/realtime"}, -20},
        /* Several classes: the lowest one given wins. */
        {{"/low", "/high"}, 19},
        {{"/realtime", "/belownormal"}, 10},
        {{"/high", "/abovenormal", "/normal"}, 0},
    };
    sandbox box;
    for (const auto &c : cases)
    {
        std::vector<std::string> args = c.options;
        args.insert(args.begin(), "/wait");
        started s = start_report(box, with_report(args), {}, "trace+process");
        ASSERT_TRUE(s.reported) << c.options[0] << "\n" << s.run.out << s.run.err;
        EXPECT_EQ(s.rep.nice, allowed_nice(c.nice)) << c.options[0];
        EXPECT_NE(s.run.err.find("nice " + std::to_string(allowed_nice(c.nice)) + "\n"),
                  std::string::npos)
            << s.run.err;
    }
    /* No class: the program runs at start's own nice, whatever that is. */
    errno = 0;
    int ours = getpriority(PRIO_PROCESS, 0);
    started s = start_report(box, with_report({"/wait"}));
    ASSERT_TRUE(s.reported);
    EXPECT_EQ(s.rep.nice, ours);
}

TEST(Process, PriorityClassesAreClampedWithoutPrivilege)
{
    /* Privilege taken away as the kernel sees it: start runs without CAP_SYS_NICE at nice 12,
     * so the classes above what RLIMIT_NICE (inherited from us) and that nice allow are
     * clamped to the lowest allowed value; the lower classes are given as asked. */
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop CAP_SYS_NICE; PriorityClassesBecomeNiceValues "
                        "covers the clamp for an unprivileged user";
    errno = 0;
    const int base = std::min(getpriority(PRIO_PROCESS, 0) + 12, 19);
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NICE, &limit), 0);
    const int floor = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40
                          ? -20
                          : std::min(base, 20 - (int)limit.rlim_cur);
    if (floor <= -5)
        GTEST_SKIP() << "RLIMIT_NICE " << limit.rlim_cur << " leaves nothing to clamp";
    const struct
    {
        const char *option;
        int nice;
    } cases[] = {
        {"/realtime", floor},
        {"/high", floor},
        {"/abovenormal", floor},
        {"/normal", std::max(0, floor)},
        {"/belownormal", std::max(10, floor)},
        {"/low", 19},
    };
    sandbox box;
    std::string path = box.root.path() + "/report.txt";
    for (const auto &c : cases)
    {
        unlink(path.c_str());
        run_options o = box.options("trace+process");
        o.env["KELP_REPORT"] = path;
        run_result r =
            run({"/usr/bin/nice", "-n", "12", "/usr/bin/setpriv", "--bounding-set=-sys_nice",
                 "--inh-caps=-sys_nice", start_exe(), "/wait", "/b", c.option, sandbox::report()},
                o);
        if (r.err.rfind("setpriv: ", 0) == 0)
            GTEST_SKIP() << "cannot drop CAP_SYS_NICE here: " << r.err;
        report rep;
        ASSERT_TRUE(read_report(path, rep)) << c.option << "\n" << r.out << r.err;
        EXPECT_EQ(r.status, 0) << c.option;
        EXPECT_EQ(rep.nice, c.nice) << c.option;
        EXPECT_NE(r.err.find("nice " + std::to_string(c.nice) + "\n"), std::string::npos)
            << c.option << "\n"
            << r.err;
    }
}

TEST(Process, OwnConsoleIsANewSessionAndBSharesStarts)
{
    sandbox box;
    started shared = start_report(box, with_report({"/wait", "/b"}), {}, "trace+process");
    ASSERT_TRUE(shared.reported) << shared.run.out;
    /* The runner makes start a process group leader in our session. */
    EXPECT_EQ(shared.rep.pgid, shared.rep.ppid);
    EXPECT_EQ(shared.rep.sid, getsid(0));
    EXPECT_NE(shared.run.err.find("session shared"), std::string::npos) << shared.run.err;

    started own = start_report(box, with_report({"/wait"}), {}, "trace+process");
    ASSERT_TRUE(own.reported) << own.run.out;
    EXPECT_EQ(own.rep.sid, own.rep.pid);
    EXPECT_EQ(own.rep.pgid, own.rep.pid);
    EXPECT_NE(own.run.err.find("session new"), std::string::npos) << own.run.err;
}

TEST(Process, OnlyExecPassesInheritableDescriptors)
{
    /* A descriptor of ours without FD_CLOEXEC, which start inherits in turn. */
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(dup2(fd, 57), 0);
    close(fd);
    std::set<int> inheritable = inheritable_descriptors();
    ASSERT_TRUE(inheritable.count(57));

    sandbox box;
    started exec = start_report(box, {"/exec", sandbox::report()});
    ASSERT_TRUE(exec.reported) << exec.run.out << exec.run.err;
    /* Exactly what start inherited from us: none of its own (pidfd, job pipe) leaks. */
    EXPECT_EQ(std::set<int>(exec.rep.fds.begin(), exec.rep.fds.end()), inheritable)
        << show(exec.rep.fds);

    for (const auto &options : {std::vector<std::string>{"/wait", "/b"}, {"/wait"}, {"/b"}})
    {
        started s = start_report(box, with_report(options));
        ASSERT_TRUE(s.reported) << s.run.out;
        EXPECT_EQ(s.rep.fds, (std::vector<int>{0, 1, 2})) << options[0] << ": " << show(s.rep.fds);
    }
    close(57);
}

TEST(Process, DirectoryOptionIsTheWorkingDirectory)
{
    sandbox box;
    std::string dir = box.root.mkdir("some where");
    for (const auto &given : {dir, dos(dir)})
    {
        started s = start_report(box, with_report({"/wait", "/b", "/d", given}));
        ASSERT_TRUE(s.reported) << given << "\n" << s.run.out;
        EXPECT_EQ(s.rep.cwd, dir);
    }
    /* Without /d: start's own. */
    started s = start_report(box, with_report({"/wait", "/b"}));
    ASSERT_TRUE(s.reported);
    EXPECT_EQ(s.rep.cwd, box.work);
}

TEST(Process, BadDirectoryFailsTheCreation)
{
    sandbox box;
    std::string file = box.root.file("plain.txt", "x");
    for (const auto &given : {box.root.path() + "/missing", file})
    {
        started s = start_report(box, with_report({"/wait", "/b", "/d", given}));
        EXPECT_EQ(s.run.status, 1) << given;
        EXPECT_EQ(s.run.out, message_103 + std::string("The directory name is not valid.\n"))
            << given;
        EXPECT_FALSE(s.reported) << given;
    }
}

TEST(Process, ImageTheKernelRefusesFailsTheCreation)
{
    /* The header says x86-64, so start takes the direct road; the kernel then refuses the
     * truncated image. That is the launch's failure (the program, created suspended, fails
     * when it is resumed), not a program that exits with 127. */
    sandbox box;
    std::string image = read_file(helper("report")).substr(0, 64);
    std::string path = box.root.file("work/truncated", image, 0755);
    run_result r = run_start({"/wait", "/b", "truncated"}, box.options("trace+process"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, message_103 + dos(path) + " is not a program that this system can run.\n");
    EXPECT_EQ(process_records(r.err).size(), 1u) << r.err;
}

TEST(Process, ForcedMachineTypeIsCheckedAgainstTheImage)
{
    sandbox box;
#if defined(__x86_64__)
    const std::string native = "amd64", native_value = "0x8664",
                      foreign[] = {"arm64", "arm", "x86"};
#elif defined(__aarch64__)
    const std::string native = "arm64", native_value = "0xaa64",
                      foreign[] = {"amd64", "arm", "x86"};
#endif
    started s =
        start_report(box, with_report({"/wait", "/b", "/machine", native}), {}, "trace+process");
    ASSERT_TRUE(s.reported) << s.run.out << s.run.err;
    EXPECT_EQ(s.run.status, 0);
    auto recs = process_records(s.run.err);
    ASSERT_EQ(recs.size(), 1u) << s.run.err;
    EXPECT_EQ(recs[0]["cb"], "112");
    EXPECT_EQ(recs[0]["machine"], native_value);
    EXPECT_EQ(recs[0]["flags"], "0x80004");

    for (const auto &machine : foreign)
    {
        started f = start_report(box, with_report({"/wait", "/b", "/machine", machine}));
        EXPECT_EQ(f.run.status, 1) << machine;
        EXPECT_EQ(f.run.out,
                  message_103 + sandbox::report() + " is not a program that this system can run.\n")
            << machine;
        EXPECT_FALSE(f.reported) << machine;
    }
}

TEST(Process, ExecutableWithoutParametersGetsTheQuotedNameAndASpace)
{
    sandbox box;
    started s = start_report(box, with_report({"/wait", "/b"}), {}, "trace+process");
    auto recs = process_records(s.run.err);
    ASSERT_EQ(recs.size(), 1u) << s.run.err;
    EXPECT_EQ(recs[0]["cmdline"], "\"" + sandbox::report() + "\" ");
    ASSERT_TRUE(s.reported);
    /* argv[0] is the Unix path, and the trailing space makes no empty argument. */
    EXPECT_EQ(s.rep.argv, std::vector<std::string>{helper("report")});
    EXPECT_NE(s.run.err.find(":spawn_process exec L\"" + helper("report") + "\"\n"),
              std::string::npos)
        << s.run.err;
}

TEST(Process, ScriptsAndDocumentsGoToShellExecution)
{
    sandbox box;
    const struct
    {
        std::string name, content;
        mode_t mode;
    } cases[] = {
        {"script", "#!/bin/sh\nexit 0\n", 0755},
        {"notes.txt", "text\n", 0644},
        {"not-executable", "\177ELF\2\1\1", 0644},
        {"foreign", std::string("\177ELF\2\1\1\0\0\0\0\0\0\0\0\0\2\0\xb7\0", 20), 0755},
    };
    for (const auto &c : cases)
    {
        std::string path = box.root.file(c.name, c.content, c.mode);
        run_result r =
            run_start({"/wait", "/b", dos(path)}, box.options("trace+process,trace+shell"));
        EXPECT_TRUE(process_records(r.err).empty()) << c.name << "\n" << r.err;
        auto shell = shell_records(r.err);
        ASSERT_FALSE(shell.empty()) << c.name << "\n" << r.err;
        EXPECT_EQ(shell[0]["file"], dos(path)) << c.name;
    }
}

TEST(Process, NoZombieIsLeftBehind)
{
    /* Orphans come to us: a child start had not reaped would show up here. */
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    sandbox box;
    started s = start_report(box, with_report({"/wait", "/b"}));
    ASSERT_TRUE(s.reported);
    EXPECT_EQ(s.run.status, 0);
    errno = 0;
    EXPECT_EQ(waitpid(s.rep.pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Process, WaitWithoutAProcessEndsWithAMessage)
{
    /* A shell execution that succeeds but hands back no process leaves nothing to wait for:
     * message 103 with the invalid handle's text, not an exit code made up. Without a wait
     * there is nothing to miss. */
    sandbox box;
    box.root.file("work/notes.txt", "text\n");
    const struct
    {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"/wait", "notes.txt"}, 1, message_103 + std::string("The handle is not valid.\n")},
        {{"notes.txt"}, 0, ""},
    };
    for (const auto &c : cases)
    {
        std::vector<std::string> argv{KELP_START_SHELL_WITHOUT_HANDLE_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = run(argv, box.options());
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
    }
}

TEST(Process, AnUncaughtExceptionNamesItsTypeAndAborts)
{
    /* The process entry's terminate handler stands in for the C++ runtime's: the message still
     * names the exception's type (mangled), and the process still ends by SIGABRT. */
    sandbox box;
    box.root.file("work/notes.txt", "text\n");
    run_result r = run({KELP_START_UNCAUGHT_EXCEPTION_EXE, "notes.txt"}, box.options());
    EXPECT_EQ(r.status, 128 + SIGABRT);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "terminate called after throwing an instance of 'St11logic_error'\n");
}

TEST(Process, HandedDownSignalsReachTheProgramAsExecWouldPassThem)
{
    /* An ignored SIGCHLD would have the kernel reap the program before start could wait for
     * it, and would break the shells and makes that start runs: the program gets the
     * default. Other ignored signals stay ignored (nohup), and the blocked ones stay blocked. */
    const struct
    {
        std::vector<int> ignored, blocked;
        int signal;
        bool ignored_after, blocked_after;
    } cases[] = {
        {{SIGCHLD}, {}, SIGCHLD, false, false},
        {{SIGHUP}, {}, SIGHUP, true, false},
        {{}, {SIGUSR1}, SIGUSR1, false, true},
        {{SIGCHLD, SIGHUP}, {SIGUSR1, SIGTERM}, SIGTERM, false, true},
    };
    sandbox box;
    for (const auto &options : {std::vector<std::string>{"/wait", "/b"}, {"/wait"}})
        for (const auto &c : cases)
        {
            std::string name = strsignal(c.signal) + std::string(" ") + options.back();
            started s = start_report_handed(box, with_report(options), c.ignored, c.blocked,
                                            {{"KELP_EXIT", "3"}});
            EXPECT_EQ(s.run.status, 3) << name << "\n" << s.run.out << s.run.err;
            EXPECT_EQ(s.run.out, "") << name;
            ASSERT_TRUE(s.reported) << name;
            EXPECT_EQ(has_signal(s.rep.ignored_signals, c.signal), c.ignored_after) << name;
            EXPECT_EQ(has_signal(s.rep.blocked_signals, c.signal), c.blocked_after) << name;
        }
}

TEST(Process, ImageWhoseInterpreterIsMissingIsNotARunnableProgram)
{
    /* The kernel says ENOENT, but the file is there: what is missing is its ELF interpreter
     * (an i386 image without the i386 loader), so this system cannot run the image. */
    sandbox box;
    std::string path = without_interpreter(box.root, "work/no-loader");
    if (path.empty())
        GTEST_SKIP() << helper("report") << " has no ELF interpreter to take away";
    for (const auto &options : {std::vector<std::string>{"/wait", "/b"}, {"/wait"}, {"/b"}})
    {
        std::vector<std::string> args = options;
        args.push_back("no-loader");
        run_result r = run_start(args, box.options("trace+process"));
        EXPECT_EQ(r.status, 1) << options.back() << "\n" << r.err;
        EXPECT_EQ(r.out, message_103 + dos(path) + " is not a program that this system can run.\n")
            << options.back();
        EXPECT_EQ(process_records(r.err).size(), 1u) << r.err;
    }
}

TEST(Process, DoubleQuoteInTheProgramsPathKeepsItsParameters)
{
    sandbox box;
    box.root.mkdir("q\"dir");
    std::string program = box.root.symlink(helper("report"), "q\"dir/report");
    started s = start_report(box, {"/wait", "/b", dos(program), "one", "two three"});
    ASSERT_TRUE(s.reported) << s.run.out << s.run.err;
    EXPECT_EQ(s.rep.argv, (std::vector<std::string>{program, "one", "two three"}));
}

TEST(Process, TheListingFolderDoesNotReachTheProgram)
{
    /* A program found through PATH has the saved listings' folder open in start while it is
     * created; /exec passes on what start inherited, and nothing of that folder. */
    std::set<int> inheritable = inheritable_descriptors();
    sandbox box;
    std::string folder = box.root.mkdir("home/.cache/kelp/listings");
    for (const char *level : {"home/.cache", "home/.cache/kelp", "home/.cache/kelp/listings"})
        ASSERT_EQ(chmod((box.root.path() + "/" + level).c_str(), 0700), 0);
    box.root.symlink(helper("report"), "bin/tool");
    for (const auto &options : {std::vector<std::string>{"/exec"}, {"/wait", "/b"}})
    {
        std::vector<std::string> args = options;
        args.push_back("tool");
        started s = start_report(box, args, {}, "trace+process");
        ASSERT_TRUE(s.reported) << s.run.out << s.run.err;
        EXPECT_EQ(s.rep.argv[0], box.bin + "/tool");
        std::set<int> expected = options[0] == "/exec" ? inheritable : std::set<int>{0, 1, 2};
        EXPECT_EQ(std::set<int>(s.rep.fds.begin(), s.rep.fds.end()), expected)
            << options[0] << ": " << show(s.rep.fds);
    }
}
