/*
 * /unix: a target named by its absolute Unix path is translated to the DOS path of the same
 * file (through the file's final path, so symbolic links are resolved), and its directory
 * becomes the working directory unless /d gave one.
 */
#include "run.h"
#include "sandbox.h"
#include "trace_records.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kelp::test;

namespace
{

const char debug_all[] = "trace+process,trace+shell,trace+start";

struct shell_request
{
    std::string file, directory, mask;
};

shell_request shell_request_of(const run_result &r)
{
    auto recs = shell_records(r.err);
    if (recs.empty())
    {
        ADD_FAILURE() << "no shell execution\n" << r.err;
        return {};
    }
    return {recs[0]["file"], recs[0]["directory"], recs[0]["mask"]};
}

} // namespace

TEST(UnixNames, TranslatedToDosPathAndDirectory)
{
    sandbox box;
    std::string docs = box.root.mkdir("docs");
    const std::string files[] = {"doc.txt",     "my doc.txt",     "caf\xc3\xa9.txt",
                                 "bad\xff.txt", "semi;colon.txt", "quote\"d.txt"};
    for (const auto &name : files)
    {
        std::string path = box.root.file("docs/" + name, "text\n");
        run_result r = run_start({"/unix", path, "p"}, box.options(debug_all));
        shell_request s = shell_request_of(r);
        EXPECT_EQ(s.file, dos(path)) << escaped(name);
        EXPECT_EQ(s.directory, dos(docs)) << escaped(name);
        /* no error dialogs suppressed, as for a file opened from a file manager */
        EXPECT_EQ(s.mask, "0x100") << escaped(name);
        EXPECT_EQ(shell_records(r.err)[0]["parameters"], "p");
        EXPECT_TRUE(search_records(r.err).empty()) << escaped(name);
    }
}

/*
 * The application associated with a translated name gets the Unix path back and runs in the
 * file's directory, also where the file layer's own name had to be kept (no DOS form, or a
 * final path with no room) and where a link led elsewhere.
 */
TEST(UnixNames, TheApplicationGetsTheUnixPathInItsDirectory)
{
    sandbox box;
    box.root.file("usr/share/mime/globs2", "50:text/plain:*.txt\n");
    box.root.file("usr/share/applications/editor.desktop",
                  "[Desktop Entry]\nType=Application\nName=editor\nExec=fixture-app %f\n"
                  "MimeType=text/plain;\n");
    box.root.symlink(helper("report"), "bin/fixture-app");
    for (const char *name :
         {"docs/doc.txt", "docs/my doc \xc3\xa9\xff.txt", "docs/back\\slash.txt", "real/doc.txt"})
        box.root.file(name, "text\n");
    box.root.file("a-much-longer-directory-name/doc.txt", "text\n");
    box.root.symlink(box.root.path() + "/real/doc.txt", "docs/link.txt");
    box.root.symlink(box.root.path() + "/a-much-longer-directory-name/doc.txt", "l.txt");
    const struct
    {
        std::string name, file, cwd; /* below the sandbox root */
    } cases[] = {
        {"docs/doc.txt", "docs/doc.txt", "docs"},
        {"docs/my doc \xc3\xa9\xff.txt", "docs/my doc \xc3\xa9\xff.txt", "docs"},
        {"docs/back\\slash.txt", "docs/back\\slash.txt", "docs"},
        {"docs/link.txt", "real/doc.txt", "real"},
        {"l.txt", "l.txt", ""},
    };
    std::string out = box.root.path() + "/report.txt";
    run_options o = box.options();
    o.env["KELP_REPORT"] = out;
    o.unset.push_back("XDG_CURRENT_DESKTOP");
    for (const auto &c : cases)
    {
        std::string path = box.root.path() + "/" + c.name;
        unlink(out.c_str());
        run_result r = run_start({"/wait", "/unix", path}, o);
        EXPECT_EQ(r.status, 0) << escaped(c.name) << "\n" << r.out << r.err;
        report rep;
        ASSERT_TRUE(read_report(out, rep)) << escaped(c.name) << "\n" << r.out << r.err;
        EXPECT_EQ(rep.argv,
                  (std::vector<std::string>{"fixture-app", box.root.path() + "/" + c.file}))
            << escaped(c.name);
        EXPECT_EQ(rep.cwd, c.cwd.empty() ? box.root.path() : box.root.path() + "/" + c.cwd)
            << escaped(c.name);
    }
}

