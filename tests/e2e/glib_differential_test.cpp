/*
 * Our choice of application against GLib's, on one fixture desktop with several applications
 * per type in the user's and the system's folders, each folder with the mimeinfo.cache that
 * update-desktop-database writes. GLib is asked twice: `gio mime TYPE` for its default, and
 * `gio open FILE`, whose launch of the recording application shows what it really runs.
 * Where GLib and the standards agree, start must choose alike; where they part, both sides
 * are checked as the table below says, so that a change on either side is seen.
 */
#include "shell_world.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

using namespace kelp::test;

namespace
{

struct glib_world : sandbox
{
    std::string report_file = root.path() + "/report";

    glib_world()
    {
        root.symlink("/usr/share/mime", "usr/share/mime");
        root.symlink(helper("report"), "bin/fixture-app");
    }
    void entry(const std::string &path, const std::string &mime, const std::string &extra = "")
    {
        /* the desktop id without .desktop: what both sides report */
        std::string name = path.substr(path.find("applications/") + 13);
        name = name.substr(0, name.size() - 8);
        for (char &ch : name)
            ch = ch == '/' ? '-' : ch;
        root.file(path, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=fixture-app " +
                            name + " %u\nMimeType=" + mime + "\n" + extra);
    }
    run_options opts() const
    {
        run_options o = options("trace+shell");
        o.env["KELP_REPORT"] = report_file;
        o.env["GIO_USE_VFS"] = "local";
        o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + root.path() + "/no-bus";
        o.unset.push_back("XDG_CURRENT_DESKTOP");
        return o;
    }
    /* The application's name that `argv` (start or gio open) made run, or "<none>". */
    std::string launched(const std::vector<std::string> &argv) const
    {
        unlink(report_file.c_str());
        run_result r = run(argv, opts());
        kelp::test::report rep;
        kelp::test::wait_report(report_file, rep, 3000);
        return rep.argv.size() >= 2 ? rep.argv[1] : "<none>";
    }
    /* GLib's default for the type, as `gio mime` tells it, without ".desktop". */
    std::string glib_default(const std::string &gio, const std::string &type) const
    {
        run_result r = run({gio, "mime", type}, opts());
        std::string first = r.out.substr(0, r.out.find('\n'));
        if (first.compare(0, 23, "Default application for") != 0)
            return "<none>";
        std::string id = first.substr(first.rfind(": ") + 2);
        return id.substr(0, id.size() - 8);
    }
};

/* The program's path on the test's own PATH, or "". */
std::string find_on_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string list = path ? path : "";
    for (size_t from = 0; from <= list.size();)
    {
        size_t colon = std::min(list.find(':', from), list.size());
        std::string candidate = list.substr(from, colon - from) + "/" + name;
        if (candidate[0] == '/' && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        from = colon + 1;
    }
    return "";
}

struct differential_case
{
    const char *target; /* a file in work/, or a URL */
    const char *type;   /* its type, for gio mime */
    const char *ours;
    const char *glib; /* what gio mime and gio open choose */
};

TEST(GlibDifferential, ChoicesAgainstGlib)
{
    std::string gio = find_on_path("gio"), update = find_on_path("update-desktop-database");
    if (gio.empty() || update.empty())
        GTEST_SKIP() << "needs gio (libglib2.0-bin) and update-desktop-database "
                        "(desktop-file-utils)";
    struct stat st;
    if (stat("/usr/share/mime/mime.cache", &st) != 0)
        GTEST_SKIP() << "needs the shared-mime-info database";

    glib_world w;
    const std::string user = "home/.local/share/applications/", system = "usr/share/applications/";
    /* PDF: two viewers of the type and one that lists only an alias; a copy in the user's
     * folder hides a third viewer. */
    w.entry(system + "mupdf.desktop", "application/pdf;application/x-cbz;");
    w.entry(system + "org.pwmt.zathura-pdf-poppler.desktop", "application/pdf;");
    w.entry(system + "display-im6.q16.desktop", "image/pdf;image/png;image/gif;");
    w.entry(system + "acroread.desktop", "application/pdf;");
    w.root.file(user + "acroread.desktop", "[Desktop Entry]\nHidden=true\n");
    /* Text: an editor for plain text in the user's folder, an IDE for C by an alias. */
    w.entry(user + "a-notes.desktop", "text/plain;");
    w.entry(system + "gedit.desktop", "text/plain;text/x-csrc;");
    w.entry(system + "ide.desktop", "text/x-c;");
    w.entry(system + "kde/kate.desktop", "text/plain;text/markdown;");
    /* Images: in a subfolder, and in two folders. */
    w.entry(system + "kde/gwenview.desktop", "image/png;image/jpeg;");
    w.entry(system + "org.gnome.eog.desktop", "image/png;image/jpeg;");
    w.entry(user + "z-paint.desktop", "image/pjpeg;");
    /* URLs */
    w.entry(system + "firefox-esr.desktop", "x-scheme-handler/https;text/html;");
    w.entry(system + "chromium.desktop", "x-scheme-handler/https;text/html;");
    /* Stale: rewritten in place after the cache was written (the folder then tells nothing
     * of it). */
    w.entry(system + "a-stale.desktop", "image/x-portable-pixmap;");
    w.entry(system + "b-viewer.desktop", "image/x-portable-pixmap;");
    /* Missed: an entry added after the cache was written. */
    w.entry(system + "c-listed.desktop", "image/x-portable-graymap;");
    for (const std::string &folder : {user, system})
    {
        run_result r = run({update, w.root.path() + "/" + folder}, w.opts());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    w.entry(system + "0-fresh.desktop", "image/x-portable-graymap;");
    {
        /* the folder's time past the cache's, whatever the step of the file times */
        struct timespec later[2];
        clock_gettime(CLOCK_REALTIME, &later[0]);
        later[0].tv_sec += 10;
        later[1] = later[0];
        ASSERT_EQ(utimensat(AT_FDCWD, (w.root.path() + "/" + system).c_str(), later, 0), 0);
    }
    {
        int fd =
            open((w.root.path() + "/" + system + "a-stale.desktop").c_str(), O_WRONLY | O_TRUNC);
        const char text[] = "[Desktop Entry]\nType=Application\nName=a-stale\n"
                            "Exec=fixture-app a-stale %u\nMimeType=image/x-tga;\n";
        ASSERT_EQ(write(fd, text, sizeof(text) - 1), (ssize_t)sizeof(text) - 1);
        close(fd);
    }
    for (const char *name : {"a.pdf", "notes.txt", "main.c", "photo.png", "photo.jpg", "readme.md",
                             "image.ppm", "image.pgm"})
        w.root.file(std::string("work/") + name, "x\n");

    const differential_case agreed[] = {
        {"a.pdf", "application/pdf", "mupdf", "mupdf"},
        {"notes.txt", "text/plain", "a-notes", "a-notes"},
        {"photo.png", "image/png", "display-im6.q16", "display-im6.q16"},
        {"readme.md", "text/markdown", "kde-kate", "kde-kate"},
        {"https://example.org/", "x-scheme-handler/https", "chromium", "chromium"},
    };
    const differential_case differing[] = {
        /* The user's alias entry: GLib takes folders first and counts an alias as the type;
         * start (and the rule that desktops follow) puts entries of the type itself first. */
        {"photo.jpg", "image/jpeg", "kde-gwenview", "z-paint"},
        /* An IDE that lists the alias text/x-c, the editor text/x-csrc itself: GLib merges
         * the cache's lines of a type and its aliases in the order of the lines, start puts
         * the entries of the type itself first. */
        {"main.c", "text/x-csrc", "gedit", "ide"},
        /* The cache names an entry whose file lists the type no more: GLib launches it
         * anyway; start reads the entry and passes it over. */
        {"image.ppm", "image/x-portable-pixmap", "b-viewer", "a-stale"},
        /* The cache misses an entry added since: GLib does not see it; start reads the folder,
         * which is newer than its cache. */
        {"image.pgm", "image/x-portable-graymap", "0-fresh", "c-listed"},
    };
    for (const differential_case &c : agreed)
    {
        EXPECT_EQ(w.launched({start_exe(), "/wait", c.target}), c.ours) << c.target;
        EXPECT_EQ(w.glib_default(gio, c.type), c.glib) << c.target;
        EXPECT_EQ(w.launched({gio, "open", c.target}), c.glib) << c.target;
    }
    for (const differential_case &c : differing)
    {
        EXPECT_EQ(w.launched({start_exe(), "/wait", c.target}), c.ours) << c.target;
        EXPECT_EQ(w.glib_default(gio, c.type), c.glib) << c.target;
        EXPECT_EQ(w.launched({gio, "open", c.target}), c.glib) << c.target;
    }

    /* A user's folder without a cache, as most are: GLib sees no MimeType of its entries;
     * for start (and the standard) an entry's MimeType is the association, the cache only a
     * faster way to it. */
    ASSERT_EQ(unlink((w.root.path() + "/" + user + "mimeinfo.cache").c_str()), 0);
    EXPECT_EQ(w.launched({start_exe(), "/wait", "notes.txt"}), "a-notes");
    EXPECT_EQ(w.glib_default(gio, "text/plain"), "gedit");
    EXPECT_EQ(w.launched({gio, "open", "notes.txt"}), "gedit");
}

} // namespace
