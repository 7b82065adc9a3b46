/*
 * Desktop entries: the key-file syntax, the keys a launch reads, the Exec line's quoting and
 * field codes, and what makes an entry launchable.
 */
#include "xdg/desktop_entry.h"
#include "xdg/key_file.h"

#include "run.h"

#include <gtest/gtest.h>

using namespace kelp::posix::xdg;

namespace
{

using args = std::vector<std::string>;

// An expansion that succeeds holds at least the program name, so an empty expected list can stand
// for failure without a flag of its own.
struct exec_case
{
    const char *exec; /* as it is after the string escapes */
    args expected;    /* empty: the line is invalid */
};

// The blank in the name makes a wrong split visible: a file put in before the line is cut into
// arguments would arrive as "/tmp/my" and "file".
const char target[] = "/tmp/my file";

// A line without a file code still gets the file, as its last argument: "app -x" gives three
// arguments. %i becomes two arguments, "--icon" and the icon, so it is valid only as an argument
// of its own and "--icon=%i" is refused. %d, %D, %n, %N, %v and %m vanish: "-x%d" leaves "-x". A
// second file code, an unknown code or an unclosed quote makes the whole line invalid.
const exec_case exec_cases[] = {
    /* the file is always one argument, wherever the code stands */
    {"app %f", {"app", target}},
    {"app %u", {"app", target}},
    {"app %F", {"app", target}},
    {"app %U", {"app", target}},
    {"app --file=%f", {"app", "--file=/tmp/my file"}},
    {"app", {"app", target}},
    {"app -x", {"app", "-x", target}},
    {"  app   -a\t-b  %f  ", {"app", "-a", "-b", target}},
    /* quoting */
    {"\"/opt/my app/run\" %u", {"/opt/my app/run", target}},
    {R"(app "a \"q\" \$x \\ \`")", {"app", "a \"q\" $x \\ `", target}},
    {R"(app "")", {"app", "", target}},
    {"app 'single $quoted' %f", {"app", "single $quoted", target}},
    {R"(app a\ b)", {"app", "a b", target}},
    /* other codes */
    {"app %%", {"app", "%", target}},
    {"app 100%% %f", {"app", "100%", target}},
    {"app %i %f", {"app", "--icon", "app-icon", target}},
    {"app %c %f", {"app", "The App", target}},
    {"app %k %f", {"app", "/apps/app.desktop", target}},
    {"app %d %D %n %N %v %m %f", {"app", target}},
    {"app -x%d %f", {"app", "-x", target}},
    /* invalid lines */
    {"app %x", {}},
    {"app %", {}},
    {"app %f %u", {}},
    {"app %F %f", {}},
    {"app x%Fy", {}},
    {"app --icon=%i", {}},
    {"app \"open", {}},
    {"app 'open", {}},
    {"A=b app %f", {}},
    {"%f", {}},
    {"%c %f", {}},
    {"\"%k\" %f", {}},
    {"%%app %f", {"%app", target}},
    /* a file code in a quoted argument, where it would be code for a shell */
    {R"(sh -c "logargs %f")", {}},
    {R"(app "%f")", {}},
    {"app '%u'", {}},
    {R"(app "%F")", {}},
    {R"(app --file="%U")", {}},
    {R"(app "--file="%f)", {}},
    {R"(sh -c logargs\ %f)", {}},
    {R"(app "%%f" %f)", {"app", "%f", target}},
    {R"(app "%c" '%k' "%%" %u)", {"app", "The App", "/apps/app.desktop", "%", target}},
    {R"(app "--title=x" %f)", {"app", "--title=x", target}},
    {"", {}},
    {"   ", {}},
};

// One entry serves all rows and only its exec changes, so %i, %c and %k have the same known values
// throughout.
TEST(DesktopExec, ExpansionTable)
{
    desktop_entry entry;
    entry.icon = "app-icon";
    entry.name = "The App";
    entry.path = "/apps/app.desktop";
    for (const exec_case &c : exec_cases)
    {
        entry.exec = c.exec;
        // A fresh list for each row keeps the arguments of one row from passing for those of the
        // next.
        args argv;
        bool ok = expand_exec(entry, target, argv);
        EXPECT_EQ(ok, !c.expected.empty()) << c.exec;
        // The arguments are compared only after a success; what a failed expansion leaves in argv
        // is not pinned down.
        if (ok)
        {
            EXPECT_EQ(argv, c.expected) << c.exec;
        }
    }
}

