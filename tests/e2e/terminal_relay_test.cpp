/*
 * Programs that `start /wait` runs in a terminal emulator, end to end with fixture emulators:
 * one that runs its command and exits 0 whatever it did (as xterm does), and one that hands
 * the command to a server of its own and exits at once (as gnome-terminal does). Through our
 * relay the handle stands for the program: start returns the program's status once it has
 * ended, and the program ends with start. Where the relay cannot be had, the handle is the
 * emulator's and a warn record says so. Real emulators: terminal_emulators_test.cpp.
 */
#include "background.h"
#include "run.h"
#include "shell_world.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelp::test;

namespace
{

/* Both log how they were called, then run the command after their option. */
const char runs_command[] = "#!/bin/sh\n"
                            "printf '%s\\n' \"$0\" \"$@\" > \"$KELP_TERMINAL_LOG\"\n"
                            "case \"$1\" in -e|-x|--) shift ;; esac\n"
                            "\"$@\"\n"
                            "exit 0\n";
const char hands_over[] = "#!/bin/sh\n"
                          "printf '%s\\n' \"$0\" \"$@\" > \"$KELP_TERMINAL_LOG\"\n"
                          "case \"$1\" in -e|-x|--) shift ;; esac\n"
                          "/usr/bin/setsid -f \"$@\" </dev/null >/dev/null 2>&1\n"
                          "exit 0\n";

struct relay_world : shell_world
{
    std::string runtime = root.mkdir("run");
    std::string terminal_log = root.path() + "/terminal.log";
    std::string notes = root.file("work/notes.txt", "hello\n");

