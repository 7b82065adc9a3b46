/*
 * The job that `start /wait` puts the program in: when start dies, even of SIGKILL, the
 * program dies with it, but what the program started lives on; Ctrl+C (SIGINT to the process
 * group) reaches a program that shares start's console, and start passes on its exit code.
 */
#include "background.h"
#include "run.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

using namespace kelp::test;

namespace
{

struct waiting_start
{
    pid_t start = -1;
    report rep;
};

/* start /wait [options] report, with the helper sleeping (and its grandchild too), once the
 * helper has reported: it is in its job before it runs, so nothing is left to wait for. */
waiting_start launch_waiting(const sandbox &box, const std::vector<std::string> &options,
                             const std::string &program = sandbox::report(),
                             const std::string &report_dir = "",
                             const std::vector<std::string> &wrapper = {},
                             const std::string &start = start_exe())
{
    std::string path = (report_dir.empty() ? box.root.path() : report_dir) + "/report.txt";
    unlink(path.c_str());
    run_options o = box.options("trace+process");
    o.env["KELP_REPORT"] = path;
    o.env["KELP_SLEEP_MS"] = "30000";
    o.env["KELP_GRANDCHILD_MS"] = "30000";
    std::vector<std::string> args{"/wait"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(program);
    waiting_start w;
    w.start = launch_start(args, o, box.root.path() + "/out.txt", box.root.path() + "/err.txt",
                           wrapper, start);
    EXPECT_TRUE(wait_report(path, w.rep))
        << read_file(box.root.path() + "/out.txt") << read_file(box.root.path() + "/err.txt");
    return w;
}

/* Whatever still runs of it; start's pid is -1 once we have collected it. */
void end_all(const waiting_start &w)
{
    for (pid_t pid : {w.rep.pid, w.rep.grandchild})
        if (pid > 0 && !has_ended(pid))
            kill(pid, SIGKILL);
    if (w.start > 0)
    {
        kill(w.start, SIGKILL);
        wait_exit(w.start);
    }
}

/* The pid of the job's watcher, from its trace record; 0 when there is none. */
pid_t watcher_of(const sandbox &box)
{
    const std::string record = " watched by ";
    std::string err = read_file(box.root.path() + "/err.txt");
    size_t at = err.find(record);
    return at == std::string::npos ? 0 : (pid_t)atol(err.c_str() + at + record.size());
}

/* Until the process has left start's session (as a watcher does first), within 10 s. */
void wait_until_out_of(pid_t pid, pid_t start)
{
    for (long waited = 0; getsid(pid) == getsid(start) && waited < 10000; waited += 10)
        pause_ms(10);
}

/* The processes of a process group, from /proc. */
std::vector<pid_t> group_members(pid_t group)
{
    std::vector<pid_t> members;
    DIR *proc = opendir("/proc");
    while (dirent *e = proc ? readdir(proc) : nullptr)
    {
        pid_t pid = (pid_t)atol(e->d_name);
        if (pid > 0 && getpgid(pid) == group && !has_ended(pid))
            members.push_back(pid);
    }
    if (proc)
        closedir(proc);
    return members;
}

} // namespace

TEST(Job, NothingOfOursOutlivesStartInItsGroupOrSession)
{
    for (const auto &options : {std::vector<std::string>{"/b"}, {}})
    {
        sandbox box;
        waiting_start w = launch_waiting(box, options);
        /* The kernel ends an ordinary program with start: no process of ours watches it. */
        std::string err = read_file(box.root.path() + "/err.txt");
        EXPECT_NE(err.find(" dies with us"), std::string::npos) << err;
        EXPECT_EQ(watcher_of(box), 0) << err;

        /* The program ends, and so does start; the grandchild is the program's, not ours. */
        ASSERT_EQ(kill(w.rep.pid, SIGTERM), 0);
        EXPECT_EQ(wait_exit(w.start), 128 + SIGTERM);
        std::vector<pid_t> left = group_members(w.start);
        left.erase(std::remove(left.begin(), left.end(), w.rep.grandchild), left.end());
        EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left[0];
        w.start = -1;
        end_all(w);
    }
}

TEST(Job, NothingOfOursIsLeftWhenTheProgramEndsAtOnce)
{
    /* A program that ends at once: start and its watcher end with it, and nothing of ours is
     * in start's group once start is gone, nor holds start's output open: a reader of it
     * (a pipeline, a command substitution) sees its end when start has ended. Had the watcher
     * not settled yet, start waits for that at its exit. */
    sandbox box;
    run_options o = box.options();
    const std::string output = box.root.path() + "/out.fifo";
    ASSERT_EQ(mkfifo(output.c_str(), 0600), 0);
    for (int round = 0; round < 20; round++)
    {
        int reader = open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        pid_t start = launch_start({"/wait", "/b", "/unix", "/bin/true"}, o, output,
                                   box.root.path() + "/err.txt");
        ASSERT_GT(start, 0);
        /* Waited for at once: the output is looked at the moment start has ended. */
        int status = -1;
        ASSERT_EQ(waitpid(start, &status, 0), start);
        EXPECT_EQ(status, 0) << read_file(box.root.path() + "/err.txt");
        pollfd end = {reader, POLLIN, 0};
        EXPECT_EQ(poll(&end, 1, 0), 1) << "round " << round;
        EXPECT_TRUE(end.revents & POLLHUP) << "round " << round << ": start's output still open";
        close(reader);
        std::vector<pid_t> left = group_members(start);
        EXPECT_TRUE(left.empty()) << "round " << round << ": " << left.size() << " left";
    }
}

/* Runs start as an ordinary user under a process limit that leaves room for start and the
 * program only; root is not bound by it. That user may not reach the build tree (a clone in a
 * folder only root may enter): start and the helper run from copies in the sandbox, which is
 * opened to every user, and the program's report goes to a folder that user may write.
 * `reachable` is false when the user cannot reach even those (a TMPDIR in such a folder). */
struct limited_user
{
    std::string shared, start, report;
    std::vector<std::string> wrapper;
    bool reachable = false;
};

limited_user as_limited_user(const sandbox &box, int which)
{
    /* A user of its own for each test and each run: the limit counts every process of the
     * user, the zombie of an earlier run's program too until init collects it. */
    int uid = 60000 + (int)(getpid() % 2000) * 2 + which;
    limited_user u;
    chmod(box.root.path().c_str(), 0755);
    u.shared = box.root.mkdir("shared");
    chmod(u.shared.c_str(), 0777);
    u.start = box.root.file("start", read_file(start_exe()), 0755);
    u.report = box.root.file("report", read_file(helper("report")), 0755);
    std::vector<std::string> as_user{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups"};
    std::vector<std::string> probe = as_user;
    probe.insert(probe.end(), {"/usr/bin/test", "-x", u.start, "-a", "-x", u.report});
    u.reachable = run(probe).status == 0;
    u.wrapper = {"/usr/bin/prlimit", "--nproc=2"};
    u.wrapper.insert(u.wrapper.end(), as_user.begin(), as_user.end());
    return u;
}

TEST(Job, UnderAProcessLimitTheProgramStillDiesWithStart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run start as another user under a process limit";
    sandbox box;
    limited_user user = as_limited_user(box, 0);
    if (!user.reachable)
        GTEST_SKIP() << "another user cannot reach " << box.root.path() << " (TMPDIR)";
    waiting_start w =
        launch_waiting(box, {"/b"}, dos(user.report), user.shared, user.wrapper, user.start);
    if (w.rep.pid <= 0)
        GTEST_SKIP() << read_file(box.root.path() + "/err.txt");
    ASSERT_EQ(kill(w.start, SIGKILL), 0);
    EXPECT_EQ(wait_exit(w.start), 128 + SIGKILL);
    w.start = -1;
    EXPECT_TRUE(wait_ended(w.rep.pid, 1000));
    end_all(w);
}

TEST(Job, WatcherThatCannotBeMadeIsAWarnRecord)
{
    /* A set-user-id program needs a watcher, for its exec clears the death signal; under the
     * process limit none can be made, and a warn record says that the promise is lost. */
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run start as another user under a process limit";
    sandbox box;
    limited_user user = as_limited_user(box, 1);
    if (!user.reachable)
        GTEST_SKIP() << "another user cannot reach " << box.root.path() << " (TMPDIR)";
    /* The shell, not the helper: a sanitizer's checks at exit need a process of their own,
     * and ignore their settings in a set-user-id program. */
    std::string copy = box.root.file("setuid-sh", read_file("/bin/sh"), 0755);
    ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    run_options o = box.options("warn+process");
    /* For start itself, built with a sanitizer. */
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    std::vector<std::string> argv = user.wrapper;
    argv.insert(argv.end(), {user.start, "/wait", "/b", dos(copy), "-c", "exit 5"});
    run_result r = run(argv, o);
    if (r.err.rfind("setpriv: ", 0) == 0 || r.err.rfind("prlimit: ", 0) == 0)
        GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("warn:process:AssignProcessToJobObject pid "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("will outlive it"), std::string::npos) << r.err;
}

TEST(Job, WatcherWhoseKillIsRefusedStillEndsTheProgram)
{
    /* Where no death signal can be set (a filter refuses prctl), a watcher keeps the promise;
     * where a filter or an old kernel refuses pidfd_send_signal, it ends the program by its
     * id. */
    for (const char *refused :
         {"prctl=EPERM,pidfd_send_signal=ENOSYS", "prctl=EPERM,pidfd_send_signal=EPERM"})
    {
        sandbox box;
        waiting_start w =
            launch_waiting(box, {"/b"}, sandbox::report(), "", {helper("refuse"), refused});
        ASSERT_GT(w.rep.pid, 0) << refused;
        EXPECT_GT(watcher_of(box), 0) << read_file(box.root.path() + "/err.txt");
        ASSERT_EQ(kill(w.start, SIGKILL), 0);
        EXPECT_EQ(wait_exit(w.start), 128 + SIGKILL);
        w.start = -1;
        EXPECT_TRUE(wait_ended(w.rep.pid, 1000)) << refused;
        end_all(w);
    }
}

TEST(Job, NoDescriptorAboveALoweredLimitReachesTheProgram)
{
    /* Where close_range is refused, the descriptors are closed as the process has them, not
     * up to a soft limit that was lowered after one above it was opened. */
    sandbox box;
    std::string path = box.root.path() + "/report.txt";
    run_options o = box.options();
    o.env["KELP_REPORT"] = path;
    run_result r =
        run({"/bin/bash", "-c",
             "exec 200</etc/hostname; exec /usr/bin/prlimit --nofile=64:4096 \"$@\"", "bash",
             helper("refuse"), "close_range=ENOSYS", start_exe(), "/wait", "/b", sandbox::report()},
            o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    report rep;
    ASSERT_TRUE(read_report(path, rep));
    EXPECT_EQ(rep.fds, (std::vector<int>{0, 1, 2}));
}

TEST(Job, KillingStartEndsTheProgramButNotItsChildren)
{
    for (const auto &options : {std::vector<std::string>{"/b"}, {}})
    {
        sandbox box;
        waiting_start w = launch_waiting(box, options);
        ASSERT_GT(w.rep.pid, 0);
        ASSERT_GT(w.rep.grandchild, 0);
        EXPECT_FALSE(has_ended(w.rep.pid));

        ASSERT_EQ(kill(w.start, SIGKILL), 0);
        EXPECT_EQ(wait_exit(w.start), 128 + SIGKILL);
        w.start = -1;
        EXPECT_TRUE(wait_ended(w.rep.pid)) << (options.empty() ? "own console" : "/b");
        EXPECT_FALSE(has_ended(w.rep.grandchild)) << (options.empty() ? "own console" : "/b");
        end_all(w);
    }
}

TEST(Job, KillingStartEndsASetUserIdProgram)
{
    /* A set-user-id image runs with another effective user: the kill-on-close must reach it
     * all the same (its real user is still start's). */
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a set-user-id copy of the helper";
    sandbox box;
    ASSERT_EQ(chmod(box.root.path().c_str(), 0755), 0);
    std::string shared = box.root.mkdir("shared");
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    std::string copy = box.root.file("setuid-report", read_file(helper("report")), 0755);
    ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    waiting_start w = launch_waiting(box, {"/b"}, dos(copy), shared);
    ASSERT_GT(w.rep.pid, 0);
    ASSERT_GT(w.rep.grandchild, 0);
    std::ifstream status("/proc/" + std::to_string(w.rep.pid) + "/status");
    std::string line;
    while (std::getline(status, line) && line.rfind("Uid:", 0) != 0)
        ;
    EXPECT_NE(line.find("65534"), std::string::npos) << "not set-user-id: " << line;
    /* Its exec clears a death signal, so a watcher ends it; the watcher leaves start's group
     * and session as its first step. */
    pid_t watcher = watcher_of(box);
    ASSERT_GT(watcher, 0) << read_file(box.root.path() + "/err.txt");
    wait_until_out_of(watcher, w.start);
    EXPECT_NE(getpgid(watcher), w.start);
    EXPECT_NE(getsid(watcher), getsid(w.start));

    ASSERT_EQ(kill(w.start, SIGKILL), 0);
    EXPECT_EQ(wait_exit(w.start), 128 + SIGKILL);
    w.start = -1;
    EXPECT_TRUE(wait_ended(w.rep.pid, 1000));
    EXPECT_FALSE(has_ended(w.rep.grandchild));
    EXPECT_TRUE(wait_ended(watcher));
    end_all(w);
}

TEST(Job, KillingStartsWholeGroupEndsTheProgramOfItsOwnConsole)
{
    /* What a timeout or a harness does: SIGKILL to start's process group. It reaches start
     * and whatever shares its group, but not the program in its new session, which only the
     * job can end; its child lives on, as with a kill of start alone. */
    sandbox box;
    waiting_start w = launch_waiting(box, {});
    ASSERT_GT(w.rep.pid, 0);
    ASSERT_GT(w.rep.grandchild, 0);
    ASSERT_NE(w.rep.pgid, w.start);

    ASSERT_EQ(kill(-w.start, SIGKILL), 0);
    EXPECT_EQ(wait_exit(w.start), 128 + SIGKILL);
    w.start = -1;
    EXPECT_TRUE(wait_ended(w.rep.pid));
    EXPECT_FALSE(has_ended(w.rep.grandchild));
    end_all(w);
}

TEST(Job, InterruptReachesTheProgramAndNotStart)
{
    sandbox box;
    waiting_start w = launch_waiting(box, {"/b"});
    ASSERT_GT(w.rep.pid, 0);
    /* What the terminal does on Ctrl+C: SIGINT to the foreground process group. */
    ASSERT_EQ(kill(-w.start, SIGINT), 0);
    /* start survives it, waits for the program that died of it, and exits with 128 + 2. */
    bool by_signal = true;
    EXPECT_EQ(wait_exit(w.start, 10000, &by_signal), 130)
        << read_file(box.root.path() + "/out.txt");
    EXPECT_FALSE(by_signal);
    w.start = -1;
    EXPECT_TRUE(wait_ended(w.rep.pid));
    end_all(w);
}

TEST(Job, ProgramOfItsOwnConsoleIsNotInterrupted)
{
    sandbox box;
    waiting_start w = launch_waiting(box, {});
    ASSERT_GT(w.rep.pid, 0);
    ASSERT_EQ(kill(-w.start, SIGINT), 0);
    /* Neither start nor the program in its new session is touched: start still waits. */
    EXPECT_EQ(wait_exit(w.start, 300), -1);
    EXPECT_FALSE(has_ended(w.rep.pid));
    ASSERT_EQ(kill(w.rep.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(w.start), 128 + SIGTERM);
    w.start = -1;
    end_all(w);
}

namespace
{

/* The processes whose command line holds `marker`: start itself, a child of its before its
 * exec (which shares start's memory, and so its command line), the program. */
std::vector<pid_t> processes_with(const std::string &marker)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    while (dirent *e = proc ? readdir(proc) : nullptr)
    {
        pid_t pid = (pid_t)atol(e->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(marker) != std::string::npos && !has_ended(pid))
            found.push_back(pid);
    }
    if (proc)
        closedir(proc);
    return found;
}

/* A moment from 0.05 to 3 ms, uniform on a logarithmic scale. */
long random_moment_us(unsigned int &seed)
{
    double fraction = (double)rand_r(&seed) / RAND_MAX;
    return (long)(50.0 * pow(3000.0 / 50.0, fraction));
}

/* SIGKILL of start while it launches, at random moments, on the direct road and on shell
 * execution (a script), under the wrapper given: no waited program survives, nothing is left
 * in start's group; without /wait, every program that was started lives on. */
void kill_start_at_random_moments(int rounds, const std::vector<std::string> &wrapper)
{
    sandbox box;
    std::string script = box.root.file("victim.sh", "#!/bin/sh\nexec /bin/sleep \"$1\"\n", 0755);
    run_options o = box.options();
    unsigned int seed = 2027;
    struct road
    {
        bool wait;
        std::vector<std::string> args;
    };
    const road roads[] = {{true, {"/wait", "/b", "/unix", "/bin/sleep"}},
                          {true, {"/wait", "/unix", "/bin/sleep"}},
                          {true, {"/wait", "/b", dos(script)}},
                          {false, {"/b", "/unix", "/bin/sleep"}}};
    int survivors = 0, started = 0, killed_without_wait = 0;
    for (int round = 0; round < rounds; round++)
    {
        const road &r = roads[round % 4];
        std::string marker = "3000." + std::to_string(getpid()) + std::to_string(round);
        std::vector<std::string> args = r.args;
        args.push_back(marker);
        pid_t start = launch_start(args, o, "/dev/null", "/dev/null", wrapper);
        ASSERT_GT(start, 0);
        long moment = random_moment_us(seed);
        timespec pause = {0, moment * 1000};
        nanosleep(&pause, nullptr);
        kill(start, SIGKILL);
        wait_exit(start);
        std::vector<pid_t> left = processes_with(marker);
        if (r.wait)
        {
            started += !left.empty();
            for (long waited = 0; !left.empty() && waited < 2000; waited += 10)
            {
                pause_ms(10);
                left = processes_with(marker);
            }
            survivors += !left.empty();
            EXPECT_TRUE(left.empty()) << "round " << round << " at " << moment << " us";
            EXPECT_TRUE(group_members(start).empty()) << "round " << round;
        }
        else
        {
            pause_ms(50);
            for (pid_t pid : left)
                killed_without_wait += has_ended(pid);
        }
        for (pid_t pid : processes_with(marker))
            kill(pid, SIGKILL);
    }
    EXPECT_EQ(survivors, 0) << "of " << started << " rounds that had started it";
    EXPECT_EQ(killed_without_wait, 0);
}

} // namespace

TEST(Job, KillingStartAtAnyMomentOfTheLaunchEndsTheWaitedProgram)
{
    kill_start_at_random_moments(400, {});
}

TEST(Job, KillingStartAtAnyMomentWithoutADeathSignalEndsTheWaitedProgram)
{
    /* A filter refuses prctl: a child held in start's memory cannot be ended by the kernel
     * before its release, so it looks for start itself, and after its release a watcher
     * ends it. */
    kill_start_at_random_moments(120, {helper("refuse"), "prctl=EPERM"});
}