TEST(UnixNames, DirectoriesAndTheRoot)
{
    sandbox box;
    std::string dir = box.root.mkdir("docs/inner");
    shell_request s = shell_request_of(run_start({"/unix", dir}, box.options(debug_all)));
    EXPECT_EQ(s.file, dos(dir));
    EXPECT_EQ(s.directory, dos(box.root.path() + "/docs"));

    /* Something in / always exists: its directory is the drive alone. */
    s = shell_request_of(run_start({"/unix", "/tmp"}, box.options(debug_all)));
    EXPECT_EQ(s.file, "Z:\\tmp");
    EXPECT_EQ(s.directory, "Z:");

    s = shell_request_of(run_start({"/unix", "/"}, box.options(debug_all)));
    EXPECT_EQ(s.file, "Z:\\");
    EXPECT_EQ(s.directory, "Z:");
}

TEST(UnixNames, DirectoryOptionIsKept)
{
    sandbox box;
    std::string path = box.root.file("docs/doc.txt", "text\n");
    shell_request s =
        shell_request_of(run_start({"/d", "Z:\\elsewhere", "/unix", path}, box.options(debug_all)));
    EXPECT_EQ(s.file, dos(path));
    EXPECT_EQ(s.directory, "Z:\\elsewhere");
}

TEST(UnixNames, ProgIdOpenTranslatesToo)
{
    sandbox box;
    std::string path = box.root.file("docs/doc.txt", "text\n");
    run_result r = run_start({"/progIDOpen", "viewer.desktop", path}, box.options(debug_all));
    auto recs = shell_records(r.err);
    ASSERT_FALSE(recs.empty()) << r.err;
    EXPECT_EQ(recs[0]["file"], dos(path));
    EXPECT_EQ(recs[0]["directory"], dos(box.root.path() + "/docs"));
    EXPECT_EQ(recs[0]["mask"], "0x101");
    EXPECT_EQ(recs[0]["class"], "viewer.desktop");
}

TEST(UnixNames, ExecutableIsCreatedInItsDirectory)
{
    sandbox box;
    std::string out = box.root.path() + "/report.txt";
    run_options o = box.options(debug_all);
    o.env["KELP_REPORT"] = out;
    run_result r = run_start({"/wait", "/b", "/unix", helper("report"), "x y"}, o);
    EXPECT_EQ(r.status, 0) << r.out;
    auto recs = process_records(r.err);
    ASSERT_EQ(recs.size(), 1u) << r.err;
    std::string dir = helper("report").substr(0, helper("report").rfind('/'));
    EXPECT_EQ(recs[0]["app"], dos(helper("report")));
    EXPECT_EQ(recs[0]["dir"], dos(dir));
    EXPECT_EQ(recs[0]["cmdline"], "\"" + dos(helper("report")) + "\" \"x y\"");
    report rep;
    ASSERT_TRUE(read_report(out, rep));
    EXPECT_EQ(rep.cwd, dir);
    EXPECT_EQ(rep.argv, (std::vector<std::string>{helper("report"), "x y"}));
}

/* Without a DOS form the file layer's own names serve process creation too: the program and
 * its directory. */
TEST(UnixNames, ExecutableWithoutADosFormRunsInItsDirectory)
{
    sandbox box;
    std::string dir = box.root.path() + "/back\\slash";
    std::string tool = box.root.file("back\\slash/tool", read_file(helper("report")), 0755);
    std::string out = box.root.path() + "/report.txt";
    run_options o = box.options(debug_all);
    o.env["KELP_REPORT"] = out;
    run_result r = run_start({"/wait", "/b", "/unix", tool, "x y"}, o);
    EXPECT_EQ(r.status, 0) << r.out;
    auto recs = process_records(r.err);
    ASSERT_EQ(recs.size(), 1u) << r.err;
    EXPECT_EQ(recs[0]["app"], "\\\\?\\unix" + tool);
    EXPECT_EQ(recs[0]["dir"], "\\\\?\\unix" + dir);
    report rep;
    ASSERT_TRUE(read_report(out, rep));
    EXPECT_EQ(rep.cwd, dir);
    EXPECT_EQ(rep.argv, (std::vector<std::string>{tool, "x y"}));
}