// With the icon left unset, %i goes away whole: neither a lone "--icon" nor an empty argument may
// remain.
TEST(DesktopExec, NoIconMeansNoIconArguments)
{
    desktop_entry entry;
    entry.exec = "app %i %f";
    args argv;
    ASSERT_TRUE(expand_exec(entry, target, argv));
    EXPECT_EQ(argv, (args{"app", target}));
}

/* A file name that looks like quoting or field codes is inserted, never parsed again. */
TEST(DesktopExec, HostileNamesStayOneArgument)
{
    desktop_entry entry;
    entry.exec = "app --open=%f";
    for (std::string name : {"/t/a b", "/t/\"q\"", "/t/a;b", "/t/$(id)", "/t/`id`", "/t/%f %u",
                             "/t/line\nbreak", "/t/\xff\xfe", "/t/'x'", "/t/a\\b"})
    {
        args argv;
        ASSERT_TRUE(expand_exec(entry, name, argv)) << name;
        // Comparing the whole list catches a split as well as a changed byte: "/t/%f %u" has to
        // come out as the single argument "--open=/t/%f %u".
        EXPECT_EQ(argv, (args{"app", "--open=" + name})) << kelp::test::escaped(name);
    }
}

TEST(DesktopEntry, ReadsTheKeysOfItsGroup)
{
    // The backslashes in Exec go through three layers. The C++ literal puts four into the file,
    // the key-file escapes leave two in entry.exec, and the Exec quoting leaves one in the
    // argument "a\b". In the same way \s is a blank by the time the line is split, so "view" and
    // "--x" become separate arguments.
    const char text[] = "# comment\n"
                        "[Desktop Entry]\n"
                        "Type = Application\n"
                        "Name=Viewer\n"
                        "Exec=view\\s--x \"a\\\\\\\\b\" %f\n"
                        "TryExec=view\n"
                        "Path=/work\n"
                        "Icon=viewer\n"
                        "Terminal=true\n"
                        "MimeType=image/png;image/x-a\\;b;;\n"
                        "\n"
                        "[Desktop Action other]\n"
                        "Exec=other %f\n"
                        "Hidden=true\n";
    desktop_entry entry;
    ASSERT_TRUE(parse_desktop_entry(text, entry));
    EXPECT_TRUE(entry.application);
    // Hidden=true stands in the second group, so this fails if keys of a later group leak into the
    // entry. The Exec there would overwrite the first one in the same way.
    EXPECT_FALSE(entry.hidden);
    EXPECT_TRUE(entry.terminal);
    EXPECT_EQ(entry.name, "Viewer");
    EXPECT_EQ(entry.exec, "view --x \"a\\\\b\" %f");
    EXPECT_EQ(entry.try_exec, "view");
    EXPECT_EQ(entry.working_dir, "/work");
    EXPECT_EQ(entry.icon, "viewer");
    // The escaped semicolon stays inside its item, and the empty item that ";;" makes at the end
    // is dropped.
    EXPECT_EQ(entry.mime_types, (args{"image/png", "image/x-a;b"}));
    args argv;
    ASSERT_TRUE(expand_exec(entry, "f", argv));
    EXPECT_EQ(argv, (args{"view", "--x", "a\\b", "f"}));
}

struct malformed_case
{
    const char *what;
    // A std::string rather than a pointer, since one row holds a NUL byte that would end a C
    // string early.
    std::string text;
};

TEST(DesktopEntry, MalformedFilesAreRejected)
{
    // The NUL row gives its length by hand: 16 bytes for the header line and 10 for "Exec=a", the
    // NUL, "pp" and the line end. The junk row is split after \x7f because the E that follows is a
    // hex digit and would be read as part of the escape.
    const malformed_case cases[] = {
        {"no group", "Exec=app\n"},
        {"other group only", "[Something]\nExec=app\n"},
        {"a line without =", "[Desktop Entry]\nExec app\n"},
        {"an open group header", "[Desktop Entry\nExec=app\n"},
        {"a NUL byte", std::string("[Desktop Entry]\nExec=a\0pp\n", 26)},
        {"binary junk", "\x7f"
                        "ELF\x02\x01\x01\n\x03\x04"},
        {"an overlong line", "[Desktop Entry]\nName=" + std::string(70000, 'x') + "\n"},
        {"an empty key", "[Desktop Entry]\n=app\n"},
    };
    for (const malformed_case &c : cases)
    {
        desktop_entry entry;
        EXPECT_FALSE(parse_desktop_entry(c.text, entry)) << c.what;
    }
}

