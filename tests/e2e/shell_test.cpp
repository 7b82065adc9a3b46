/*
 * Shell execution end to end: `start` opening documents, folders and URLs with the
 * application their type is associated with, the freedesktop way, in a world of fixture
 * XDG folders whose applications are the report helper. Programs that are not ELF images
 * (scripts) are run directly by the shell road.
 */
#include "shell_world.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelp::test;

namespace
{

std::string without_trailing_slash(std::string s)
{
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

const char message_103[] = "Application could not be started, or no application associated with "
                           "the specified file.\nShellExecuteEx failed: ";

/* start run where file permissions apply to it: root gives up its rights to pass over them.
 * False (and a reason) when they cannot be given up here. */
bool run_start_unprivileged(const std::vector<std::string> &args, const run_options &o,
                            run_result &r)
{
    std::vector<std::string> argv{start_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (geteuid() == 0)
        argv.insert(argv.begin(),
                    {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search",
                     "--inh-caps=-dac_override,-dac_read_search"});
    r = kelp::test::run(argv, o);
    return r.err.rfind("setpriv: ", 0) != 0;
}

TEST(ShellOpen, DocumentWithItsDefaultApplication)
{
    shell_world w;
    w.app("editor.desktop", "text/plain;");
    std::string notes = w.root.file("work/notes.txt", "hello\n");
    run_result r = run_start({"/wait", "notes.txt"}, w.opts("trace+shell"));
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    report rep = w.wait_report();
    ASSERT_EQ(rep.argv.size(), 2u) << r.err;
    EXPECT_EQ(rep.argv[0], "fixture-app");
    EXPECT_EQ(rep.argv[1], notes);
    EXPECT_EQ(chosen_application(r.err), "editor.desktop");
    EXPECT_NE(r.err.find("type L\"text/plain\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("editor.desktop MimeType\""), std::string::npos) << r.err;
    std::string exec = "exec L\"fixture-app\" L\"" + notes + "\"\n";
    EXPECT_NE(r.err.find(":trace:shell:open_with_association " + exec), std::string::npos) << r.err;
}

TEST(ShellOpen, WithoutWaitStartExitsAtOnce)
{
    shell_world w;
    w.app("editor.desktop", "text/plain;");
    std::string notes = w.root.file("work/notes.txt", "hello\n");
    run_result r = run_start({"notes.txt"}, w.opts());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    report rep = w.wait_report();
    ASSERT_EQ(rep.argv.size(), 2u);
    EXPECT_EQ(rep.argv[1], notes);
    /* a console of its own: the application leads a new session */
    EXPECT_EQ(rep.sid, rep.pid);
}

struct open_case
{
    const char *what;
    std::vector<std::string> args; /* {file} is replaced by the fixture file's path */
    std::string expected;          /* the argument the application gets; {file} as above */
    std::string application;       /* the desktop entry chosen */
};

/* Each case: one fixture application per kind of target, the argument it must receive. */
TEST(ShellOpen, TargetsTable)
{
    const open_case cases[] = {
        {"case-insensitive glob", {"/wait", "photo.PNG"}, "{work}/photo.PNG", "viewer.desktop"},
        {"URL with a blank",
         {"/wait", "https://example.org/a b"},
         "https://example.org/a b",
         "browser.desktop"},
        {"URL scheme in capitals",
         {"/wait", "HTTPS://example.org/x"},
         "HTTPS://example.org/x",
         "browser.desktop"},
        {"folder", {"/wait", "folder/"}, "{work}/folder", "files.desktop"},
        {"class names the application",
         {"/wait", "/progIDOpen", "fake.desktop", "{file}"},
         "{file}",
         "fake.desktop"},
        {"class without .desktop",
         {"/wait", "/progIDOpen", "fake", "{file}"},
         "{file}",
         "fake.desktop"},
        {"class names a MIME type",
         {"/wait", "/progIDOpen", "image/png", "{file}"},
         "{file}",
         "viewer.desktop"},
        {"file URL", {"/wait", "file://{file_url}"}, "{file}", "editor.desktop"},
        {"subclass uses the parent's application",
         {"/wait", "main.c"},
         "{work}/main.c",
         "editor.desktop"},
        {"PDF without a suffix", {"/wait", "report"}, "{work}/report", "pdf.desktop"},
        /* *.ogg fits audio/ogg first; the Theora stream inside makes it a video */
        {"Ogg with Theora content", {"/wait", "clip.ogg"}, "{work}/clip.ogg", "video.desktop"},
    };
    for (const open_case &c : cases)
    {
        shell_world w;
        w.app("viewer.desktop", "image/png;");
        w.app("browser.desktop", "x-scheme-handler/https;", "", "fixture-app %u");
        w.app("files.desktop", "inode/directory;");
        w.app("fake.desktop", "", "NoDisplay=true\n");
        w.app("editor.desktop", "text/plain;");
        w.app("pdf.desktop", "application/pdf;");
        w.app("audio.desktop", "audio/ogg;");
        w.app("video.desktop", "video/ogg;");
        w.root.file("work/photo.PNG", "\x89PNG");
        w.root.file("work/report", "%PDF-1.7\n");
        w.root.file("work/clip.ogg", "OggS" + std::string(24, '\0') + "\x80theora");
        w.root.file("work/main.c", "int main;\n");
        w.root.mkdir("work/folder");
        std::string file = w.root.file("docs/some file.data", "data");
        std::string file_url = w.root.path() + "/docs/some%20file.data";
        auto fill = [&](const std::string &s) {
            return fill_in(s, {{"{file_url}", file_url}, {"{file}", file}, {"{work}", w.work}});
        };
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(fill(a));
        run_result r = run_start(args, w.opts("trace+shell"));
        EXPECT_EQ(r.status, 7) << c.what << "\n" << r.out << r.err;
        report rep = w.wait_report();
        ASSERT_EQ(rep.argv.size(), 2u) << c.what << "\n" << r.err;
        EXPECT_EQ(without_trailing_slash(rep.argv[1]), fill(c.expected)) << c.what;
        EXPECT_EQ(chosen_application(r.err), c.application) << c.what;
    }
}

/* Names that a shell would split or expand reach the application unchanged, as one argument. */
TEST(ShellOpen, HostileFileNamesStayOneArgument)
{
    const char *names[] = {
        "a b.txt",           "q\"uote\".txt", "semi;colon.txt", "$(touch pwned).txt",
        "`touch pwned`.txt", "%f %u %%.txt",  "new\nline.txt",  "\xff\xfe bytes.txt",
        "it's.txt",
    };
    for (const char *name : names)
    {
        shell_world w;
        w.app("editor.desktop", "text/plain;", "", "fixture-app --file=%f");
        std::string path = w.root.file("work/" + std::string(name), "text\n");
        run_result r = run_start({"/wait", name}, w.opts());
        EXPECT_EQ(r.status, 7) << escaped(name) << "\n" << r.out << r.err;
        report rep = w.wait_report();
        ASSERT_EQ(rep.argv.size(), 2u) << escaped(name);
        EXPECT_EQ(rep.argv[1], "--file=" + path) << escaped(name);
        EXPECT_NE(access((w.work + "/pwned").c_str(), F_OK), 0);
    }
}

/* A file code inside quotes would make the file name part of a shell's command: such an entry
 * is not used, and the next candidate opens the file. */
TEST(ShellOpen, FileCodeInsideQuotesIsNeverRunByAShell)
{
    const char *execs[] = {
        "sh -c \"fixture-app --shell %f\"",
        "sh -c 'fixture-app --shell %u'",
        "sh -c \"fixture-app --shell \\\"%F\\\"\"",
    };
    for (const char *exec : execs)
    {
        shell_world w;
        w.root.symlink("/bin/sh", "bin/sh");
        w.root.symlink("/usr/bin/touch", "bin/touch");
        w.app("a-shell.desktop", "text/plain;", "", exec);
        w.app("b-editor.desktop", "text/plain;");
        const char name[] = "b;touch PWNED;.txt";
        std::string path = w.root.file("work/" + std::string(name), "text\n");
        run_result r = run_start({"/wait", name}, w.opts());
        EXPECT_EQ(r.status, 7) << exec << "\n" << r.out << r.err;
        report rep = w.wait_report();
        EXPECT_EQ(rep.argv, (std::vector<std::string>{"fixture-app", path})) << exec;
        EXPECT_NE(access((w.work + "/PWNED").c_str(), F_OK), 0) << exec;
    }
}

TEST(ShellOpen, DesktopSpecificDefaultsFollowXdgCurrentDesktop)
{
    shell_world w;
    w.app("editor.desktop", "text/plain;");
    w.app("other.desktop", "", "", "fixture-app --other %f");
    w.user_defaults("mimeapps.list", "text/plain=editor.desktop\n");
    w.user_defaults("kelp-mimeapps.list", "text/plain=other.desktop\n");
    w.root.file("work/notes.txt", "hello\n");
    run_options o = w.opts();
    o.env["XDG_CURRENT_DESKTOP"] = "Unity:KELP";
    o.env["KELPDEBUG"] = "trace+shell";
    run_result r = run_start({"/wait", "notes.txt"}, o);
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_EQ(w.wait_report().argv.at(1), "--other");
    EXPECT_NE(r.err.find("/home/.config/kelp-mimeapps.list [Default Applications]\""),
              std::string::npos)
        << r.err;
}

struct lookup_case
{
    const char *what;
    std::vector<std::pair<std::string, std::string>> files; /* below the sandbox's root */
    std::string target;                                     /* a file in work/ */
    std::string application;                                /* the one that runs */
    std::string source; /* why, as the trace tells it; below the sandbox's root */
};

/* The order of the lookup, as start finds it through the XDG variables of its environment:
 * every application runs the report helper with its own name as the first argument. */
TEST(ShellOpen, LookupOrderTable)
{
    const std::string defaults = "[Default Applications]\n";
    const std::string user_list = "home/.config/mimeapps.list [Default Applications]";
    const lookup_case cases[] = {
        {"user config beats system config",
         {{"home/.config/mimeapps.list", defaults + "text/plain=a.desktop\n"},
          {"etc/xdg/mimeapps.list", defaults + "text/plain=b.desktop\n"}},
         "notes.txt",
         "a",
         user_list},
        {"config beats data",
         {{"etc/xdg/mimeapps.list", defaults + "text/plain=b.desktop\n"},
          {"home/.local/share/applications/mimeapps.list", defaults + "text/plain=a.desktop\n"}},
         "notes.txt",
         "b",
         "etc/xdg/mimeapps.list [Default Applications]"},
        {"a data folder's list still counts",
         {{"usr/share/applications/mimeapps.list", defaults + "text/plain=b.desktop\n"}},
         "notes.txt",
         "b",
         "usr/share/applications/mimeapps.list [Default Applications]"},
        {"removed association hides the user's own entry",
         {{"home/.config/mimeapps.list", "[Removed Associations]\ntext/plain=mine.desktop;\n"}},
         "notes.txt",
         "plain",
         "usr/share/applications/plain.desktop MimeType"},
        {"the user's own entry without a removal",
         {},
         "notes.txt",
         "mine",
         "home/.local/share/applications/mine.desktop MimeType"},
        {"parent type's default serves a subclass",
         {{"home/.config/mimeapps.list", defaults + "text/plain=a.desktop\n"}},
         "main.c",
         "a",
         user_list},
        {"subclass's own entry beats the parent's default",
         {{"home/.config/mimeapps.list", defaults + "text/plain=a.desktop\n"},
          {"usr/share/applications/c.desktop",
           "[Desktop Entry]\nType=Application\nName=c\nExec=fixture-app c %f\n"
           "MimeType=text/x-csrc;\n"}},
         "main.c",
         "c",
         "usr/share/applications/c.desktop MimeType"},
        /* the file's type is application/x-canon, which application/x-alias stands for */
        {"an entry may list an alias",
         {{"usr/share/applications/c.desktop",
           "[Desktop Entry]\nType=Application\nName=c\nExec=fixture-app c %f\n"
           "MimeType=application/x-alias;\n"}},
         "doc.foo",
         "c",
         "usr/share/applications/c.desktop MimeType"},
        {"a default may name an alias",
         {{"home/.config/mimeapps.list", defaults + "application/x-alias=a.desktop\n"}},
         "doc.foo",
         "a",
         user_list},
        {"an added association may name an alias",
         {{"etc/xdg/mimeapps.list", "[Added Associations]\napplication/x-alias=b.desktop;\n"}},
         "doc.foo",
         "b",
         "etc/xdg/mimeapps.list [Added Associations]"},
        {"a removal may name an alias",
         {{"home/.config/mimeapps.list", "[Removed Associations]\napplication/x-alias=b.desktop\n"},
          {"etc/xdg/mimeapps.list",
           "[Added Associations]\napplication/x-canon=b.desktop;a.desktop\n"}},
         "doc.foo",
         "a",
         "etc/xdg/mimeapps.list [Added Associations]"},
    };
    for (const lookup_case &c : cases)
    {
        shell_world w;
        w.app("a.desktop", "", "", "fixture-app a %f");
        w.app("b.desktop", "", "", "fixture-app b %f");
        w.app("plain.desktop", "text/plain;", "", "fixture-app plain %f");
        w.root.file("home/.local/share/applications/mine.desktop",
                    "[Desktop Entry]\nType=Application\nName=mine\nExec=fixture-app mine %f\n"
                    "MimeType=text/plain;\n");
        for (const auto &[file, content] : c.files)
            w.root.file(file, content);
        std::string target = w.root.file("work/" + c.target, "some text\n");
        run_result r = run_start({"/wait", c.target}, w.opts("trace+shell"));
        EXPECT_EQ(r.status, 7) << c.what << "\n" << r.out << r.err;
        report rep = w.wait_report();
        EXPECT_EQ(rep.argv, (std::vector<std::string>{"fixture-app", c.application, target}))
            << c.what;
        EXPECT_EQ(chosen_source(r.err), w.root.path() + "/" + c.source) << c.what;
    }
}

TEST(ShellOpen, WorkingDirectoryFromPathOrFromStart)
{
    shell_world w;
    std::string there = w.root.mkdir("there"), other = w.root.mkdir("other");
    w.app("editor.desktop", "text/plain;", "Path=" + there + "\n");
    w.root.file("work/notes.txt", "hello\n");
    run_result r = run_start({"/wait", "notes.txt"}, w.opts());
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_EQ(w.wait_report().cwd, there);
    unlink(w.report_file.c_str());
    r = run_start({"/wait", "/d", dos(other), dos(w.work + "/notes.txt")}, w.opts());
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_EQ(w.wait_report().cwd, other);
}

struct verbatim_case
{
    const char *what;
    std::vector<std::string> args; /* {root} is the sandbox's root, {work} its work/ */
    std::string opened;            /* the file the application gets; "" when start fails */
    std::string text = "";         /* then the system text after message 103 */
};

/* \\?\unix names a Unix file exactly as written, a directory too; a relative name below such a
 * directory is matched as any other relative name. */
TEST(ShellOpen, VerbatimUnixNamesAreExact)
{
    const verbatim_case cases[] = {
        {"exact target", {"\\\\?\\unix{work}/notes.txt"}, "{work}/notes.txt"},
        {"target in other case",
         {"\\\\?\\unix{work}/NOTES.txt"},
         "",
         "The file \\\\?\\unix{work}/NOTES.txt was not found."},
        {"target in a missing folder",
         {"\\\\?\\unix{work}/nowhere/notes.txt"},
         "",
         "The path \\\\?\\unix{work}/nowhere/notes.txt was not found."},
        {"relative target below a verbatim directory",
         {"/d", "\\\\?\\unix{root}/other", "c.foo"},
         "{root}/other/c.foo"},
        {"relative target in other case below a verbatim directory",
         {"/d", "\\\\?\\unix{root}/other", "C.FOO"},
         "{root}/other/c.foo"},
        {"relative path with .. below a verbatim directory",
         {"/d", "\\\\?\\unix{root}/other", "..\\work\\notes.txt"},
         "{work}/notes.txt"},
        {"verbatim directory with a backslash in its name",
         {"/d", "\\\\?\\unix{root}/odd\\name", "c.foo"},
         "{root}/odd\\name/c.foo"},
        {"verbatim directory in other case",
         {"/d", "\\\\?\\unix{root}/OTHER", "c.foo"},
         "",
         "The path c.foo was not found."},
    };
    for (const verbatim_case &c : cases)
    {
        shell_world w;
        w.app("editor.desktop", "text/plain;application/x-canon;");
        w.root.file("work/notes.txt", "hello\n");
        w.root.file("other/c.foo", "data");
        w.root.file("odd\\name/c.foo", "data");
        auto fill = [&](const std::string &s) {
            return fill_in(s, {{"{root}", w.root.path()}, {"{work}", w.work}});
        };
        std::vector<std::string> args{"/wait"};
        for (const std::string &a : c.args)
            args.push_back(fill(a));
        run_result r = run_start(args, w.opts());
        if (c.opened.empty())
        {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.out, message_103 + fill(c.text) + "\n") << c.what;
            continue;
        }
        EXPECT_EQ(r.status, 7) << c.what << "\n" << r.out << r.err;
        EXPECT_EQ(w.wait_report().argv, (std::vector<std::string>{"fixture-app", fill(c.opened)}))
            << c.what;
    }
}

TEST(ShellOpen, MissingTryExecSkipsTheEntry)
{
    shell_world w;
    w.app("a-broken.desktop", "text/plain;", "TryExec=no-such-program\n",
          "fixture-app --broken %f");
    w.app("b-editor.desktop", "text/plain;");
    std::string notes = w.root.file("work/notes.txt", "hello\n");
    run_result r = run_start({"/wait", "notes.txt"}, w.opts());
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_EQ(w.wait_report().argv.at(1), notes);
}

/* "%%" in Exec's program is a '%' in the name that runs; the entry is launchable only while the
 * name as written is found too. */
TEST(ShellOpen, PercentInTheProgramNameRunsTheExpandedName)
{
    shell_world w;
    w.app("percent.desktop", "text/plain;", "", "fixture%%app %f");
    w.root.symlink(helper("report"), "bin/fixture%app");
    w.root.file("bin/fixture%%app", "#!/bin/sh\nexit 3\n", 0755);
    std::string notes = w.root.file("work/notes.txt", "hello\n");
    run_result r = run_start({"/wait", "notes.txt"}, w.opts());
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    report rep = w.wait_report();
    ASSERT_EQ(rep.argv.size(), 2u) << r.err;
    EXPECT_EQ(rep.argv[0], "fixture%app");
    EXPECT_EQ(rep.argv[1], notes);
    unlink((w.bin + "/fixture%%app").c_str());
    r = run_start({"/wait", "notes.txt"}, w.opts());
    EXPECT_NE(r.status, 7) << r.out << r.err;
}

/* %c is the Name in the message locale: the most specific translation there is, a later line
 * of one locale over an earlier one, the plain Name when none fits. */
TEST(ShellOpen, NameCodeIsTranslatedForTheMessageLocale)
{
    struct name_case
    {
        const char *locale;
        const char *name;
    };
    for (name_case c : {name_case{"de_DE.UTF-8", "Zweiter"}, name_case{"de_AT.UTF-8", "Wiener"},
                        name_case{"fr_FR.UTF-8", "Éditeur"}, name_case{"sr_RS@latin", "Urednik"},
                        name_case{"ja_JP.UTF-8", "Editor"}, name_case{"C.UTF-8", "Editor"}})
    {
        shell_world w;
        w.app("editor.desktop", "text/plain;",
              "Name[de]=Bearbeiter\nName[de_AT]=Wiener\nName[fr]=Éditeur\nName[de]=Zweiter\n"
              "Name[sr@latin]=Urednik\nName[sr]=Уредник\nName=Editor\n",
              "fixture-app %c %f");
        std::string notes = w.root.file("work/notes.txt", "hello\n");
        run_options o = w.opts();
        o.env["LC_ALL"] = c.locale;
        run_result r = run_start({"/wait", "notes.txt"}, o);
        EXPECT_EQ(r.status, 7) << c.locale << "\n" << r.out << r.err;
        report rep = w.wait_report();
        ASSERT_EQ(rep.argv.size(), 3u) << c.locale << "\n" << r.err;
        EXPECT_EQ(rep.argv[1], c.name) << c.locale;
    }
}

/* A terminal emulator that logs how it was called and runs the command it was given. */
const char fake_terminal[] = "#!/bin/sh\n"
                             "printf '%s\\n' \"$0\" \"$@\" > \"$KELP_TERMINAL_LOG\"\n"
                             "case \"$1\" in -e|-x|--) shift ;; esac\n"
                             "exec \"$@\"\n";

TEST(ShellOpen, TerminalApplicationsRunInATerminalWhenThereIsADisplay)
{
    struct terminal_case
    {
        const char *emulator;
        const char *option;   /* what precedes the command; "" for nothing */
        std::string terminal; /* $TERMINAL; {bin} is the sandbox's bin; "" for unset */
    };
    for (terminal_case c : {
             terminal_case{"xdg-terminal-exec", "", ""},
             terminal_case{"my-term", "-e", "my-term"},
             terminal_case{"x-terminal-emulator", "-e", ""},
             terminal_case{"xterm", "-e", ""},
             /* a well-known emulator named by $TERMINAL gets its own option */
             terminal_case{"gnome-terminal", "--", "gnome-terminal"},
             terminal_case{"xfce4-terminal", "-x", "{bin}/xfce4-terminal"},
         })
    {
        shell_world w;
        w.app("vi.desktop", "text/plain;", "Terminal=true\n");
        w.root.file(std::string("bin/") + c.emulator, fake_terminal, 0755);
        w.root.file("bin/xterm", fake_terminal, 0755); /* the last resort must not be chosen */
        std::string notes = w.root.file("work/notes.txt", "hello\n");
        run_options o = w.opts();
        o.env["DISPLAY"] = ":99";
        o.env["KELP_TERMINAL_LOG"] = w.root.path() + "/terminal.log";
        if (!c.terminal.empty())
        {
            if (c.terminal.compare(0, 5, "{bin}") == 0)
                c.terminal.replace(0, 5, w.bin);
            o.env["TERMINAL"] = c.terminal;
            o.unset.pop_back();
        }
        run_result r = run_start({"/wait", "notes.txt"}, o);
        EXPECT_EQ(r.status, 7) << c.emulator << "\n" << r.out << r.err;
        std::string expected = w.bin + "/" + c.emulator + "\n" +
                               (*c.option ? c.option + std::string("\n") : "") + "fixture-app\n" +
                               notes + "\n";
        EXPECT_EQ(read_file(w.root.path() + "/terminal.log"), expected) << c.emulator;
        EXPECT_EQ(w.wait_report().argv.at(1), notes) << c.emulator;
    }
}

TEST(ShellOpen, TerminalApplicationsUseStartsTerminalWithoutADisplay)
{
    shell_world w;
    w.app("vi.desktop", "text/plain;", "Terminal=true\n");
    w.root.file("bin/x-terminal-emulator", fake_terminal, 0755);
    std::string notes = w.root.file("work/notes.txt", "hello\n");
    run_options o = w.opts();
    o.env["KELP_TERMINAL_LOG"] = w.root.path() + "/terminal.log";
    run_result r = run_start({"/wait", "notes.txt"}, o);
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    report rep = w.wait_report();
    EXPECT_EQ(rep.argv.at(1), notes);
    EXPECT_NE(rep.sid, rep.pid) << "must share start's session and terminal";
    EXPECT_NE(access((w.root.path() + "/terminal.log").c_str(), F_OK), 0);
}

TEST(ShellOpen, WithoutWaitStartStillLeavesItsTerminalOnlyWhenTheProgramIsDone)
{
    /* Were start to exit at once, its shell would take the terminal back from the program. */
    shell_world w;
    w.app("vi.desktop", "text/plain;", "Terminal=true\n");
    w.root.file("work/notes.txt", "hello\n");
    run_options o = w.opts();
    o.env["KELP_SLEEP_MS"] = "1000";
    run_result r = run_start({"notes.txt"}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    report rep = w.wait_report();
    EXPECT_EQ(kill(rep.pid, 0), -1) << "the program must have ended before start";
}

TEST(ShellOpen, NoAssociationAfterThePathextRetry)
{
    shell_world w;
    w.app("editor.desktop", "text/plain;");
    /* a URL stays a URL with every suffix: the target, then ".COM", ".EXE", ".BAT" */
    run_result r = run_start({"kelp-none:x"}, w.opts("trace+shell"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(message_103) + "No application is associated with kelp-none:x.\n");
    auto recs = shell_records(r.err);
    ASSERT_EQ(recs.size(), 4u) << r.err;
    EXPECT_EQ(recs[3]["file"], "kelp-none:x.BAT");

    /* a document of a type without application: the launcher found it with the suffix, so
     * the retry's last candidate is "odd.kelpnone.kelpnone", which does not exist */
    w.root.file("work/odd.kelpnone", "data");
    run_options o = w.opts("trace+shell");
    o.env["PATHEXT"] = ".kelpnone";
    r = run_start({"odd"}, o);
    EXPECT_EQ(r.status, 1);
    recs = shell_records(r.err);
    ASSERT_EQ(recs.size(), 2u) << r.err;
    EXPECT_NE(r.err.find("type L\"application/x-unknown-kelp\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no application"), std::string::npos) << r.err;
}

struct failure_case
{
    const char *what;
    std::string target;
    std::string text;         /* the system text after message 103; {work} is the DOS form */
    std::string pathext = ""; /* "" keeps the sandbox's */
};

TEST(ShellOpen, FailuresTable)
{
    shell_world w;
    /* Programs whose execution the system refuses: the interpreter they name cannot run. */
    w.root.file("not-a-program", "data\n");
    const std::string refused = "#!" + w.root.path() + "/not-a-program\n";
    w.root.file("work/refused.sh", refused, 0755);
    w.root.file("work/refused.sh.x", refused, 0755);
    const failure_case cases[] = {
        {"missing file", "missing.txt", "The file missing.txt was not found."},
        {"missing folder", "nowhere\\missing.txt", "The path nowhere\\missing.txt was not found."},
        {"no application for a URL", "kelp-unknown-scheme:whatever",
         "No application is associated with kelp-unknown-scheme:whatever."},
        /* every candidate of the retry is refused too, so the last error is the refusal */
        {"execution refused", "refused.sh", "Access to {work}\\refused.sh was denied.", ".x"},
    };
    for (const failure_case &c : cases)
    {
        run_options o = w.opts();
        if (!c.pathext.empty())
            o.env["PATHEXT"] = c.pathext;
        std::string text = c.text;
        if (size_t at = text.find("{work}"); at != std::string::npos)
            text.replace(at, 6, dos(w.work));
        run_result r = run_start({c.target}, o);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, message_103 + text + "\n") << c.what;
    }
}

struct retry_message_case
{
    const char *what;
    std::vector<std::string> args;  /* {work} is work/ */
    std::string text;               /* after message 103; {dos} is work/ as a DOS path */
    std::vector<std::string> tried; /* the names shell execution was given, in order */
};

/*
 * When shell execution fails for the target and for every name of the retry over PATHEXT, the
 * message tells why the target itself could not be opened; that it was not found only when
 * the target was not found. The suffixed names of an existing file do not exist as a rule, so
 * their error would call every file without an application missing.
 */
TEST(ShellOpen, FailedRetryReportsWhyTheTargetWasNotOpened)
{
    const retry_message_case cases[] = {
        {"existing file whose type has no application",
         {"a.bz2"},
         "No application is associated with {dos}\\a.bz2.",
         {"{dos}\\a.bz2", "{dos}\\a.bz2.COM", "{dos}\\a.bz2.EXE", "{dos}\\a.bz2.BAT"}},
        {"the same file as a Unix name",
         {"/unix", "{work}/a.bz2"},
         "No application is associated with {dos}\\a.bz2.",
         {"{dos}\\a.bz2", "{dos}\\a.bz2.COM", "{dos}\\a.bz2.EXE", "{dos}\\a.bz2.BAT"}},
        {"missing file of that type",
         {"b.bz2"},
         "The file b.bz2 was not found.",
         {"b.bz2", "b.bz2.COM", "b.bz2.EXE", "b.bz2.BAT"}},
    };
    for (const retry_message_case &c : cases)
    {
        shell_world w;
        w.app("editor.desktop", "text/plain;");
        w.root.file("work/a.bz2", "BZh91AY&SY");
        auto fill = [&](const std::string &s) {
            return fill_in(s, {{"{work}", w.work}, {"{dos}", dos(w.work)}});
        };
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(fill(a));
        run_result r = run_start(args, w.opts("trace+shell"));
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out, message_103 + fill(c.text) + "\n") << c.what;
        std::vector<std::string> tried, expected;
        for (const trace_record &rec : shell_records(r.err))
            tried.push_back(rec["file"]);
        for (const std::string &name : c.tried)
            expected.push_back(fill(name));
        EXPECT_EQ(tried, expected) << c.what;
        EXPECT_NE(access(w.report_file.c_str(), F_OK), 0) << c.what;
    }
}

/* A target that exists without an application is still retried, and a suffixed name that
 * opens is opened. */
TEST(ShellOpen, RetryAfterATargetWithoutApplicationStillOpens)
{
    shell_world w;
    w.app("editor.desktop", "text/plain;");
    w.root.file("work/notes.kelpnone", "data");
    std::string notes = w.root.file("work/notes.kelpnone.txt", "hello\n");
    run_options o = w.opts("trace+shell");
    o.env["PATHEXT"] = ".COM;.txt";
    run_result r = run_start({"/wait", "notes.kelpnone"}, o);
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    std::vector<std::string> tried;
    for (const trace_record &rec : shell_records(r.err))
        tried.push_back(rec["file"]);
    const std::string name = dos(w.work) + "\\notes.kelpnone";
    EXPECT_EQ(tried, (std::vector<std::string>{name, name + ".COM", name + ".txt"}));
    EXPECT_EQ(w.wait_report().argv, (std::vector<std::string>{"fixture-app", notes}));
}

struct refusal_case
{
    const char *what;
    std::string target;
};

/* Where the system refuses us a file, start says so (error 5) rather than that the file is
 * missing or that it has no application. */
TEST(ShellOpen, RefusalsAreAccessDenied)
{
    const refusal_case cases[] = {
        /* a program whose execute bit is someone else's is no document */
        {"script we may not execute", "tool.sh"},
        {"file in a folder we may not search", "closed\\notes.txt"},
    };
    for (const refusal_case &c : cases)
    {
        shell_world w;
        w.app("editor.desktop", "text/plain;");
        /* every candidate of start's retry is refused in the same way */
        for (const char *name : {"work/tool.sh", "work/tool.sh.x"})
            w.root.file(name, "#!/bin/sh\nexec fixture-app \"$@\"\n", 0601);
        w.root.file("work/closed/notes.txt", "hello\n");
        chmod((w.work + "/closed").c_str(), 0600);
        run_result r;
        run_options o = w.opts();
        o.env["PATHEXT"] = ".x";
        bool ran = run_start_unprivileged({"/wait", c.target}, o, r);
        chmod((w.work + "/closed").c_str(), 0755);
        if (!ran)
            GTEST_SKIP() << "cannot drop the file access rights here: " << r.err;
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(" was denied."), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_NE(access(w.report_file.c_str(), F_OK), 0) << c.what;
    }
}

struct special_file_case
{
    const char *what;
    void (*make)(const std::string &path); /* puts something other than a readable file there */
};

/* A mimeapps.list or desktop entry that cannot be read as a file is passed over: the lookup
 * neither fails nor waits on it. */
TEST(ShellOpen, UnreadableOrSpecialConfigurationIsPassedOver)
{
    const special_file_case cases[] = {
        {"FIFO", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
        {"directory", [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
        {"unreadable file",
         [](const std::string &path)
         {
             int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0);
             ASSERT_GE(fd, 0);
             const char text[] = "[Default Applications]\ntext/plain=b.desktop\n";
             ASSERT_EQ(write(fd, text, sizeof(text) - 1), (ssize_t)sizeof(text) - 1);
             close(fd);
         }},
    };
    for (const special_file_case &c : cases)
    {
        shell_world w;
        w.app("a.desktop", "", "", "fixture-app a %f");
        w.app("b.desktop", "", "", "fixture-app b %f");
        w.root.file("etc/xdg/mimeapps.list",
                    "[Default Applications]\ntext/plain=special.desktop;a.desktop\n");
        c.make(w.root.mkdir("home/.config") + "/mimeapps.list");
        c.make(w.root.path() + "/usr/share/applications/special.desktop");
        std::string notes = w.root.file("work/notes.txt", "hello\n");
        run_result r;
        if (!run_start_unprivileged({"/wait", "notes.txt"}, w.opts(), r))
            GTEST_SKIP() << "cannot drop the file access rights here: " << r.err;
        EXPECT_EQ(r.status, 7) << c.what << "\n" << r.out << r.err;
        EXPECT_EQ(w.wait_report().argv, (std::vector<std::string>{"fixture-app", "a", notes}))
            << c.what;
    }
}

/* A "#!" script is not an image that process creation takes: the shell road runs it. */
TEST(ShellPrograms, ScriptsRunDirectlyWithTheirParameters)
{
    shell_world w;
    w.root.file("work/tool.sh", "#!/bin/sh\nexec fixture-app \"$@\"\n", 0755);
    run_result r = run_start({"/wait", "tool.sh", "one", "two words", "x\"y"}, w.opts());
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    report rep = w.wait_report();
    EXPECT_EQ(rep.argv, (std::vector<std::string>{"fixture-app", "one", "two words", "x\"y"}));
    EXPECT_EQ(rep.sid, rep.pid);
    EXPECT_EQ(rep.fds, (std::vector<int>{0, 1, 2}));
    unlink(w.report_file.c_str());

    /* /b only changes direct creation: shell execution still gives a console of its own.
     * /exec asks shell execution to keep the program on start's console. */
    const std::pair<const char *, bool> consoles[] = {{"/b", true}, {"/exec", false}};
    for (const auto &[option, own_session] : consoles)
    {
        unlink(w.report_file.c_str());
        r = run_start({"/wait", option, "tool.sh"}, w.opts());
        EXPECT_EQ(r.status, 7) << option << "\n" << r.out << r.err;
        report other = w.wait_report();
        EXPECT_EQ(other.sid == other.pid, own_session) << option;
    }
}

TEST(ShellPrograms, ScriptWithoutExecuteBitIsADocument)
{
    shell_world w;
    w.app("editor.desktop", "text/plain;");
    std::string script = w.root.file("work/tool.txt", "#!/bin/sh\necho no\n", 0644);
    run_result r = run_start({"/wait", "tool.txt"}, w.opts());
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    EXPECT_EQ(w.wait_report().argv.at(1), script);
}

} // namespace