    relay_world()
    {
        chmod(runtime.c_str(), 0700);
        app("vi.desktop", "text/plain;", "Terminal=true\n");
    }
    void emulator(const std::string &name, const char *script) const
    {
        root.file("bin/" + name, script, 0755);
    }
    run_options opts(const std::string &debug = "") const
    {
        run_options o = shell_world::opts(debug);
        o.env["DISPLAY"] = ":99";
        o.env["XDG_RUNTIME_DIR"] = runtime;
        o.env["KELP_TERMINAL_LOG"] = terminal_log;
        o.env["KELP_SLEEP_MS"] = "100";
        o.env["SHELL"] = helper("report");
        return o;
    }
    /* What is left in the runtime directory: nothing, once start is done. */
    bool runtime_empty() const { return list_dir(runtime).empty(); }
};

/* The relay and its socket in the emulator's command line, after the emulator's option. */
void expect_relayed(const relay_world &w, const std::string &emulator, const char *option,
                    const std::vector<std::string> &command, const std::string &what)
{
    std::string log = read_file(w.terminal_log);
    std::string head = w.bin + "/" + emulator + "\n" + (*option ? option + std::string("\n") : "");
    ASSERT_EQ(log.compare(0, head.size(), head), 0) << what << "\n" << log;
    std::string rest = log.substr(head.size());
    std::string relay = rest.substr(0, rest.find('\n'));
    EXPECT_EQ(relay.substr(relay.rfind('/') + 1), "kelp-terminal-relay") << what;
    rest = rest.substr(relay.size() + 1);
    std::string socket = rest.substr(0, rest.find('\n'));
    EXPECT_EQ(socket.compare(0, w.runtime.size() + 12, w.runtime + "/kelp-relay-"), 0) << what;
    std::string expected;
    for (const std::string &arg : command)
        expected += arg + "\n";
    EXPECT_EQ(rest.substr(socket.size() + 1), expected) << what;
}

TEST(TerminalRelay, WaitReturnsTheProgramsStatusThroughEveryEmulatorChoice)
{
    struct emulator_case
    {
        const char *emulator;
        const char *option;
        const char *terminal; /* $TERMINAL, or "" */
        const char *script;
        bool command_interpreter; /* `start /wait cmd` rather than a Terminal=true entry */
    };
    const emulator_case cases[] = {
        {"xdg-terminal-exec", "", "", hands_over, false},
        {"my-term", "-e", "my-term", runs_command, false},
        {"x-terminal-emulator", "-e", "", hands_over, false},
        {"gnome-terminal", "--", "", runs_command, false},
        {"xterm", "-e", "", hands_over, true},
        {"my-term", "-e", "my-term", runs_command, true},
    };
    for (const emulator_case &c : cases)
    {
        relay_world w;
        w.emulator(c.emulator, c.script);
        run_options o = w.opts("warn+all");
        if (*c.terminal)
            o.env["TERMINAL"] = c.terminal;
        o.env["KELP_EXIT"] = c.command_interpreter ? "3" : "5";
        std::string what = std::string(c.emulator) + (c.command_interpreter ? " cmd" : " entry");
        run_result r = run_start({"/wait", c.command_interpreter ? "cmd" : "notes.txt"}, o);
        report rep;
        ASSERT_TRUE(read_report(w.report_file, rep)) << what << "\n" << r.err;
        EXPECT_EQ(r.status, c.command_interpreter ? 3 : 5) << what << "\n" << r.out << r.err;
        EXPECT_TRUE(has_ended(rep.pid)) << what << ": start returned before the program ended";
        /* The relay's own signal state (what it blocks and ignores to wait) is not the
         * program's. */
        EXPECT_EQ(rep.blocked_signals, 0u) << what;
        EXPECT_EQ(rep.ignored_signals & (1u << (SIGINT - 1) | 1u << (SIGQUIT - 1)), 0u) << what;
        EXPECT_EQ(r.err.find(":warn:"), std::string::npos) << what << "\n" << r.err;
        if (c.command_interpreter)
            expect_relayed(w, c.emulator, c.option, {helper("report")}, what);
        else
            expect_relayed(w, c.emulator, c.option, {"fixture-app", w.notes}, what);
        EXPECT_TRUE(w.runtime_empty()) << what;
    }
}

/* The program's end by a signal is its status; a termination signal that reaches start is
 * passed on to it through the relay; start's own death ends the program. */
TEST(TerminalRelay, SignalsEndTheProgramAndStartWithIt)
{
    enum target
    {
        to_program,
        to_relay, /* as the terminal does when its window closes (SIGHUP) */
        to_start
    };
    struct signal_case
    {
        target to;
        int signal;
        int status; /* start's exit status, -1: none (start was killed) */
    };
    const signal_case cases[] = {
        {to_program, SIGTERM, 143}, {to_program, SIGKILL, 137}, {to_relay, SIGHUP, 129},
        {to_start, SIGTERM, 143},   {to_start, SIGHUP, 129},    {to_start, SIGQUIT, 131},
        {to_start, SIGKILL, -1},
    };
    for (const signal_case &c : cases)
    {
        relay_world w;
        w.emulator("x-terminal-emulator", hands_over);
        run_options o = w.opts("trace+process");
        o.env["KELP_SLEEP_MS"] = "30000";
        std::string what = std::string(c.to == to_program ? "program "
                                       : c.to == to_relay ? "relay "
                                                          : "start ") +
                           strsignal(c.signal);
        pid_t start =
            launch_start({"/wait", "notes.txt"}, o, w.root.path() + "/out", w.root.path() + "/err");
        /* The program runs only once it is tied to start: its report is the moment. A signal
         * for start is passed on once start waits. */
        report rep;
        ASSERT_TRUE(wait_report(w.report_file, rep)) << what;
        std::string err = w.root.path() + "/err";
        if (c.to == to_start && c.signal != SIGKILL)
        {
            EXPECT_TRUE(wait_for_text(err, ":WaitForSingleObject ")) << what;
        }
        kill(c.to == to_program ? rep.pid : c.to == to_relay ? rep.ppid : start, c.signal);
        bool by_signal = false;
        int status = wait_exit(start, 10000, &by_signal);
        if (c.status >= 0)
        {
            EXPECT_EQ(status, c.status) << what << "\n" << read_file(err);
            EXPECT_FALSE(by_signal) << what << ": start exits with the program's status";
        }
        EXPECT_TRUE(wait_ended(rep.pid, 1000)) << what << ": the program outlived start";
        if (!has_ended(rep.pid))
            kill(rep.pid, SIGKILL);
    }
}

/* Without /wait nothing waits for the program, and no relay stands between. */
TEST(TerminalRelay, WithoutWaitTheEmulatorJustOpens)
{
    for (bool command_interpreter : {false, true})
    {
        relay_world w;
        w.emulator("x-terminal-emulator", runs_command);
        run_options o = w.opts();
        o.env["KELP_SLEEP_MS"] = "0";
        run_result r = run_start({command_interpreter ? "cmd" : "notes.txt"}, o);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        report rep = w.wait_report();
        ASSERT_FALSE(rep.argv.empty()) << r.err;
        std::string log = read_file(w.terminal_log);
        EXPECT_EQ(log.find("kelp-terminal-relay"), std::string::npos) << log;
    }
}

/* Where there is no relay to be had, the handle is the emulator's, and a warn record says
 * why. */
TEST(TerminalRelay, WithoutARelayTheHandleIsTheEmulators)
{
    const char exits_4[] = "#!/bin/sh\n"
                           "printf '%s\\n' \"$0\" \"$@\" > \"$KELP_TERMINAL_LOG\"\n"
                           "exit 4\n";
    struct fallback_case
    {
        const char *what;
        const char *runtime; /* "" unset, "{run}" the world's, "{open}" one open to others */
        const char *script;
        int status;
        const char *warning;
    };
    const fallback_case cases[] = {
        {"no runtime directory", "", runs_command, 0, "no usable runtime directory for the relay"},
        {"a runtime directory open to others", "{open}", runs_command, 0,
         "no usable runtime directory for the relay"},
        {"a relative runtime directory", "run", runs_command, 0,
         "no usable runtime directory for the relay"},
        {"an emulator that fails", "{run}", exits_4, 4, "the relay did not come"},
    };
    for (const fallback_case &c : cases)
    {
        relay_world w;
        w.emulator("x-terminal-emulator", c.script);
        run_options o = w.opts("warn+all");
        o.env["KELP_SLEEP_MS"] = "0";
        std::string open = w.root.mkdir("open");
        chmod(open.c_str(), 0777);
        if (!*c.runtime)
            o.env.erase("XDG_RUNTIME_DIR");
        else
            o.env["XDG_RUNTIME_DIR"] = fill_in(c.runtime, {{"{run}", w.runtime}, {"{open}", open}});
        run_result r = run_start({"/wait", "notes.txt"}, o);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(std::string(":warn:shell:")), std::string::npos) << c.what;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_TRUE(w.runtime_empty()) << c.what;
        EXPECT_TRUE(list_dir(open).empty()) << c.what;
    }
}