TEST(UnixNames, RelativeNamesGoThroughTheSearch)
{
    sandbox box;
    box.root.file("work/relative.txt", "text\n");
    run_result r = run_start({"/unix", "relative.txt"}, box.options(debug_all));
    EXPECT_EQ(search_records(r.err).size(), 1u) << r.err;
    shell_request s = shell_request_of(r);
    EXPECT_EQ(s.file, dos(box.work + "/relative.txt"));
    EXPECT_EQ(s.directory, "(null)");
    EXPECT_EQ(s.mask, "0x500");
}

TEST(UnixNames, MissingFileIsReported)
{
    sandbox box;
    const std::string names[] = {box.root.path() + "/missing.txt", "/no/such/dir/x",
                                 box.root.path() + "/work/../missing", "/\\x"};
    for (const auto &name : names)
    {
        run_result r = run_start({"/unix", name}, box.options(debug_all));
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "Could not translate the specified Unix filename to a DOS filename.");
        EXPECT_TRUE(shell_records(r.err).empty()) << r.err;
        EXPECT_TRUE(search_records(r.err).empty()) << r.err;
        EXPECT_EQ(r.err.find(":start:"), std::string::npos) << r.err;
    }
}

/* A symbolic link is opened, so the final path is that of the file it leads to. */
TEST(UnixNames, SymbolicLinksAreResolved)
{
    sandbox box;
    std::string target = box.root.file("real/doc.txt", "text\n");
    std::string link = box.root.symlink(target, "links/doc-link.txt");
    shell_request s = shell_request_of(run_start({"/unix", link}, box.options(debug_all)));
    EXPECT_EQ(s.file, dos(target));
    EXPECT_EQ(s.directory, dos(box.root.path() + "/real"));

    /* A final path longer than the name given has no room: the Unix name itself is kept. */
    std::string deep = box.root.file("a-much-longer-directory-name/doc.txt", "text\n");
    std::string short_link = box.root.symlink(deep, "l");
    s = shell_request_of(run_start({"/unix", short_link}, box.options(debug_all)));
    EXPECT_EQ(s.file, "\\\\?\\unix" + short_link);
    EXPECT_EQ(s.directory, "\\\\?\\unix" + box.root.path());
}

/*
 * A backslash in a component has no DOS form that names the same file: the launcher keeps
 * the file layer's own name for it, and the directory is cut at its last slash.
 */
TEST(UnixNames, NamesWithoutADosFormKeepTheUnixName)
{
    sandbox box;
    std::string path = box.root.file("docs/back\\slash.txt", "text\n");
    shell_request s = shell_request_of(run_start({"/unix", path}, box.options(debug_all)));
    EXPECT_EQ(s.file, "\\\\?\\unix" + path);
    EXPECT_EQ(s.directory, "\\\\?\\unix" + box.root.path() + "/docs");
}

/* Paths longer than MAX_PATH are translated whole. */
TEST(UnixNames, LongPaths)
{
    sandbox box;
    std::string dir = box.root.path();
    std::string relative;
    for (int i = 0; i < 6; i++)
        relative += std::string(50, 'a' + i) + "/";
    std::string target =
        box.root.file(relative + "tool", "#!/bin/sh\npwd -P > \"$KELP_OUT\"\n", 0755);
    ASSERT_GT(dos(target).size(), 260u);
    run_options o = box.options();
    o.env["KELP_OUT"] = box.root.path() + "/pwd.txt";
    run_result r = run_start({"/wait", "/unix", target}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(box.root.path() + "/pwd.txt"), target.substr(0, target.rfind('/')) + "\n");
}
