/*
 * Opening from inside a sandbox, end to end, through the real desktop portal: a private
 * session bus that starts xdg-desktop-portal (with its GTK back end on a private Xvfb
 * display, which 1.16 needs before it offers OpenURI), fixture applications that only the
 * portal's own lookup sees (mimeinfo.cache made by update-desktop-database), and `start` run
 * by bwrap in a private root that has a /.flatpak-info. The handler is the report helper,
 * started by the portal.
 */
#include "background.h"
#include "run.h"
#include "sandbox.h"
#include "session_bus.h"
#include "trace_records.h"
#include "x_server.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

using namespace kelp::test;

namespace
{

const char message_103[] = "Application could not be started, or no application associated with "
                           "the specified file.\nShellExecuteEx failed: ";

bool mounted_below(const std::string &dir)
{
    std::string mounts = read_file("/proc/self/mountinfo");
    return mounts.find(" " + dir + "/") != std::string::npos;
}

struct portal_world : sandbox
{
    std::string report_file = root.path() + "/report";
    std::string runtime = root.mkdir("run");
    std::unique_ptr<x_server> x;
    std::unique_ptr<session_bus> bus;

    /* `display`: give the portal its GTK back end. */
    explicit portal_world(bool display = true)
    {
        chmod(runtime.c_str(), 0700);
        root.symlink("/usr/share/mime", "usr/share/mime");
        app("viewer.desktop", "text/plain;x-scheme-handler/kelp-view;");
        root.file("home/.config/mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/kelp-view=viewer.desktop\n");
        root.file("flatpak-info", "[Application]\nname=org.kelp.Sandboxed\n");
        if (display)
            x = std::make_unique<x_server>();
    }
    ~portal_world()
    {
        /* The portal's services leave with the bus; the document portal's mount with them. */
        bus.reset();
        for (int i = 0; i < 500 && mounted_below(runtime); i++)
            usleep(10000);
    }
    void app(const std::string &id, const std::string &types) const
    {
        root.file("usr/share/applications/" + id, "[Desktop Entry]\nType=Application\nName=" + id +
                                                      "\nExec=" + helper("report") +
                                                      " %u\nMimeType=" + types + "\n");
    }
    /* Starts the bus, once the fixture applications are all there. */
    bool start_bus()
    {
        run_options o = options();
        o.env["XDG_RUNTIME_DIR"] = runtime;
        o.env["GSETTINGS_BACKEND"] = "memory";
        o.env["GSETTINGS_SCHEMA_DIR"] = "/usr/share/glib-2.0/schemas";
        o.env["XDG_CURRENT_DESKTOP"] = "GNOME";
        o.env["NO_AT_BRIDGE"] = "1";
        o.env["KELP_REPORT"] = report_file;
        o.env["KELP_DBUS_LOG"] = root.path() + "/calls";
        o.env["PATH"] = bin + ":/usr/bin:/bin";
        if (x)
            o.env["DISPLAY"] = x->display();
        run_result db =
            run({"/usr/bin/update-desktop-database", root.path() + "/usr/share/applications"});
        if (db.status != 0)
            return false;
        bus = std::make_unique<session_bus>(root.path(), o,
                                            std::vector<std::string>{"/usr/share/dbus-1/services"});
        return bus->ready() && (!x || !x->display().empty());
    }
    /* start in the sandbox: a private root with each top-level folder of ours bound in. */
    run_result start_in_sandbox(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{"/usr/bin/bwrap", "--tmpfs", "/"};
        std::unique_ptr<DIR, int (*)(DIR *)> top(opendir("/"), closedir);
        while (dirent *e = top ? readdir(top.get()) : nullptr)
        {
            std::string name = e->d_name;
            std::string path = "/" + name;
            if (name == "." || name == ".." || name == "proc" || name == "dev" ||
                name == ".flatpak-info")
                continue;
            char target[4096];
            ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
            if (n > 0)
                argv.insert(argv.end(), {"--symlink", std::string(target, (size_t)n), path});
            else if (e->d_type == DT_DIR)
                argv.insert(argv.end(), {"--bind", path, path});
        }
        argv.insert(argv.end(),
                    {"--proc", "/proc", "--dev", "/dev", "--ro-bind", root.path() + "/flatpak-info",
                     "/.flatpak-info", "--chdir", work, start_exe()});
        argv.insert(argv.end(), args.begin(), args.end());
        run_options o = options("trace+shell");
        o.unset.insert(o.unset.end(), {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
        if (bus)
            o.env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
        o.env["PATHEXT"] = ";"; /* one attempt, so that no retry asks the portal again */
        o.env["KELP_REPORT"] = report_file; /* for an application that start runs itself */
        o.timeout_ms = 60000;
        return run(argv, o);
    }
    kelp::test::report wait_report() const
    {
        kelp::test::report r;
        kelp::test::wait_report(report_file, r);
        return r;
    }
};

/* The Response code the portal gave start. */
std::string response_of(const std::string &err)
{
    for (const trace_record &r : find_records(err, "trace:shell:open_through_portal"))
        if (r.text.rfind("response ", 0) == 0)
            return r["response"];
    return "<none>";
}

TEST(Portal, OpensUrlsFilesAndFoldersWithTheApplicationThePortalChooses)
{
    struct open_case
    {
        std::string target, method;
        std::vector<std::string> options;
        std::string argument; /* what the application gets; {work} is the working folder */
    };
    const open_case cases[] = {
        {"kelp-view:item?x=1", "OpenURI", {}, "kelp-view:item?x=1"},
        {"my notes.txt", "OpenFile", {"/wait"}, "{work}/my notes.txt"},
        {"folder", "OpenFile", {}, "{work}/folder"},
    };
    portal_world w;
    w.app("files.desktop", "inode/directory;");
    ASSERT_TRUE(w.start_bus()) << read_file(w.root.path() + "/bus.log");
    w.root.file("work/my notes.txt", "hello\n");
    w.root.mkdir("work/folder");
    for (const open_case &c : cases)
    {
        unlink(w.report_file.c_str());
        std::vector<std::string> args = c.options;
        args.push_back(c.target);
        run_result r = w.start_in_sandbox(args);
        EXPECT_EQ(r.status, 0) << c.target << "\n" << r.out << r.err;
        EXPECT_EQ(response_of(r.err), "0") << c.target << "\n" << r.err;
        EXPECT_NE(r.err.find("org.freedesktop.portal.OpenURI." + c.method + " "), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(":open_with_association"), std::string::npos)
            << "no lookup of our own in the sandbox";
        std::string argument = c.argument;
        if (size_t at = argument.find("{work}"); at != std::string::npos)
            argument.replace(at, 6, w.work);
        report rep = w.wait_report();
        ASSERT_EQ(rep.argv.size(), 2u) << c.target << "\n" << read_file(w.root.path() + "/bus.log");
        EXPECT_EQ(rep.argv[1], argument) << c.target;
    }
}

/* A handler that the bus starts gets Open from the portal itself. */
TEST(Portal, AnApplicationThatTheBusStarts)
{
    portal_world w;
    w.root.file("usr/share/applications/org.kelp.Viewer.desktop",
                "[Desktop Entry]\nType=Application\nName=Viewer\nDBusActivatable=true\nExec=" +
                    helper("report") + " %u\nMimeType=x-scheme-handler/kelp-bus;\n");
    w.root.file("usr/share/dbus-1/services/org.kelp.Viewer.service",
                "[D-BUS Service]\nName=org.kelp.Viewer\nExec=" + helper("dbus_application") +
                    " org.kelp.Viewer\n");
    ASSERT_TRUE(w.start_bus()) << read_file(w.root.path() + "/bus.log");
    run_result r = w.start_in_sandbox({"kelp-bus:item"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string calls;
    for (int i = 0; i < 1000 && calls.empty(); i++, usleep(10000))
        if (access((w.root.path() + "/calls").c_str(), F_OK) == 0)
            calls = read_file(w.root.path() + "/calls");
    EXPECT_EQ(calls.rfind("Open kelp-bus:item", 0), 0u) << calls;
    EXPECT_EQ(access(w.report_file.c_str(), F_OK), -1) << "the Exec must not run";
}

/* Where the portal asks, the user cancels: 1223. The chooser is the GTK one on our display. */
TEST(Portal, ACancelledChoiceIsTheUsersCancel)
{
    portal_world w;
    ASSERT_TRUE(w.start_bus()) << read_file(w.root.path() + "/bus.log");
    std::string display = w.x->display();
    std::thread cancel(
        [display]
        {
            run_options o;
            o.env["DISPLAY"] = display;
            o.timeout_ms = 50000; /* a loaded machine starts the portal slowly */
            run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Open With",
                 "windowfocus", "--sync", "%1", "key", "Escape"},
                o);
        });
    run_result r = w.start_in_sandbox({"kelp-none:x"});
    cancel.join();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(response_of(r.err), "1") << r.err;
    EXPECT_EQ(r.out, message_103 + std::string("The user cancelled the operation.\n"));
}

/* A portal that goes while the user is asked leaves start no answer to wait for: 1156. */
TEST(Portal, APortalThatLeavesEndsTheWait)
{
    portal_world w;
    ASSERT_TRUE(w.start_bus()) << read_file(w.root.path() + "/bus.log");
    std::string display = w.x->display(), address = w.bus->address();
    std::thread end_portal(
        [display, address]
        {
            run_options o;
            o.env["DISPLAY"] = display;
            o.env["DBUS_SESSION_BUS_ADDRESS"] = address;
            o.timeout_ms = 50000; /* a loaded machine starts the portal slowly */
            run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Open With"},
                o);
            run_result pid = run({"/usr/bin/gdbus", "call", "--session", "--dest",
                                  "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                  "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                  "org.freedesktop.portal.Desktop"},
                                 o);
            size_t at = pid.out.find("uint32 ");
            if (at != std::string::npos)
                kill((pid_t)std::stol(pid.out.substr(at + 7)), SIGKILL);
        });
    run_result r = w.start_in_sandbox({"kelp-none:x"});
    end_portal.join();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, message_103 + std::string("The request could not be passed to the "
                                               "application.\n"))
        << r.err;
}

/* A portal without its back end has no OpenURI: no application can open anything, 1155.
 * Without a bus, the sandbox's own associations are used as outside. */
TEST(Portal, NoOpenerAndNoPortal)
{
    portal_world without_back_end(false);
    ASSERT_TRUE(without_back_end.start_bus());
    run_result r = without_back_end.start_in_sandbox({"kelp-view:x"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, message_103 + std::string("No application is associated with kelp-view:x.\n"))
        << r.err;

    portal_world no_bus(false);
    no_bus.root.file("work/notes.txt", "hello\n");
    r = no_bus.start_in_sandbox({"/wait", "notes.txt"});
    EXPECT_NE(r.err.find(":open_through_portal no portal, the sandbox's own applications: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(no_bus.wait_report().argv.at(1), no_bus.work + "/notes.txt");
}

} // namespace