/* start finds its relay from its own path, as installed (lib/kelp/ beside bin/); without
 * one it warns and waits for the emulator. */
TEST(TerminalRelay, StartFindsItsRelayBesideItself)
{
    std::string relay =
        start_exe().substr(0, start_exe().rfind('/')) + "/lib/kelp/" + "kelp-terminal-relay";
    for (bool installed : {true, false})
    {
        relay_world w;
        w.emulator("x-terminal-emulator", runs_command);
        std::string copy = w.root.file("usr/bin/start", read_file(start_exe()), 0755);
        if (installed)
            w.root.file("usr/lib/kelp/kelp-terminal-relay", read_file(relay), 0755);
        run_options o = w.opts("warn+all");
        run_result r = run({copy, "/wait", "notes.txt"}, o);
        std::string log = read_file(w.terminal_log);
        if (installed)
        {
            EXPECT_EQ(r.status, 7) << r.out << r.err;
            EXPECT_NE(log.find(w.root.path() + "/usr/lib/kelp/kelp-terminal-relay\n"),
                      std::string::npos)
                << log;
        }
        else
        {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.err.find("no kelp-terminal-relay beside start"), std::string::npos)
                << r.err;
            EXPECT_EQ(log.find("kelp-terminal-relay"), std::string::npos) << log;
        }
    }
}

