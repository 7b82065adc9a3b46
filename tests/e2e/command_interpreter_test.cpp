/*
 * `start` without a target, end to end: cmd.exe is the user's shell (here the report helper
 * as $SHELL), in a fixture terminal emulator when start gives it a console of its own and
 * there is a display, else in start's own terminal, where /wait returns its exit code.
 */
#include "background.h"
#include "run.h"
#include "sandbox.h"
#include "trace_records.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

using namespace kelp::test;

namespace
{

/* Logs how it was called, then runs the command after its option. */
const char fake_terminal[] = "#!/bin/sh\n"
                             "printf '%s\\n' \"$0\" \"$@\" > \"$KELP_TERMINAL_LOG\"\n"
                             "shift\n"
                             "exec \"$@\"\n";

struct shell_world : sandbox
{
    std::string report_file = root.path() + "/report";
    std::string terminal_log = root.path() + "/terminal.log";
    std::string shell = helper("report");

    shell_world() { root.file("bin/x-terminal-emulator", fake_terminal, 0755); }

    run_options opts(bool display) const
    {
        run_options o = options("trace+shell");
        o.env["KELP_REPORT"] = report_file;
        o.env["KELP_EXIT"] = "7";
        o.env["KELP_TERMINAL_LOG"] = terminal_log;
        o.env["SHELL"] = shell;
        o.unset.push_back("TERMINAL");
        o.unset.push_back("XDG_RUNTIME_DIR"); /* no terminal relay */
        if (display)
            o.env["DISPLAY"] = ":99";
        return o;
    }
    kelp::test::report wait_report() const
    {
        kelp::test::report r;
        kelp::test::wait_report(report_file, r);
        return r;
    }
    bool terminal_used() const { return access(terminal_log.c_str(), F_OK) == 0; }
};

/* The shell that the record of the command interpreter names. */
std::string traced_shell(const std::string &err)
{
    for (const trace_record &r : find_records(err, "trace:shell:run_command_interpreter"))
        if (r.text.rfind("shell ", 0) == 0)
            return r["shell"];
    return "<none>";
}

TEST(CommandInterpreter, WithADisplayTheShellOpensInATerminalEmulator)
{
    shell_world w;
    run_result r = run_start({}, w.opts(true));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    report rep = w.wait_report();
    ASSERT_EQ(rep.argv.size(), 1u) << r.err;
    EXPECT_EQ(rep.argv[0], w.shell);
    EXPECT_EQ(rep.sid, rep.pid) << "a console of its own: a session of its own";
    EXPECT_EQ(read_file(w.terminal_log), w.bin + "/x-terminal-emulator\n-e\n" + w.shell + "\n");
    auto recs = shell_records(r.err);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0]["file"], "cmd.exe") << "the request stays the launcher's";
}

/* Where the shell runs and what start returns, by display, console and wait. */
TEST(CommandInterpreter, OtherwiseItWorksInStartsTerminal)
{
    struct terminal_case
    {
        std::vector<std::string> args;
        bool display;
        int status;
        const char *reason; /* the record that says why the terminal is start's */
    };
    const terminal_case cases[] = {
        {{"/wait"}, false, 7, "in this terminal: no display"},
        {{}, false, 0, "in this terminal: no display"},
        {{"/exec"}, true, 7, "in this terminal: the console is shared"},
        {{"/b", "/wait", "cmd.exe", "a", "b c"}, false, 7, "in this terminal: no display"},
    };
    for (const terminal_case &c : cases)
    {
        shell_world w;
        run_result r = run_start(c.args, w.opts(c.display));
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
        report rep = w.wait_report();
        ASSERT_FALSE(rep.argv.empty()) << what << "\n" << r.err;
        EXPECT_EQ(rep.argv[0], w.shell) << what;
        EXPECT_NE(rep.sid, rep.pid) << what << ": must share start's session and terminal";
        EXPECT_FALSE(w.terminal_used()) << what;
        EXPECT_NE(r.err.find(std::string(":run_command_interpreter ") + c.reason + "\n"),
                  std::string::npos)
            << what << "\n"
            << r.err;
        if (c.args.size() > 3)
        {
            EXPECT_EQ(rep.argv, (std::vector<std::string>{w.shell, "a", "b c"})) << what;
        }
    }
}

TEST(CommandInterpreter, WithoutWaitStartLeavesItsTerminalOnlyWhenTheShellIsDone)
{
    shell_world w;
    run_options o = w.opts(false);
    o.env["KELP_SLEEP_MS"] = "1000";
    run_result r = run_start({}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    report rep = w.wait_report();
    EXPECT_EQ(kill(rep.pid, 0), -1) << "the shell must have ended before start";
}

/* $SHELL, looked up on PATH when it is a bare name; else the password database's shell. */
TEST(CommandInterpreter, TheUsersShell)
{
    struct passwd *pw = getpwuid(getuid());
    ASSERT_TRUE(pw && pw->pw_shell && *pw->pw_shell);
    std::string database_shell = pw->pw_shell;
    struct shell_case
    {
        std::string shell; /* "" = unset */
        std::string expected;
    };
    shell_world w;
    w.root.symlink(w.shell, "bin/my-shell");
    const shell_case cases[] = {
        {w.shell, w.shell},
        {"my-shell", w.bin + "/my-shell"},
        {"", database_shell},
        {"no-such-shell", database_shell},
    };
    for (const shell_case &c : cases)
    {
        run_options o = w.opts(false);
        o.env["PATH"] = w.bin + ":/usr/bin:/bin";
        o.env.erase("SHELL");
        if (c.shell.empty())
            o.unset.push_back("SHELL");
        else
            o.env["SHELL"] = c.shell;
        o.input = "exit 3\n";
        run_result r = run_start({"/wait"}, o);
        EXPECT_EQ(traced_shell(r.err), c.expected) << c.shell << "\n" << r.err;
        EXPECT_TRUE(ended_soundly(r)) << c.shell;
    }
}

/* "cmd" reaches it through the PATHEXT retry; a real cmd.exe is opened like any file. */
TEST(CommandInterpreter, OnlyTheNameThatNamesNoFile)
{
    shell_world w;
    run_result r = run_start({"/wait", "cmd"}, w.opts(false));
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_EQ(traced_shell(r.err), w.shell);

    w.root.file("work/cmd.exe", "not a program\n");
    r = run_start({"/wait", "cmd.exe"}, w.opts(false));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(traced_shell(r.err), "<none>");
}

} // namespace
