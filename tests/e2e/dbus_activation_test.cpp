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

#include <regex>
#include <sstream>

#include <unistd.h>

/* LeakSanitizer is part of the sanitizer build alone. */
#if defined(__SANITIZE_ADDRESS__)
#define KELP_TEST_LEAKS_SEEN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELP_TEST_LEAKS_SEEN 1
#endif
#endif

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

/* The leak reports of a run's standard error (LeakSanitizer's blocks of "Direct leak" or
 * "Indirect leak" and their stacks) that name `function`. */
std::string leaks_naming(const std::string &err, const std::string &function)
{
    std::string found;
    for (size_t at = err.find(" leak of "); at != std::string::npos; at = err.find(" leak of ", at))
    {
        at = err.rfind('\n', at) + 1; /* from "Direct" or "Indirect" */
        size_t end = err.find("\n\n", at);
        std::string report = err.substr(at, end == std::string::npos ? end : end - at);
        if (report.find(function) != std::string::npos)
            found += report.substr(0, report.find('\n')) + "\n";
        at += report.size();
    }
    return found;
}

/* A heap that runs short once (tests/variants/failing_allocation.cpp), at each allocation from
 * the last one of a run back to the last one before the call is sent, with the application's
 * refusal to answer: a shortage while the call is made or its answer read leaves nothing of
 * it behind (its message, the reply, the error's texts). */
TEST(DbusActivation, AShortageLeavesNothingOfTheCallBehind)
{
#ifndef KELP_TEST_LEAKS_SEEN
    GTEST_SKIP() << "leaks are seen in the sanitizer build";
#endif
    bus_world w;
    w.activatable("org.kelp.Viewer", "text/plain;", "");
    w.root.file("work/notes.txt", "hello\n");
    run_options o = w.opts();
    o.env["KELP_DBUS_ERROR"] = "org.freedesktop.DBus.Error.AccessDenied";
    o.env["PATHEXT"] = ";";
    o.env["KELP_TEST_LEAK_CHECK"] = "1";
    /* Stacks unwound through the bus library, which keeps no frame pointers. */
    o.env["ASAN_OPTIONS"] = "fast_unwind_on_malloc=0";
    o.timeout_ms = 20000;
    session_bus bus(w.root.path(), o);
    ASSERT_TRUE(bus.ready()) << read_file(w.root.path() + "/bus.log");
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    auto run_once = [&](unsigned long n)
    {
        o.env["KELP_TEST_FAIL_ALLOCATION"] = std::to_string(n);
        return run({KELP_START_FAILING_ALLOCATION_EXE, "notes.txt"}, o);
    };
    run_result counted = run_once(0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(counted.err, m, std::regex("kelp-test: allocations ([0-9]+)")))
        << counted.err;
    ASSERT_EQ(leaks_naming(counted.err, "call_method"), "");

    std::ostringstream faults;
    unsigned long n = std::stoul(m[1]);
    for (bool called = true; called && n > 0; n--)
    {
        run_result r = run_once(n);
        called = r.err.find(":call_method call ") != std::string::npos;
        if (std::string leaks = leaks_naming(r.err, "call_method"); !leaks.empty())
            faults << "  N=" << n << ": " << leaks;
    }
    EXPECT_GT(n, 0u) << "never ran short before the call";
    EXPECT_TRUE(faults.str().empty()) << faults.str();
}

} // namespace
