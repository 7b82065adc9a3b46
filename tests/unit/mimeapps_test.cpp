/*
 * The choice of a default application: the order of the mimeapps.list files, the three
 * sections, the installed desktop entries and the parent types. Each case builds its own
 * tree of XDG folders.
 */
#include "xdg/mime_database.h"
#include "xdg/mimeapps.h"
#include "files/files.h"

#include "run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelp::posix::xdg;

namespace
{

/* A home with config and data folders, one system folder of each, and a bin/ for the
 * programs that the entries run. */
struct xdg_tree
{
    kelp::test::temp_dir root;
    // Tests may change this between two calls of choose, which reads it afresh each time.
    base_dirs dirs;

    xdg_tree()
    {
        dirs.config_home = root.mkdir("home/config");
        dirs.config_dirs = {root.mkdir("etc/xdg")};
        dirs.data_home = root.mkdir("home/data");
        dirs.data_dirs = {root.mkdir("usr/share")};
        // The entries' Exec=app has to name a program that can be run, so an executable file of
        // that name is put where the index will look.
        root.file("bin/app", "#!/bin/sh\n", 0755);
    }
    // The only search path given to the index, so the programs installed on the machine have no
    // influence on a test.
    std::string bin() const { return root.path() + "/bin"; }
    /* An entry in data folder `data` ("home/data" or "usr/share"). */
    void app(const std::string &data, const std::string &file, const std::string &extra = "")
    {
        // The extra text lands inside the [Desktop Entry] group, so it can add keys such as
        // MimeType= or Hidden=. Without it the entry claims no type, and only a mimeapps.list can
        // lead to it.
        root.file(data + "/applications/" + file,
                  "[Desktop Entry]\nType=Application\nName=" + file + "\nExec=app %f\n" + extra);
    }
    void file(const std::string &relative, const std::string &content)
    {
        root.file(relative, content);
    }
    /* The chosen id and the type it was chosen for, or "" when there is none. */
    std::string choose(const std::vector<std::string> &types, const mime_database *db = nullptr)
    {
        // The index and the lists are built anew on each call, so a test can write more files and
        // choose again without stale results.
        application_index index(dirs.data_paths("/applications"), bin());
        association found;
        mimeapps_files lists(dirs);
        // With a null db there are no aliases to look up, and types are matched by the names
        // given. The association is read only after success.
        if (!find_application(types, lists, index, found, db))
            return "";
        // The type is part of the answer because it shows at which step the search ended: at the
        // file's own type or at one of its parents.
        return found.id + " for " + found.type;
    }
};

// The same list that with_parents gives for text/plain, written out so that tests without a
// database can use it.
const std::vector<std::string> plain{"text/plain", "application/octet-stream"};

TEST(MimeApps, DefaultsFromTheMostImportantFile)
{
    xdg_tree t;
    t.app("usr/share", "a.desktop");
    t.app("usr/share", "b.desktop");
    t.app("usr/share", "c.desktop");
    // All three applications are installed and none claims a type, so the rank of the three lists
    // alone decides: the user's config folder, then the system's, then the data folder.
    t.file("home/config/mimeapps.list", "[Default Applications]\ntext/plain=a.desktop\n");
    t.file("etc/xdg/mimeapps.list", "[Default Applications]\ntext/plain=b.desktop\n");
    t.file("home/data/applications/mimeapps.list",
           "[Default Applications]\ntext/plain=c.desktop\n");
    EXPECT_EQ(t.choose(plain), "a.desktop for text/plain");
}

TEST(MimeApps, DesktopSpecificFileBeatsTheGenericOne)
{
    xdg_tree t;
    // Nothing is written for kelp, so the search moves on to the second desktop name and finds
    // gnome-mimeapps.list. The kde file must be ignored, as kde is not among the desktops.
    t.dirs.desktops = {"kelp", "gnome"};
    t.app("usr/share", "generic.desktop");
    t.app("usr/share", "gnome.desktop");
    t.app("usr/share", "other.desktop");
    t.file("home/config/mimeapps.list", "[Default Applications]\ntext/plain=generic.desktop\n");
    t.file("home/config/gnome-mimeapps.list", "[Default Applications]\ntext/plain=gnome.desktop\n");
    t.file("home/config/kde-mimeapps.list", "[Default Applications]\ntext/plain=other.desktop\n");
    EXPECT_EQ(t.choose(plain), "gnome.desktop for text/plain");
    // With no desktop names only the generic mimeapps.list counts, so the same files now give
    // another answer.
    t.dirs.desktops = {};
    EXPECT_EQ(t.choose(plain), "generic.desktop for text/plain");
}

TEST(MimeApps, ConfigFoldersBeatDataFolders)
{
    xdg_tree t;
    t.app("usr/share", "config.desktop");
    t.app("usr/share", "data.desktop");
    // This is the least important config folder and the other list is in the most important data
    // folder, so the test fails if user folders are put before system ones across the two kinds.
    t.file("etc/xdg/mimeapps.list", "[Default Applications]\ntext/plain=config.desktop\n");
    t.file("home/data/applications/mimeapps.list",
           "[Default Applications]\ntext/plain=data.desktop\n");
    EXPECT_EQ(t.choose(plain), "config.desktop for text/plain");
}

TEST(MimeApps, FirstInstalledDefaultWins)
{
    xdg_tree t;
    t.app("usr/share", "b.desktop");
    t.app("usr/share", "c.desktop");
    t.app("usr/share", "hidden.desktop", "Hidden=true\n");
    // TryExec names a program that is not in the tree's bin/, which makes the entry count as not
    // installed.
    t.app("usr/share", "broken.desktop", "TryExec=no-such-program\n");
    // The ids are tried from left to right: the first has no entry, the second is hidden, the
    // third fails its TryExec, so b.desktop is taken. c.desktop would work too but comes too late.
    t.file("home/config/mimeapps.list",
           "[Default Applications]\n"
           "text/plain=missing.desktop;hidden.desktop;broken.desktop;b.desktop;c.desktop\n");
    EXPECT_EQ(t.choose(plain), "b.desktop for text/plain");
}

TEST(MimeApps, RemovedAssociationsHideApplications)
{
    xdg_tree t;
    t.app("usr/share", "listed.desktop", "MimeType=text/plain;\n");
    t.app("usr/share", "added.desktop");
    t.app("usr/share", "other.desktop", "MimeType=text/plain;\n");
    // added.desktop has no MimeType of its own, so it is found only through this line. An added
    // association comes before the entries that claim the type themselves.
    t.file("etc/xdg/mimeapps.list", "[Added Associations]\ntext/plain=added.desktop;\n");
    EXPECT_EQ(t.choose(plain), "added.desktop for text/plain");
    // The removal is in a more important file than the addition, so it cancels added.desktop, and
    // it also hides listed.desktop, whose claim comes from its own MimeType. Only other.desktop is
    // left.
    t.file("home/config/mimeapps.list",
           "[Removed Associations]\ntext/plain=added.desktop;listed.desktop;\n");
    EXPECT_EQ(t.choose(plain), "other.desktop for text/plain");
    // Now every candidate is removed, and the search has to end with nothing instead of falling
    // back to a removed one.
    t.file("home/config/mimeapps.list",
           "[Removed Associations]\ntext/plain=added.desktop;listed.desktop;other.desktop\n");
    EXPECT_EQ(t.choose(plain), "");
}

TEST(MimeApps, RemovalInALessImportantFileDoesNotHideADefault)
{
    xdg_tree t;
    t.app("usr/share", "a.desktop");
    t.file("home/config/mimeapps.list", "[Default Applications]\ntext/plain=a.desktop\n");
    // A removal works only on its own file and on less important sources. The default stands in
    // the user's list, which is looked at before this one, so it stays.
    t.file("etc/xdg/mimeapps.list", "[Removed Associations]\ntext/plain=a.desktop\n");
    EXPECT_EQ(t.choose(plain), "a.desktop for text/plain");
}

TEST(MimeApps, InstalledEntriesByFolderOrder)
{
    xdg_tree t;
    // The names are chosen so that sorting by id would put this entry first. The user's folder
    // must win all the same. The missing semicolon after the type is accepted.
    t.app("usr/share", "a-system.desktop", "MimeType=text/plain\n");
    t.app("home/data", "z-user.desktop", "MimeType=image/png;text/plain;\n");
    EXPECT_EQ(t.choose(plain), "z-user.desktop for text/plain");
    /* the same id in a more important folder decides, even when it is hidden there */
    t.app("home/data", "a-system.desktop", "Hidden=true\n");
    // With this file no longer a desktop entry, and the user's hidden a-system.desktop covering
    // the installed one of the same id, no candidate is left.
    t.root.file("home/data/applications/z-user.desktop", "not a desktop file");
    EXPECT_EQ(t.choose(plain), "");
}

TEST(MimeApps, ParentTypeServesASubclass)
{
    xdg_tree t;
    t.app("usr/share", "editor.desktop", "MimeType=text/plain;\n");
    t.app("usr/share", "c.desktop", "MimeType=text/x-csrc;\n");
    mime_database db;
    db.add_subclasses("text/x-csrc text/plain\n");
    // No line mentions text/x-chdr, so its parent text/plain is the implied one of text types. No
    // application claims the type itself, and the search goes on to the parent.
    EXPECT_EQ(t.choose(db.with_parents("text/x-chdr")), "editor.desktop for text/plain");
    EXPECT_EQ(t.choose(db.with_parents("text/x-csrc")), "c.desktop for text/x-csrc");
    t.file("home/config/mimeapps.list", "[Default Applications]\ntext/plain=editor.desktop\n");
    // Every source is tried for one type before the next type is looked at. So an installed entry
    // for text/x-csrc beats even an explicit default for its parent text/plain.
    EXPECT_EQ(t.choose(db.with_parents("text/x-csrc")), "c.desktop for text/x-csrc");
}

struct alias_case
{
    const char *what;
    // Pairs of path and content, so a row can set up entries and lists alike.
    std::vector<std::pair<std::string, std::string>> files; /* below the tree's root */
    std::string expected;                                   /* for x-test/canon */
};

/* The file's type is canonical; the lists and entries may name it by an alias. */
TEST(MimeApps, AliasesNameTheSameType)
{
    // The entry text stops after a complete line, so a row can append a MimeType line or use it as
    // an entry that claims nothing.
    const std::string defaults = "[Default Applications]\n", entry = "[Desktop Entry]\n"
                                                                     "Type=Application\n"
                                                                     "Exec=app %f\n";
    // Within one file the canonical name is tried before its aliases, whatever the order of the
    // lines. If its default is not installed, the aliases in that file are tried, then the next
    // file. So with canon=missing.desktop and alias=a.desktop the answer is a.desktop, still
    // reported for x-test/canon. Removals apply across all names of the type.
    const alias_case cases[] = {
        {"MimeType= lists an alias",
         {{"usr/share/applications/a.desktop", entry + "MimeType=x-test/alias;\n"}},
         "a.desktop for x-test/canon"},
        {"a default under an alias",
         {{"usr/share/applications/a.desktop", entry},
          {"home/config/mimeapps.list", defaults + "x-test/alias=a.desktop\n"}},
         "a.desktop for x-test/canon"},
        {"an added association under an alias",
         {{"usr/share/applications/a.desktop", entry},
          {"etc/xdg/mimeapps.list", "[Added Associations]\nx-test/other-alias=a.desktop\n"}},
         "a.desktop for x-test/canon"},
        {"a removal under an alias hides the canonical entry",
         {{"usr/share/applications/a.desktop", entry + "MimeType=x-test/canon;\n"},
          {"home/config/mimeapps.list", "[Removed Associations]\nx-test/alias=a.desktop\n"}},
         ""},
        {"the canonical name's defaults come before an alias's in one file",
         {{"usr/share/applications/a.desktop", entry},
          {"usr/share/applications/b.desktop", entry},
          {"home/config/mimeapps.list",
           defaults + "x-test/alias=a.desktop\nx-test/canon=b.desktop\n"}},
         "b.desktop for x-test/canon"},
        {"a removal under an alias hides a default under the canonical name",
         {{"usr/share/applications/a.desktop", entry},
          {"usr/share/applications/b.desktop", entry},
          {"home/config/mimeapps.list", "[Removed Associations]\nx-test/alias=a.desktop\n" +
                                            defaults + "x-test/canon=a.desktop;b.desktop\n"}},
         "b.desktop for x-test/canon"},
        {"an alias's default where the canonical name's is not installed",
         {{"usr/share/applications/a.desktop", entry},
          {"home/config/mimeapps.list",
           defaults + "x-test/canon=missing.desktop\nx-test/alias=a.desktop\n"}},
         "a.desktop for x-test/canon"},
        {"an alias's default in a less important file",
         {{"usr/share/applications/a.desktop", entry},
          {"home/config/mimeapps.list", defaults + "x-test/canon=missing.desktop\n"},
          {"etc/xdg/mimeapps.list", defaults + "x-test/other-alias=a.desktop\n"}},
         "a.desktop for x-test/canon"},
        {"an alias of another type is no alias of this one",
         {{"usr/share/applications/a.desktop", entry + "MimeType=x-test/elsewhere;\n"}},
         ""},
    };
    mime_database db;
    // Two aliases share one canonical type, and the third leads to another type, which must not
    // match.
    db.add_aliases("x-test/alias x-test/canon\nx-test/other-alias x-test/canon\n"
                   "x-test/elsewhere x-test/third\n");
    for (const alias_case &c : cases)
    {
        xdg_tree t;
        for (const auto &[file, content] : c.files)
            t.file(file, content);
        // with_parents turns the alias into x-test/canon before the search starts, so both calls
        // have to agree. The database is passed along as well, because the lists and entries are
        // searched under the type's other names.
        EXPECT_EQ(t.choose(db.with_parents("x-test/alias"), &db), c.expected) << c.what;
        EXPECT_EQ(t.choose(db.with_parents("x-test/canon"), &db), c.expected) << c.what;
    }
}

struct special_case
{
    const char *what;
    // A plain function pointer is enough because the lambdas capture nothing. They return void,
    // which the ASSERT macros require.
    void (*make)(const std::string &path); /* puts something other than a file at path */
};

/* A mimeapps.list or a desktop entry that cannot be read as a file is passed over, without
 * waiting on it. Root reads files that nobody may read, so such a file is read there. */
TEST(MimeApps, SpecialFilesAreSkipped)
{
    // Each kind fails in its own way when opened like a file: a FIFO without a writer blocks, a
    // directory opens but cannot be read, a dangling link has no target, and /dev/zero never comes
    // to an end.
    const special_case cases[] = {
        {"a FIFO", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
        {"a directory", [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
        {"a dangling link",
         [](const std::string &path) { ASSERT_EQ(symlink("/nonexistent/x", path.c_str()), 0); }},
        {"a device",
         [](const std::string &path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
    };
    for (const special_case &c : cases)
    {
        xdg_tree t;
        t.app("usr/share", "good.desktop");
        // Claims the type itself, so it would be the answer if the system's list were lost along
        // with the special one. good.desktop can be reached only through that list.
        t.app("usr/share", "other.desktop", "MimeType=text/plain;\n");
        t.file("etc/xdg/mimeapps.list",
               "[Default Applications]\ntext/plain=special.desktop;good.desktop\n");
        /* the list that would win, and the entry it names first */
        c.make(t.dirs.config_home + "/mimeapps.list");
        // The search has to pass over two obstacles: the user's list, then the first id in the
        // system's list.
        c.make(t.root.path() + "/usr/share/applications/special.desktop");
        EXPECT_EQ(t.choose(plain), "good.desktop for text/plain") << c.what;
    }
}

TEST(MimeApps, IdsOfEntriesInSubfolders)
{
    xdg_tree t;
    // The id is the path below applications/ with the slash turned into a hyphen, so this entry is
    // known as kde-viewer.desktop.
    t.app("usr/share", "kde/viewer.desktop", "MimeType=image/png;\n");
    // The entry does not claim image/x-a, so this line tests that an id with a folder in it is
    // found from a list, while image/png tests it from the entry's own MimeType.
    t.file("home/config/mimeapps.list", "[Default Applications]\nimage/x-a=kde-viewer.desktop\n");
    EXPECT_EQ(t.choose({"image/png"}), "kde-viewer.desktop for image/png");
    EXPECT_EQ(t.choose({"image/x-a"}), "kde-viewer.desktop for image/x-a");
    /* a linked entry counts; a folder linked to its parent does not loop forever */
    t.root.symlink(t.root.path() + "/usr/share/applications/kde/viewer.desktop",
                   "home/data/applications/linked.desktop");
    // A relative link target is resolved from the link's own folder, so loop leads back to
    // applications/ itself, and loop/loop/loop would go on without end.
    t.root.symlink(".", "home/data/applications/loop");
    t.file("home/config/mimeapps.list", "[Default Applications]\nimage/png=linked.desktop\n");
    EXPECT_EQ(t.choose({"image/png"}), "linked.desktop for image/png");
}

TEST(MimeApps, MalformedFilesAreSkipped)
{
    xdg_tree t;
    t.app("usr/share", "good.desktop");
    t.app("usr/share", "bad.desktop");
    // The broken line comes after a sound one, and still the whole file is dropped: the default
    // read before it must not be used.
    t.file("home/config/mimeapps.list",
           "[Default Applications]\ntext/plain=bad.desktop\nthis line is broken\n");
    // The length is given because a string made from the bare literal would end at the first NUL.
    // The literal is split so that the E is not taken as a further digit of the hex escape.
    t.file("etc/xdg/mimeapps.list",
           std::string("\x7f"
                       "ELF\0\0\0[Default Applications]\ntext/plain=bad.desktop\n",
                       48));
    // This list has the lowest rank of the three, so its answer proves that both lists above it
    // were passed over and the search was not given up.
    t.file("home/data/applications/mimeapps.list",
           "[Default Applications]\ntext/plain=good.desktop\n");
    EXPECT_EQ(t.choose(plain), "good.desktop for text/plain");
}

TEST(MimeApps, ParsesTheThreeSections)
{
    mimeapps_list list;
    // The text covers spaces around the equals sign, ids with and without a final semicolon, which
    // adds no empty id, and a group of unknown name.
    ASSERT_TRUE(parse_mimeapps_list("[Default Applications]\n"
                                    "text/plain = a.desktop;b.desktop;\n"
                                    "[Added Associations]\n"
                                    "image/png=c.desktop\n"
                                    "[Removed Associations]\n"
                                    "image/png=d.desktop;\n"
                                    "[Other]\n"
                                    "image/png=e.desktop;\n"
                                    "[Default Applications]\n"
                                    "text/plain=c.desktop\n",
                                    list));
    using ids = std::vector<std::string>;
    /* a key's lines add up, in file order, wherever its group appears again */
    EXPECT_EQ(list.ids(list.defaults, "text/plain"), (ids{"a.desktop", "b.desktop", "c.desktop"}));
    // Only c.desktop: the same key in [Removed Associations] and [Other] must not leak into this
    // section.
    EXPECT_EQ(list.ids(list.added, "image/png"), ids{"c.desktop"});
    EXPECT_EQ(list.ids(list.removed, "image/png"), ids{"d.desktop"});
}

/*
 * Differential check against GLib: for fixture setups where GLib follows the same rules, the
 * application we choose is the one `gio mime TYPE` reports as the default. GLib reads the
 * entries' MimeType through mimeinfo.cache, so each setup writes one.
 */
struct glib_case
{
    const char *what;
    const char *type;
    const char *expected;                                   /* our choice, which GLib must share */
    std::vector<std::pair<std::string, std::string>> files; /* below the tree's root */
    // The default lets the rows without a desktop leave the field out; empty means that the
    // variable is not set at all.
    std::string desktop = "";                               /* XDG_CURRENT_DESKTOP */
};

// Runs gio on the tree and takes the id from the first line of its output, or gives "" when that
// line does not announce a default. This is the same form that choose's answer is cut down to, so
// the two can be compared.
std::string gio_default(xdg_tree &t, const glib_case &c, const std::string &gio)
{
    kelp::test::run_options o;
    // Starts without the caller's variables, so that the settings of the person running the tests
    // cannot change GLib's answer.
    o.clean_env = true;
    // These point GLib at the same folders that our search uses, with the tree's bin/ as the whole
    // PATH, so Exec and TryExec are judged alike. The local VFS keeps it to plain file access, and
    // the C locale keeps its messages in English, which the parsing below relies on.
    o.env = {{"HOME", t.root.path() + "/home"},
             {"XDG_CONFIG_HOME", t.dirs.config_home},
             {"XDG_CONFIG_DIRS", t.dirs.config_dirs[0]},
             {"XDG_DATA_HOME", t.dirs.data_home},
             {"XDG_DATA_DIRS", t.dirs.data_dirs[0]},
             {"PATH", t.bin()},
             {"GIO_USE_VFS", "local"},
             {"LC_ALL", "C.UTF-8"}};
    if (!c.desktop.empty())
        o.env["XDG_CURRENT_DESKTOP"] = c.desktop;
    kelp::test::run_result r = kelp::test::run({gio, "mime", c.type}, o);
    std::string first = r.out.substr(0, r.out.find('\n'));
    // 23 is the length of the English prefix. A shorter or empty line compares as unequal, so
    // output without a default ends here.
    if (first.compare(0, 23, "Default application for") != 0)
        return "";
    // The id follows the last colon and space: a line that ends in ": b.desktop" gives
    // "b.desktop".
    return first.substr(first.rfind(": ") + 2);
}

TEST(MimeApps, SameChoiceAsGlib)
{
    const char *path = getenv("PATH");
    std::string gio = kelp::posix::find_program("gio", path ? path : "");
    if (gio.empty())
        GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";

    // Ends in an open Name= so that each use first completes the name and can then add further
    // keys.
    const std::string entry = "[Desktop Entry]\nType=Application\nExec=app %f\nName=";
    // The set shared by all rows. The cache lists the applications for text/plain in the order a,
    // b, c, which is the order our search takes them from the folder, so with no list both sides
    // start from a.desktop.
    const std::pair<std::string, std::string> apps[] = {
        {"usr/share/applications/a.desktop", entry + "a\nMimeType=text/plain;\n"},
        {"usr/share/applications/b.desktop", entry + "b\nMimeType=text/plain;\n"},
        {"usr/share/applications/c.desktop", entry + "c\nMimeType=text/plain;image/png;\n"},
        {"usr/share/applications/mimeinfo.cache",
         "[MIME Cache]\ntext/plain=a.desktop;b.desktop;c.desktop;\nimage/png=c.desktop;\n"},
        {"usr/share/mime/globs2", "50:text/plain:*.txt\n50:text/x-csrc:*.c\n"},
        {"usr/share/mime/subclasses", "text/x-csrc text/plain\n"},
    };
    // Ends after the equals sign, so a row adds only the ids and the line end.
    const std::string defaults = "[Default Applications]\ntext/plain=";
    // Most rows make b or c the answer, since a.desktop is what comes out when a list or entry is
    // ignored. The parent row asks for text/x-csrc, which no entry claims, so the default of
    // text/plain has to serve it.
    const glib_case cases[] = {
        {"entries only", "text/plain", "a.desktop", {}},
        {"user default",
         "text/plain",
         "b.desktop",
         {{"home/config/mimeapps.list", defaults + "b.desktop\n"}}},
        {"system default",
         "text/plain",
         "c.desktop",
         {{"etc/xdg/mimeapps.list", defaults + "c.desktop\n"}}},
        {"user beats system",
         "text/plain",
         "b.desktop",
         {{"home/config/mimeapps.list", defaults + "b.desktop\n"},
          {"etc/xdg/mimeapps.list", defaults + "c.desktop\n"}}},
        {"desktop-specific file",
         "text/plain",
         "c.desktop",
         {{"home/config/mimeapps.list", defaults + "b.desktop\n"},
          {"home/config/kelp-mimeapps.list", defaults + "c.desktop\n"}},
         "KELP"},
        {"first installed default",
         "text/plain",
         "c.desktop",
         {{"home/config/mimeapps.list", defaults + "missing.desktop;c.desktop;b.desktop\n"}}},
        {"removed association",
         "text/plain",
         "b.desktop",
         {{"home/config/mimeapps.list", "[Removed Associations]\ntext/plain=a.desktop;\n"}}},
        {"added association",
         "text/plain",
         "c.desktop",
         {{"home/config/mimeapps.list", "[Added Associations]\ntext/plain=c.desktop;\n"}}},
        {"missing TryExec",
         "text/plain",
         "b.desktop",
         {{"usr/share/applications/a.desktop",
           entry + "a\nTryExec=no-such-program\nMimeType=text/plain;\n"}}},
        {"hidden in the user's folder",
         "text/plain",
         "b.desktop",
         {{"home/data/applications/a.desktop", "[Desktop Entry]\nHidden=true\n"}}},
        {"parent type's default",
         "text/x-csrc",
         "c.desktop",
         {{"home/config/mimeapps.list", defaults + "c.desktop\n"}}},
        {"no application", "image/x-none", "", {}},
    };
    for (const glib_case &c : cases)
    {
        xdg_tree t;
        for (const auto &[file, content] : apps)
            t.file(file, content);
        // Written after the shared set so that a row can put its own version in place of a shared
        // file, as the TryExec row does with a.desktop.
        for (const auto &[file, content] : c.files)
            t.file(file, content);
        // Our side is given the lower-case name used in kelp-mimeapps.list, while GLib gets the
        // row's "KELP" through the environment.
        if (!c.desktop.empty())
            t.dirs.desktops = {"kelp"};
        mime_database db;
        // Reads the globs2 and subclasses files just written into the tree, so both sides learn
        // the parent types from the same source.
        db.load(t.dirs.data_paths("/mime"));
        std::string ours = t.choose(db.with_parents(c.type));
        // Cuts "a.desktop for text/plain" down to "a.desktop". An empty answer has no space, and
        // substr then gives the empty string unchanged.
        ours = ours.substr(0, ours.find(' '));
        EXPECT_EQ(ours, c.expected) << c.what;
        // Checked against our own choice as well as the expected one, so a failure shows whether
        // we broke the rule or GLib differs from it.
        EXPECT_EQ(gio_default(t, c, gio), ours) << c.what;
    }
}

} // namespace