TEST(DesktopEntry, Launchable)
{
    kelp::test::temp_dir dir;
    // One file may be executed and the other may not, so the rows can tell a program that is found
    // from one that can also be run.
    dir.file("bin/app", "#!/bin/sh\n", 0755);
    dir.file("bin/plain", "not executable\n", 0644);
    // The search path is this one directory, so programs installed on the machine cannot change an
    // answer.
    std::string path = dir.path() + "/bin";
    struct launch_case
    {
        const char *text;
        bool launchable;
    };
    // NoDisplay leaves an entry launchable while Hidden does not. TryExec is checked beside Exec,
    // and either one can rule the entry out. The "%z" row names a program that exists, so its
    // refusal shows that the whole Exec line is checked and not just its first word.
    const launch_case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=app %f\n", true},
        {"[Desktop Entry]\nType=Application\nExec=app\nNoDisplay=true\n", true},
        {"[Desktop Entry]\nType=Application\nExec=app\nTryExec=app\n", true},
        {"[Desktop Entry]\nType=Link\nExec=app\n", false},
        {"[Desktop Entry]\nExec=app\n", false},
        {"[Desktop Entry]\nType=Application\nExec=app\nHidden=true\n", false},
        {"[Desktop Entry]\nType=Application\n", false},
        {"[Desktop Entry]\nType=Application\nExec=missing-program %f\n", false},
        {"[Desktop Entry]\nType=Application\nExec=plain %f\n", false},
        {"[Desktop Entry]\nType=Application\nExec=app\nTryExec=missing-program\n", false},
        {"[Desktop Entry]\nType=Application\nExec=app\nTryExec=plain\n", false},
        {"[Desktop Entry]\nType=Application\nExec=app %z\n", false},
        {"[Desktop Entry]\nType=Application\nExec=app \"%f\"\n", false},
        /* the session bus starts it: an Exec only if there is one, and then a valid one */
        {"[Desktop Entry]\nType=Application\nDBusActivatable=true\n", true},
        {"[Desktop Entry]\nType=Application\nDBusActivatable=true\nHidden=true\n", false},
        {"[Desktop Entry]\nType=Application\nDBusActivatable=true\nExec=missing-program\n", false},
        {"[Desktop Entry]\nType=Application\nDBusActivatable=false\n", false},
    };
    for (const launch_case &c : cases)
    {
        desktop_entry entry;
        // Entries that cannot be launched still parse; the refusal has to come from is_launchable.
        ASSERT_TRUE(parse_desktop_entry(c.text, entry)) << c.text;
        EXPECT_EQ(is_launchable(entry, path), c.launchable) << c.text;
    }
    // An Exec with an absolute path does not depend on the search path, which here names a
    // directory without the program. The application flag is set by hand because an entry without
    // it is not launchable.
    desktop_entry absolute;
    absolute.application = true;
    absolute.exec = dir.path() + "/bin/app %f";
    EXPECT_TRUE(is_launchable(absolute, "/nonexistent"));
}

TEST(KeyFile, ValueEscapesAndLists)
{
    // unescape_value keeps "\;" as it is, because split_list still has to tell an escaped
    // semicolon from a separator. A single backslash at the end is kept too.
    EXPECT_EQ(unescape_value(R"(a\sb\nc\td\re\\f\;g\)"), "a b\nc\td\re\\f\\;g\\");
    // Blanks around an item are trimmed, empty items are dropped, and "\;" turns into a plain
    // semicolon only here, after the split.
    EXPECT_EQ(split_list(" a ; b\\;c ;;d"), (args{"a", "b;c", "d"}));
    EXPECT_EQ(split_list(""), args{});
}

} // namespace
