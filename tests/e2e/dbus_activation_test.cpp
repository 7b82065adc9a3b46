/*
 * Applications started over the session bus, end to end: a private dbus-daemon per test, a
 * desktop entry with DBusActivatable=true, and the fixture application that the bus starts
 * from its service file, which records the org.freedesktop.Application calls it gets. The
 * entry's Exec is the report helper, so a test sees which road was taken.
 */
#include "run.h"
#include "sandbox.h"
#include "session_bus.h"
#include "trace_records.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kelp::test;

namespace
{

const char message_103[] = "Application could not be started, or no application associated with "
                           "the specified file.\nShellExecuteEx failed: ";

/* Writes how many mappings of its parent (start, waiting for it) name libsystemd. */
const char maps_check[] = "#!/bin/sh\n"
                          "/bin/grep -c libsystemd /proc/$PPID/maps > \"$KELP_MAPS\"\n"
                          "exit 0\n";

struct bus_world : sandbox
{
    std::string report_file = root.path() + "/report";
    std::string calls_file = root.path() + "/calls";
    std::string maps_file = root.path() + "/maps";

    bus_world()
    {
        root.file("usr/share/mime/globs2", "50:text/plain:*.txt\n50:text/x-plain2:*.txt2\n");
        root.symlink(helper("report"), "bin/fixture-app");
        root.file("bin/maps-check", maps_check, 0755);
    }
    /* An activatable entry for the types, and the service file that starts the fixture. */
    void activatable(const std::string &name, const std::string &types,
                     const std::string &exec = "fixture-app %f") const
    {
        root.file("usr/share/applications/" + name + ".desktop",
                  "[Desktop Entry]\nType=Application\nName=Viewer\nDBusActivatable=true\n" +
                      (exec.empty() ? "" : "Exec=" + exec + "\n") + "MimeType=" + types + "\n");
        root.file("usr/share/dbus-1/services/" + name + ".service",
                  "[D-BUS Service]\nName=" + name + "\nExec=" + helper("dbus_application") + " " +
                      name + "\n");
    }
    run_options opts() const
    {
        run_options o = options("trace+shell");
        o.env["KELP_REPORT"] = report_file;
        o.env["KELP_EXIT"] = "7";
        o.env["KELP_DBUS_LOG"] = calls_file;
        o.env["KELP_MAPS"] = maps_file;
        o.unset.insert(o.unset.end(),
                       {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_ACTIVATION_TOKEN",
                        "DESKTOP_STARTUP_ID", "XDG_CURRENT_DESKTOP", "KELP_DBUS_ERROR"});
        return o;
    }
    std::string calls() const
    {
        return access(calls_file.c_str(), F_OK) == 0 ? read_file(calls_file) : "";
    }
    bool exec_ran() const
    {
        kelp::test::report r;
        for (int i = 0; i < 100; i++, usleep(10000))
            if (read_report(report_file, r))
                return true;
        return false;
    }
};

bool has_record(const std::string &err, const std::string &text)
{
    return err.find(text + "\n") != std::string::npos;
}

TEST(DbusActivation, OpenCarriesTheUriAndTheActivationToken)
{
    struct open_case
    {
        std::string target;
        std::map<std::string, std::string> env;
        std::string call; /* {work} is the working directory */
    };
    const open_case cases[] = {
        {"my notes.txt",
         {{"XDG_ACTIVATION_TOKEN", "tok-1"}, {"DESKTOP_STARTUP_ID", "id-1"}},
         "Open file://{work}/my%20notes.txt activation-token=tok-1 desktop-startup-id=id-1"},
        {"caf\xc3\xa9#1.txt", {}, "Open file://{work}/caf%C3%A9%231.txt"},
        {"kelp-view:item?x=1",
         {{"DESKTOP_STARTUP_ID", "id-2"}},
         "Open kelp-view:item?x=1 desktop-startup-id=id-2"},
    };
    for (const open_case &c : cases)
    {
        bus_world w;
        w.activatable("org.kelp.Viewer", "text/plain;x-scheme-handler/kelp-view;");
        if (c.target.find(':') == std::string::npos)
            w.root.file("work/" + c.target, "hello\n");
        run_options o = w.opts();
        session_bus bus(w.root.path(), o);
        ASSERT_TRUE(bus.ready()) << read_file(w.root.path() + "/bus.log");
        o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        for (const auto &[k, v] : c.env)
            o.env[k] = v;
        run_result r = run_start({c.target}, o);
        EXPECT_EQ(r.status, 0) << c.target << "\n" << r.out << r.err;
        std::string call = c.call;
        if (call.find("{work}") != std::string::npos)
            call.replace(call.find("{work}"), 6, w.work);
        EXPECT_EQ(w.calls(), call + "\n") << c.target << "\n" << r.err;
        EXPECT_FALSE(w.exec_ran()) << c.target;
        EXPECT_NE(r.err.find(":call_method call org.kelp.Viewer path L\"/org/kelp/Viewer\" "
                             "org.freedesktop.Application.Open [ L\""),
                  std::string::npos)
            << r.err;
    }
}

/* The entry's Exec where the bus is not to be had, or a process is wanted. */
TEST(DbusActivation, ExecRunsInsteadOfTheBus)
{
    struct exec_case
    {
        const char *what;
        bool bus;
        bool service; /* the bus can start the application */
        std::vector<std::string> args;
        int status;
        std::string reason; /* the record's text */
        bool loads;         /* the bus library is loaded */
        std::string name = "org.kelp.Viewer";
    };
    // clang-format off
    const exec_case cases[] = {
        {"no bus", false, true, {"notes.txt"}, 0,
         "Exec instead of the bus: no DBUS_SESSION_BUS_ADDRESS, and no bus in XDG_RUNTIME_DIR",
         false},
        {"no service", true, false, {"notes.txt"}, 0,
         "Exec instead of the bus: no such service", true},
        {"/wait", true, true, {"/wait", "notes.txt"}, 7,
         "Exec instead of the bus: a process is wanted", false},
        {"not a bus name", true, true, {"notes.txt"}, 0,
         "L\"viewer\" is not a bus name", false, "viewer"},
    };
    // clang-format on
    for (const exec_case &c : cases)
    {
        bus_world w;
        w.activatable(c.name, "text/plain;");
        if (!c.service)
            unlink((w.root.path() + "/usr/share/dbus-1/services/" + c.name + ".service").c_str());
        w.root.file("work/notes.txt", "hello\n");
        run_options o = w.opts();
        session_bus bus(w.root.path(), o);
        if (c.bus)
            o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        run_result r = run_start(c.args, o);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        EXPECT_TRUE(w.exec_ran()) << c.what;
        EXPECT_EQ(w.calls(), "") << c.what;
        EXPECT_TRUE(has_record(r.err, ":open_over_bus " + c.reason)) << c.what << "\n" << r.err;
        EXPECT_EQ(has_record(r.err, ":bus_library loading libsystemd.so.0"), c.loads) << c.what;
    }
}

/* An entry that has no Exec: the bus or nothing. /wait then returns at once with 0. The
 * messages are those of the one attempt, with no PATHEXT retry after it. */
TEST(DbusActivation, WithoutExecTheBusOrAClearError)
{
    bus_world w;
    w.activatable("org.kelp.Viewer", "text/plain;", "");
    w.root.file("work/notes.txt", "hello\n");
    run_options o = w.opts();
    o.env["PATHEXT"] = ";";
    run_result r = run_start({"notes.txt"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, message_103 + std::string("The request could not be passed to the "
                                               "application.\n"));

    session_bus bus(w.root.path(), o);
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    r = run_start({"/wait", "notes.txt"}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(w.calls(), "Open file://" + w.work + "/notes.txt\n");
}

/* The application's error reply is the launch's failure. */
TEST(DbusActivation, ARefusalIsAccessDenied)
{
    bus_world w;
    w.activatable("org.kelp.Viewer", "text/plain;");
    w.root.file("work/notes.txt", "hello\n");
    run_options o = w.opts();
    o.env["KELP_DBUS_ERROR"] = "org.freedesktop.DBus.Error.AccessDenied";
    o.env["PATHEXT"] = ";";
    session_bus bus(w.root.path(), o);
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    run_result r = run_start({"notes.txt"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, message_103 + ("Access to " + dos(w.work) + "\\notes.txt was denied.\n"))
        << r.err;
    EXPECT_FALSE(w.exec_ran());
}

/* Off these roads nothing loads the bus library, even with a bus at hand: start's own maps,
 * read by the program it waits for. */
TEST(DbusActivation, NoBusLibraryOffTheRoad)
{
    for (bool activatable : {false, true})
    {
        bus_world w;
        w.root.file("usr/share/applications/check.desktop",
                    std::string("[Desktop Entry]\nType=Application\nName=Check\nExec=maps-check "
                                "%f\nMimeType=text/plain;\n") +
                        (activatable ? "DBusActivatable=true\n" : ""));
        w.root.file("work/notes.txt", "hello\n");
        run_options o = w.opts();
        session_bus bus(w.root.path(), o);
        o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        run_result r = run_start({"/wait", "notes.txt"}, o);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_file(w.maps_file), "0\n") << activatable;
    }
}

} // namespace