/* A program that the relay cannot execute fails the request, as any program that cannot be
 * executed does, rather than being a terminal that opened. */
TEST(TerminalRelay, AProgramTheRelayCannotRunFailsTheRequest)
{
    const char loses_path[] = "#!/bin/sh\n"
                              "shift\n"
                              "PATH=/nonexistent exec \"$@\"\n";
    relay_world w;
    w.emulator("x-terminal-emulator", loses_path);
    run_result r = run_start({"/wait", "notes.txt"}, w.opts());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("notes.txt"), std::string::npos) << r.out;
    EXPECT_TRUE(w.runtime_empty());
}

/* A shortage at any allocation of a relayed launch ends in the shortage message or in the
 * program's status, and leaves no folder or socket in the runtime directory. The start whose
 * heap fails the Nth request is copied beside a relay, as installed. */
TEST(TerminalRelay, AShortageAnywhereLeavesNothingBehind)
{
    relay_world w;
    w.emulator("x-terminal-emulator", runs_command);
    std::string relay =
        start_exe().substr(0, start_exe().rfind('/')) + "/lib/kelp/" + "kelp-terminal-relay";
    std::string copy =
        w.root.file("usr/bin/start", read_file(KELP_START_FAILING_ALLOCATION_EXE), 0755);
    w.root.file("usr/lib/kelp/kelp-terminal-relay", read_file(relay), 0755);
    auto run_once = [&](unsigned long n)
    {
        run_options o = w.opts();
        o.env["KELP_SLEEP_MS"] = "0";
        o.env["KELP_EXIT"] = "5";
        o.env["KELP_TEST_FAIL_ALLOCATION"] = std::to_string(n);
        o.timeout_ms = 10000;
        return run({copy, "/wait", "notes.txt"}, o);
    };
    run_result counted = run_once(0);
    ASSERT_EQ(counted.status, 5) << counted.out << counted.err;
    size_t at = counted.err.find("kelp-test: allocations ");
    ASSERT_NE(at, std::string::npos) << counted.err;
    unsigned long count = std::stoul(counted.err.substr(at + 23));
    std::string faults;
    for (unsigned long n = 1; n <= count; n++)
    {
        run_result r = run_once(n);
        bool shortage = r.status == 1 && (r.out + r.err).find("emory") != std::string::npos;
        if (r.timed_out || !(r.status == 5 || shortage))
            faults += "N=" + std::to_string(n) + ": status " + std::to_string(r.status) + " " +
                      escaped(r.out) + "\n";
        if (!w.runtime_empty())
            faults += "N=" + std::to_string(n) + ": left " + list_dir(w.runtime)[0] + "\n";
        for (const std::string &left : list_dir(w.runtime))
            std::filesystem::remove_all(w.runtime + "/" + left);
    }
    EXPECT_EQ(faults, "") << count << " allocations";
}

/* An emulator that never runs its command: the relay is waited for within a bound. */
TEST(TerminalRelay, ARelayThatNeverComesIsWaitedForWithinABound)
{
    const char ignores_command[] = "#!/bin/sh\nexit 0\n";
    relay_world w;
    w.emulator("x-terminal-emulator", ignores_command);
    run_options o = w.opts("warn+all");
    run_result r = run_start({"/wait", "notes.txt"}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.err.find("the relay did not come"), std::string::npos) << r.err;
    EXPECT_TRUE(w.runtime_empty());
}

} // namespace
