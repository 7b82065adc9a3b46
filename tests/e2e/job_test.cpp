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
 * helper has reported and start has put it in its job. */
waiting_start launch_waiting(const sandbox &box, const std::vector<std::string> &options,
                             const std::string &program = sandbox::report(),
                             const std::string &report_dir = "")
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
    w.start = launch_start(args, o, box.root.path() + "/out.txt", box.root.path() + "/err.txt");
    EXPECT_TRUE(wait_report(path, w.rep)) << read_file(box.root.path() + "/out.txt");
    /* The program runs before start puts it in the job: wait for that too, as the record of
     * the job's watcher tells. */
    std::string err = box.root.path() + "/err.txt";
    for (long waited = 0; waited < 10000; waited += 10)
    {
        if (read_file(err).find(":start_watcher pid ") != std::string::npos)
            break;
        pause_ms(10);
    }
    EXPECT_NE(read_file(err).find(":start_watcher pid "), std::string::npos) << read_file(err);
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
    std::string err = read_file(box.root.path() + "/err.txt");
    size_t at = err.find(" watched by ");
    return at == std::string::npos ? 0 : (pid_t)atol(err.c_str() + at + 12);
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
        pid_t watcher = watcher_of(box);
        ASSERT_GT(watcher, 0);
        /* It leaves start's group and session as its first step, while start goes on. */
        for (long waited = 0; getsid(watcher) == getsid(w.start) && waited < 10000; waited += 10)
            pause_ms(10);
        EXPECT_NE(getpgid(watcher), w.start);
        EXPECT_NE(getsid(watcher), getsid(w.start));

        /* The program ends, and so does start; the grandchild is the program's, not ours. */
        ASSERT_EQ(kill(w.rep.pid, SIGTERM), 0);
        EXPECT_EQ(wait_exit(w.start), 128 + SIGTERM);
        EXPECT_TRUE(wait_ended(watcher));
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

TEST(Job, WatcherThatCannotBeMadeIsAWarnRecord)
{
    /* A process limit that leaves room for start and the program only, as for a user at the
     * limit; root is not bound by it, so start runs as a user id of its own. */
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run start as another user under a process limit";
    sandbox box;
    /* That user may not reach the build tree (a clone in a folder only root may enter): start
     * and the helper run from copies in the sandbox, which is opened to every user. */
    ASSERT_EQ(chmod(box.root.path().c_str(), 0755), 0);
    std::string start_copy = box.root.file("start", read_file(start_exe()), 0755);
    std::string report_copy = box.root.file("report", read_file(helper("report")), 0755);
    const std::vector<std::string> as_user{"/usr/bin/setpriv", "--reuid=54321", "--regid=54321",
                                           "--clear-groups"};
    std::vector<std::string> probe = as_user;
    probe.insert(probe.end(), {"/usr/bin/test", "-x", start_copy, "-a", "-x", report_copy});
    if (run(probe).status != 0)
        GTEST_SKIP() << "user 54321 cannot reach " << box.root.path() << " (TMPDIR)";

    run_options o = box.options("warn+process");
    o.env["KELP_EXIT"] = "5";
    /* A sanitizer's leak check at exit needs a process of its own too. */
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    std::vector<std::string> argv{"/usr/bin/prlimit", "--nproc=2"};
    argv.insert(argv.end(), as_user.begin(), as_user.end());
    argv.insert(argv.end(), {start_copy, "/wait", "/b", dos(report_copy)});
    run_result r = run(argv, o);
    if (r.err.rfind("setpriv: ", 0) == 0 || r.err.rfind("prlimit: ", 0) == 0)
        GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("warn:process:start_watcher pid "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("will outlive the job"), std::string::npos) << r.err;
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

    ASSERT_EQ(kill(w.start, SIGKILL), 0);
    EXPECT_EQ(wait_exit(w.start), 128 + SIGKILL);
    w.start = -1;
    EXPECT_TRUE(wait_ended(w.rep.pid, 1000));
    EXPECT_FALSE(has_ended(w.rep.grandchild));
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
