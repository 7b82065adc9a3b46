/*
 * Termination signals sent to a waiting start (a service manager's stop, a closed terminal, a
 * kill) are passed on to the program, which may end on its own terms; start goes on waiting
 * and exits with the program's status. Only start's own death without a chance to pass
 * anything on ends the program through its job.
 */
#include "background.h"
#include "run.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

using namespace kelp::test;

namespace
{

/* Whatever a failed test leaves running ends with start, which is killed at the end. */
struct waiting_script
{
    pid_t start = -1, program = 0;
    waiting_script() = default;
    waiting_script(const waiting_script &) = delete;
    ~waiting_script()
    {
        if (start > 0 && kill(start, SIGKILL) == 0)
            wait_exit(start);
    }
};

/* start /wait [options] SCRIPT, once the script has written its pid. */
void launch_script(waiting_script &w, const sandbox &box, const std::string &body,
                   const std::vector<std::string> &options)
{
    std::string pid_file = box.root.path() + "/pid";
    unlink(pid_file.c_str());
    std::string script = box.root.file("program.sh", "#!/bin/sh\n" + body + "\n", 0755);
    run_options o = box.options();
    o.env["PID_FILE"] = pid_file;
    std::vector<std::string> args{"/wait"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dos(script));
    w.start = launch_start(args, o, box.root.path() + "/out.txt", box.root.path() + "/err.txt");
    for (long waited = 0; waited < 10000 && w.program <= 0; waited += 10)
    {
        std::string text = read_file(pid_file);
        if (!text.empty() && text.back() == '\n')
            w.program = (pid_t)atol(text.c_str());
        else
            pause_ms(10);
    }
    EXPECT_GT(w.program, 0) << read_file(box.root.path() + "/out.txt");
}

/* Written once the traps are set, in one write that the reader takes whole once it ends in a
 * line feed (the sandbox's PATH has no mv). */
const char announce[] = "echo $$ > \"$PID_FILE\"";

} // namespace

TEST(Signals, TerminationSignalsReachTheProgramWhoseTrapDecides)
{
    const std::string trap = std::string("trap 'exit 7' TERM HUP QUIT\n") + announce +
                             "\nwhile :; do /bin/sleep 0.05; done";
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT})
        for (const auto &options : {std::vector<std::string>{"/b"}, {}})
        {
            sandbox box;
            waiting_script w;
            launch_script(w, box, trap, options);
            ASSERT_GT(w.program, 0);
            ASSERT_EQ(kill(w.start, sig), 0);
            bool by_signal = true;
            EXPECT_EQ(wait_exit(w.start, 10000, &by_signal), 7)
                << strsignal(sig) << (options.empty() ? ", own console" : ", /b");
            EXPECT_FALSE(by_signal);
            w.start = -1;
            EXPECT_TRUE(wait_ended(w.program));
        }
}

TEST(Signals, ProgramEndedByThePassedSignalGivesItsStatus)
{
    for (int sig : {SIGTERM, SIGHUP})
    {
        sandbox box;
        waiting_script w;
        launch_script(w, box, std::string(announce) + "\nexec /bin/sleep 30", {"/b"});
        ASSERT_GT(w.program, 0);
        ASSERT_EQ(kill(w.start, sig), 0);
        bool by_signal = true;
        EXPECT_EQ(wait_exit(w.start, 10000, &by_signal), 128 + sig) << strsignal(sig);
        EXPECT_FALSE(by_signal);
        w.start = -1;
        EXPECT_TRUE(wait_ended(w.program));
    }
}

TEST(Signals, ProgramThatIgnoresTheSignalKeepsStartWaitingUntilStartIsKilled)
{
    sandbox box;
    waiting_script w;
    launch_script(w, box, std::string("trap '' TERM\n") + announce + "\nexec /bin/sleep 30",
                  {"/b"});
    ASSERT_GT(w.program, 0);
    ASSERT_EQ(kill(w.start, SIGTERM), 0);
    EXPECT_EQ(wait_exit(w.start, 300), -1);
    EXPECT_FALSE(has_ended(w.program));
    ASSERT_EQ(kill(w.start, SIGKILL), 0);
    EXPECT_EQ(wait_exit(w.start), 128 + SIGKILL);
    w.start = -1;
    EXPECT_TRUE(wait_ended(w.program, 1000));
}
