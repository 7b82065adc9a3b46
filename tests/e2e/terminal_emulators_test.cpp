/*
 * `start` with the terminal emulators that Debian ships, end to end on a private X server
 * with a session bus: xterm, which exits 0 whatever its program did; gnome-terminal, whose
 * client hands the program to its server and returns; xfce4-terminal, server-based too. A
 * Terminal=true entry whose program runs a second and exits 5, and cmd.exe with a shell that
 * exits 3, are waited for through our relay. Each test skips when its emulator or the X
 * server is not installed (scripts/deps test installs them).
 */
#include "background.h"
#include "run.h"
#include "session_bus.h"
#include "shell_world.h"
#include "x_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using namespace kelp::test;

namespace
{

struct emulator_world : shell_world
{
    std::string runtime = root.mkdir("run");
    std::unique_ptr<x_server> x = std::make_unique<x_server>();
    std::unique_ptr<session_bus> bus;
    run_options base;

    explicit emulator_world(const std::string &emulator)
    {
        chmod(runtime.c_str(), 0700);
        app("vi.desktop", "text/plain;", "Terminal=true\n");
        root.file("work/notes.txt", "hello\n");
        base = shell_world::opts();
        base.env["PATH"] = bin + ":/usr/bin:/bin";
        base.env["DISPLAY"] = x->display();
        base.env["XDG_RUNTIME_DIR"] = runtime;
        base.env["GSETTINGS_BACKEND"] = "memory";
        base.env["GSETTINGS_SCHEMA_DIR"] = "/usr/share/glib-2.0/schemas";
        base.env["NO_AT_BRIDGE"] = "1";
        base.env["TERMINAL"] = emulator;
        base.env["SHELL"] = helper("report");
        base.unset.push_back("DBUS_SESSION_BUS_ADDRESS");
        bus = std::make_unique<session_bus>(root.path(), base);
        base.env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
    }
    ~emulator_world()
    {
        /* The emulators' servers leave with the bus and the display. */
        bus.reset();
        x.reset();
    }
    run_options opts(const char *sleep_ms, const char *exit_code) const
    {
        unlink(report_file.c_str());
        run_options o = base;
        o.env["KELP_SLEEP_MS"] = sleep_ms;
        o.env["KELP_EXIT"] = exit_code;
        o.timeout_ms = 60000;
        return o;
    }
};

/* Why the emulator cannot be tried here, or "". */
std::string missing(const std::string &emulator)
{
    for (const std::string &program : {"/usr/bin/" + emulator, std::string("/usr/bin/Xvfb"),
                                       std::string("/usr/bin/dbus-daemon")})
        if (access(program.c_str(), X_OK) != 0)
            return program + " is not installed";
    return "";
}

void check_emulator(const std::string &emulator)
{
    emulator_world w(emulator);
    ASSERT_FALSE(w.x->display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(w.bus->ready()) << "the session bus did not start";
    report rep;

    /* The program's status, once it has ended. */
    run_result r = run_start({"/wait", "notes.txt"}, w.opts("1000", "5"));
    ASSERT_TRUE(read_report(w.report_file, rep)) << r.out << r.err;
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_TRUE(has_ended(rep.pid)) << "start returned while the program ran";
    EXPECT_EQ(rep.argv.at(1), w.root.path() + "/work/notes.txt");

    r = run_start({"/wait", "cmd"}, w.opts("0", "3"));
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    ASSERT_TRUE(read_report(w.report_file, rep)) << r.err;
    EXPECT_EQ(rep.argv.at(0), helper("report"));

    /* A program ended by SIGTERM, its own or start's passed on; start ended by SIGKILL, whose
     * program goes with it. */
    struct signal_case
    {
        const char *what;
        bool to_start;
        int signal;
    };
    for (const signal_case &c : {signal_case{"SIGTERM of the program", false, SIGTERM},
                                 signal_case{"SIGTERM of start", true, SIGTERM},
                                 signal_case{"SIGKILL of start", true, SIGKILL}})
    {
        std::string what = c.what;
        run_options o = w.opts("30000", "0");
        o.env["KELPDEBUG"] = "trace+process";
        std::string err = w.root.path() + "/err";
        pid_t start = launch_start({"/wait", "notes.txt"}, o, w.root.path() + "/out", err);
        ASSERT_TRUE(wait_report(w.report_file, rep, 30000)) << what << "\n" << read_file(err);
        /* A signal for start is passed on once start waits. */
        if (c.to_start && c.signal != SIGKILL)
        {
            EXPECT_TRUE(wait_for_text(err, ":WaitForSingleObject ")) << what;
        }
        kill(c.to_start ? start : rep.pid, c.signal);
        bool by_signal = false;
        EXPECT_EQ(wait_exit(start, 10000, &by_signal), 128 + c.signal) << what << "\n"
                                                                       << read_file(err);
        EXPECT_EQ(by_signal, c.signal == SIGKILL) << what;
        EXPECT_TRUE(wait_ended(rep.pid, 1000)) << what << ": the program outlived start";
        if (!has_ended(rep.pid))
            kill(rep.pid, SIGKILL);
    }

    /* Without /wait the emulator just opens, and start returns at once. */
    for (const char *target : {"notes.txt", "cmd"})
    {
        pid_t start = launch_start({target}, w.opts("2000", "5"), w.root.path() + "/out",
                                   w.root.path() + "/err");
        EXPECT_EQ(wait_exit(start, 30000), 0) << target << read_file(w.root.path() + "/err");
        ASSERT_TRUE(wait_report(w.report_file, rep, 30000)) << target;
        EXPECT_FALSE(has_ended(rep.pid)) << target << ": start waited for the program";
        wait_ended(rep.pid, 5000);
    }
}

TEST(TerminalEmulators, Xterm)
{
    if (std::string why = missing("xterm"); !why.empty())
        GTEST_SKIP() << why;
    check_emulator("xterm");
}

TEST(TerminalEmulators, GnomeTerminal)
{
    if (std::string why = missing("gnome-terminal"); !why.empty())
        GTEST_SKIP() << why;
    check_emulator("gnome-terminal");
}

TEST(TerminalEmulators, Xfce4Terminal)
{
    if (std::string why = missing("xfce4-terminal"); !why.empty())
        GTEST_SKIP() << why;
    check_emulator("xfce4-terminal");
}

} // namespace
