/*
 * The program search of `start`: the current directory, then PATH, each with the suffixes of
 * PATHEXT; a name with a directory part in that directory alone. The found path is what the
 * first launch record names; the search list is in the launcher's own trace record.
 */
#include "run.h"
#include "sandbox.h"
#include "trace_records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelp::test;

namespace
{

const char debug_all[] = "trace+process,trace+shell,trace+start";

/* The target that reached the platform: the first creation or shell execution record. */
std::string launched(const std::string &err)
{
    for (size_t line = 0; line < err.size();)
    {
        size_t end = err.find('\n', line);
        std::string l = err.substr(line, end == std::string::npos ? end : end - line);
        auto p = call_records(l, "trace:process:CreateProcessW", "app");
        if (!p.empty())
            return p[0]["app"];
        auto s = call_records(l, "trace:shell:ShellExecuteExW", "mask");
        if (!s.empty())
            return s[0]["file"];
        if (end == std::string::npos)
            break;
        line = end + 1;
    }
    return "<nothing launched>";
}

/* "p1:p2" -> "<root>/p1:<root>/p2"; an entry "!x" is x as it stands. */
std::string unix_path_list(const sandbox &box, const std::string &entries)
{
    std::string out;
    size_t pos = 0;
    while (true)
    {
        size_t colon = entries.find(':', pos);
        std::string e = entries.substr(pos, colon == std::string::npos ? colon : colon - pos);
        out += e[0] == '!' ? e.substr(1) : box.root.path() + "/" + e;
        if (colon == std::string::npos)
            return out;
        out += ":";
        pos = colon + 1;
    }
}

struct search_case
{
    std::vector<std::string> files; /* below the sandbox root; a trailing '/' makes a dir */
    std::string target;
    std::string found; /* below the sandbox root, or "=" + the name launched as given */
    std::string pathext = ".COM;.EXE;.BAT";
    std::string path = "p1:p2";
};

void check_search(const search_case &c)
{
    sandbox box;
    for (const auto &f : c.files)
        if (f.back() == '/')
            box.root.mkdir(f);
        else
            box.root.file(f, "content\n");
    run_options o = box.options(debug_all);
    o.env["PATHEXT"] = c.pathext;
    o.env["PATH"] = unix_path_list(box, c.path);
    run_result r = run_start({c.target}, o);
    std::string expected =
        c.found[0] == '=' ? c.found.substr(1) : dos(box.root.path() + "/" + c.found);
    EXPECT_EQ(launched(r.err), expected)
        << "target " << escaped(c.target) << " PATHEXT " << c.pathext << "\n"
        << r.err;
}

} // namespace

TEST(Search, FindsTheFirstCandidateInOrder)
{
    const search_case cases[] = {
        /* current directory first, then PATH in order */
        {{"work/tool.txt", "p1/tool.txt"}, "tool.txt", "work/tool.txt"},
        {{"p1/tool.txt", "p2/tool.txt"}, "tool.txt", "p1/tool.txt"},
        {{"p2/tool.txt"}, "tool.txt", "p2/tool.txt"},
        {{"p1/other.txt"}, "tool.txt", "=tool.txt"},
        /* a name with its own suffix still gets each suffix after it */
        {{"p1/a.txt.BAT"}, "a.txt", "p1/a.txt.BAT", ".COM;.BAT"},
        {{"p1/a.txt.BAT", "p2/a.txt"}, "a.txt", "p1/a.txt.BAT", ".COM;.BAT"},
        /* a name without a suffix alone only through an empty element */
        {{"p1/tool"}, "tool", "=tool", ".COM;.BAT"},
        {{"p1/tool"}, "tool", "p1/tool", ".COM;;.BAT"},
        {{"p1/tool"}, "tool", "p1/tool", ";.COM"},
        {{"p1/tool"}, "tool", "p1/tool", ".COM;"},
        {{"p1/tool", "p1/tool.BAT"}, "tool", "p1/tool.BAT", ".BAT;"},
        {{"p1/tool", "p1/tool.BAT"}, "tool", "p1/tool", ";.BAT"},
        {{"p1/tool.EXE", "p1/tool.COM"}, "tool", "p1/tool.COM", ".COM;.EXE"},
        {{"p1/tool.EXE", "p2/tool.COM"}, "tool", "p1/tool.EXE", ".COM;.EXE"},
        /* a directory counts */
        {{"p1/proj.txt/"}, "proj.txt", "p1/proj.txt"},
        {{"p1/box/"}, "box", "p1/box", ".COM;"},
        /* suffixes exactly as spelled; names matched without regard to case */
        {{"p1/tool.bat"}, "tool", "p1/tool.BAT", ".COM;.EXE;.BAT"},
        {{"p1/tool.Bat"}, "tool", "p1/tool.Bat", ".Bat"},
        {{"p1/tool.B AT"}, "tool", "p1/tool.B AT", ".B AT"},
        {{"p1/tool.BAT"}, "tool", "=tool", ".BAT "},
        {{"work/notes.txt"}, "NOTES.TXT", "work/NOTES.TXT"},
        /* a name with a directory part: that directory alone, in full form */
        {{"work/sub/tool.txt", "p1/sub/tool.txt"}, "sub\\tool.txt", "work/sub/tool.txt"},
        {{"work/sub/tool.txt"}, "sub/tool.txt", "work/sub/tool.txt"},
        {{"p1/tool.txt"}, "..\\p2\\tool.txt", "=..\\p2\\tool.txt"},
        {{"p1/tool.txt"}, "..\\p1\\tool.txt", "p1/tool.txt"},
        {{"p1/tool.BAT"}, "..\\p1\\tool", "p1/tool.BAT", ".COM;.BAT"},
        {{"work/tool.txt"}, "Z:tool.txt", "work/tool.txt"},
        /* ... which is split like a list: a semicolon there ends the first entry */
        {{"work/x;y/tool.txt", "work/y/tool.txt"}, "x;y\\tool.txt", "work/y/tool.txt"},
        /* a PATH entry with a semicolon arrives quoted and stays one entry */
        {{"p;q/tool.txt"}, "tool.txt", "p;q/tool.txt", ".COM", "p;q"},
        /* an unpaired quote makes the rest of the list one entry */
        {{"p1/tool.txt"}, "tool.txt", "=tool.txt", ".COM", "a\"b:p1"},
        {{"p1/tool.txt"}, "tool.txt", "p1/tool.txt", ".COM", "p1:a\"b"},
        /* an entry with nothing left of it names the root of the current drive */
        {{}, "tmp", "=\\tmp", ".COM;", "p1:!\""},
        /* control characters are just characters */
        {{"p1/a\x01"
          "b\tc.txt"},
         "a\x01"
         "b\tc.txt",
         "p1/a\x01"
         "b\tc.txt"},
        {{"p\x02/tool.txt"}, "tool.txt", "p\x02/tool.txt", ".COM", "p\x02"},
    };
    for (const auto &c : cases)
        check_search(c);
}

TEST(Search, TheSearchListInItsThreeForms)
{
    sandbox box;
    box.root.file("work/sub/tool.txt");
    run_options o = box.options(debug_all);
    o.env["PATH"] = box.root.path() + "/p1:" + box.root.path() + "/p2";

    run_result r = run_start({"tool.txt"}, o);
    auto recs = search_records(r.err);
    ASSERT_EQ(recs.size(), 1u) << r.err;
    EXPECT_EQ(recs[0].list,
              ".;" + dos(box.root.path() + "/p1") + ";" + dos(box.root.path() + "/p2"));
    EXPECT_EQ(recs[0].stem, "tool.txt");

    o.unset.push_back("PATH");
    o.env.erase("PATH");
    r = run_start({"tool.txt"}, o);
    recs = search_records(r.err);
    ASSERT_EQ(recs.size(), 1u) << r.err;
    EXPECT_EQ(recs[0].list, ".");

    r = run_start({"sub/tool.txt"}, o);
    recs = search_records(r.err);
    ASSERT_EQ(recs.size(), 1u) << r.err;
    EXPECT_EQ(recs[0].list, dos(box.work + "/sub/"));
    EXPECT_EQ(recs[0].stem, "tool.txt");
    EXPECT_EQ(launched(r.err), dos(box.work + "/sub/tool.txt"));
}

/* A bare name of any length is searched: one search record, and nothing found. */
TEST(Search, BareNamesOfAnyLength)
{
    sandbox box;
    for (size_t len : {259u, 260u, 10000u})
    {
        std::string name(len, 'n');
        run_result r = run_start({name}, box.options(debug_all));
        auto recs = search_records(r.err);
        ASSERT_EQ(recs.size(), 1u) << len;
        /* as far as the debug form shows it */
        EXPECT_EQ(name.rfind(recs[0].stem.substr(0, recs[0].stem.find("...")), 0), 0u) << len;
        EXPECT_EQ(r.status, 1) << len;
    }
}

namespace
{

/* What the report helper says of a run of `start /wait /b /low` and the target; the report's
 * argv is empty when no program ran. */
report run_at_low_priority(const sandbox &box, const std::string &target, run_options o)
{
    std::string path = box.root.path() + "/report.txt";
    unlink(path.c_str());
    o.env["KELP_REPORT"] = path;
    run_result r = run_start({"/wait", "/b", "/low", target}, o);
    report rep;
    EXPECT_EQ(r.status, 0) << escaped(target.substr(0, 40)) << "\n" << r.out << r.err;
    EXPECT_TRUE(read_report(path, rep)) << escaped(target.substr(0, 40));
    return rep;
}

/* A directory below the sandbox root whose Unix path has at least `length` characters, in
 * components of at most 100; its path. */
std::string deep_directory(const sandbox &box, const std::string &name, size_t length)
{
    std::string dir = box.root.path() + "/" + name;
    while (dir.size() < length)
        dir += "/" + std::string(std::min<size_t>(length - dir.size(), 100), 'd');
    return box.root.mkdir(dir.substr(box.root.path().size() + 1));
}

} // namespace

/* Whatever length a PATH has, every directory of it is searched in order: in a PATH of 200
 * directories of 60-character names (past 8,192 characters in its DOS form) the file PROBE of
 * the last one is found as probe, and with PATHs of 100,000 characters too. */
TEST(Search, APathOfAnyLengthIsSearchedToItsLastDirectory)
{
    sandbox box;
    std::vector<std::string> dirs;
    for (int i = 0; i < 200; i++)
    {
        std::string name = "d" + std::to_string(i);
        name += std::string(60 - name.size(), 'x');
        dirs.push_back(box.root.mkdir("many/" + name));
    }
    box.root.symlink(helper("report"),
                     "many/" + dirs.back().substr(dirs.back().rfind('/') + 1) + "/PROBE");
    std::string many;
    for (const auto &dir : dirs)
        many += (many.empty() ? "" : ":") + dir;
    /* Directories that do not exist, as PATHs of machines that were set up in layers have. */
    std::string missing;
    while (missing.size() < 100000)
        missing += "/no/such/" + std::string(50, 'm') + std::to_string(missing.size()) + ":";

    for (const std::string &path : {many, missing + many})
    {
        run_options o = box.options();
        o.env["PATH"] = path;
        ASSERT_GT(dos(path).size(), 8192u);
        report rep = run_at_low_priority(box, "probe", o);
        ASSERT_FALSE(rep.argv.empty()) << path.size();
        EXPECT_EQ(rep.argv[0].substr(0, dirs.back().size() + 1), dirs.back() + "/") << path.size();
        EXPECT_EQ(rep.nice, 19) << path.size();
    }
}

/* Entries and candidates past MAX_PATH are searched like any other, and the program found
 * there is created with the options asked for: /low gives nice 19. Each target lacks its
 * suffix, so that only the search can name the program; shell execution, which finds it by its
 * own retry with the suffixes, would run it at nice 0. */
TEST(Search, LongEntriesAndCandidatesKeepTheOptions)
{
    sandbox box;
    auto program = [&](const std::string &dir, const std::string &name)
    {
        box.root.symlink(helper("report"), dir.substr(box.root.path().size() + 1) + "/" + name);
        return dir + "/" + name;
    };
    std::string long_entry = deep_directory(box, "entry", 327);
    std::string long_stem(251, 'n');
    std::string named = box.root.mkdir("named");
    std::string long_relative = deep_directory(box, "work/sub", 300);
    std::string deep_cwd = deep_directory(box, "deep", 400);

    const struct
    {
        const char *what;
        std::string path, cwd, target, found;
    } cases[] = {
        {"an entry of 327 characters", box.bin + ":" + long_entry, box.work, "probe",
         program(long_entry, "probe.COM")},
        {"a stem of 251 characters", named, box.work, long_stem,
         program(named, long_stem + ".COM")},
        {"a name with a directory part", box.bin, box.work,
         long_relative.substr(box.work.size() + 1) + "\\tool", program(long_relative, "tool.COM")},
        {"a current directory of 400 characters", box.bin, deep_cwd, "here",
         program(deep_cwd, "here.COM")},
    };
    for (const auto &c : cases)
    {
        run_options o = box.options();
        o.env["PATH"] = c.path;
        o.cwd = c.cwd;
        report rep = run_at_low_priority(box, c.target, o);
        ASSERT_FALSE(rep.argv.empty()) << c.what;
        EXPECT_EQ(rep.argv[0], c.found) << c.what;
        EXPECT_EQ(rep.nice, 19) << c.what;
    }
}

/* Entries that name nothing a Unix path can reach are passed over; the search goes on. */
TEST(Search, EntriesPastWhatUnixCanNameArePassedOver)
{
    sandbox box;
    box.root.file("p1/tool.txt");
    std::string p1 = box.root.path() + "/p1";
    const std::string lists[] = {
        "/" + std::string(5000, 'e') + ":" + p1,
        [&]
        {
            std::string many;
            for (int i = 0; i < 1999; i++)
                many += "/:";
            return many + p1;
        }(),
    };
    for (const auto &list : lists)
    {
        run_options o = box.options(debug_all);
        o.env["PATH"] = list;
        run_result r = run_start({"tool.txt"}, o);
        EXPECT_EQ(launched(r.err), dos(p1 + "/tool.txt")) << list.size();
    }
}

TEST(Search, HostileNamesEndSoundly)
{
    sandbox box;
    const std::string names[] = {
        std::string(10000, 'n'),
        "sub\\" + std::string(5000, 'n'),
        "Z:\\" + std::string(10000, 'n'),
        std::string(300, '\\'),
        std::string(5000, ';') + "\\x",
        std::string(5000, '"') + "/x",
        "\x01\x02\x03\x1f",
        "a\"b;c\\\"",
        ":",
        "\\",
    };
    for (const auto &name : names)
    {
        run_result r = run_start({name}, box.options(debug_all));
        EXPECT_TRUE(ended_soundly(r)) << escaped(name.substr(0, 20)) << "\n"
                                      << r.err.substr(0, 2000);
        /* A name that begins with a double quote is the title: the target is then cmd.exe, the
         * user's shell, which reads the empty input and ends. */
        EXPECT_EQ(r.status, name[0] == '"' ? 0 : 1) << escaped(name.substr(0, 20)) << r.out;
    }
}

/* A directory a\b is not a/b: no DOS name says the first, and reading it as the second would
 * run a program that whoever can make a/b planted there. */
TEST(Search, ABackslashInANameNeverLeadsToAnotherDirectory)
{
    sandbox box;
    std::string odd = box.root.mkdir("a\\b");
    box.root.file("a/b/foo", "#!/bin/sh\necho decoy\nexit 42\n", 0755);
    box.root.file("a/b/foo.bat", "#!/bin/sh\necho decoy\nexit 42\n", 0755);

    struct
    {
        const char *what;
        std::string cwd, path;
    } cases[] = {
        {"current directory a\\b", odd, box.bin},
        {"PATH entry a\\b", box.work, odd},
        {"PATH entry a\\b, the only one", odd, odd},
    };
    for (const auto &c : cases)
    {
        run_options o = box.options();
        o.cwd = c.cwd;
        o.env["PATH"] = c.path;
        for (const char *target : {"foo", "foo.bat", ".\\foo", "Z:foo"})
        {
            run_result r = run_start({"/wait", target}, o);
            EXPECT_TRUE(ended_soundly(r)) << c.what << ", " << target;
            EXPECT_EQ(r.out.find("decoy"), std::string::npos) << c.what << ", " << target;
            EXPECT_NE(r.status, 42) << c.what << ", " << target << "\n" << r.err;
        }
    }
}

TEST(Search, AnOverlayIsSearchedAfreshOnEveryRun)
{
    /* An overlay's merged directory keeps its device, inode and times while its lower layer
     * changes: a listing saved from it would go on hiding a program added below. The run after
     * the wait finds d2/probe (nothing in d1 yet, and d1 settled); the last must find the
     * d1/PROBE added to the lower layer since. Mounted in a mount namespace of its own. */
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount an overlay";
    sandbox box;
    std::string root = box.root.path();
    for (const char *dir : {"lower/d1", "lower/d2", "upper/d1", "overlay-work", "merged"})
        box.root.mkdir(dir);
    box.root.symlink(helper("report"), "lower/d2/probe");
    box.root.file("lower/d1/other");
    std::string script =
        "/usr/bin/mount -t overlay overlay -o lowerdir=" + root + "/lower,upperdir=" + root +
        "/upper,workdir=" + root + "/overlay-work " + root +
        "/merged || exit 77\n"
        /* The first lookups through the overlay mark its upper directory, which moves its
         * change time: a run before the wait has that behind it. */
        "\"$1\" /wait /b probe || exit\n"
        "/usr/bin/sleep 2.1\n"
        "\"$1\" /wait /b probe && /usr/bin/mv \"$KELP_REPORT\" \"$KELP_REPORT.first\" || exit\n"
        "/usr/bin/ln -s \"$2\" " +
        root + "/lower/d1/PROBE\n\"$1\" /wait /b probe\n";
    run_options o = box.options();
    o.env["PATH"] = root + "/merged/d1:" + root + "/merged/d2";
    o.env["KELP_REPORT"] = root + "/report.txt";
    run_result r = run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                        script, "sh", start_exe(), helper("report")},
                       o);
    if (r.status == 77 || r.err.rfind("unshare: ", 0) == 0)
        GTEST_SKIP() << "no overlay here: " << r.err;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    report first, second;
    ASSERT_TRUE(read_report(root + "/report.txt.first", first));
    ASSERT_TRUE(read_report(root + "/report.txt", second));
    ASSERT_FALSE(first.argv.empty());
    ASSERT_FALSE(second.argv.empty());
    EXPECT_EQ(first.argv[0], root + "/merged/d2/probe");
    EXPECT_EQ(second.argv[0], root + "/merged/d1/PROBE");
}

TEST(Search, SavedListingsGiveWhatAScanGives)
{
    /* Settled directories get their listings saved by the first run: the PATH directories in
     * one shared file, the current directory in one of its own. Every later run searches
     * those, and must find what a scan finds, case-insensitive suffixes and bare names alike,
     * until a directory changes: then its saved listing no longer serves. */
    sandbox box;
    for (const char *f : {"p1/other.txt", "p1/Mixed.Bat", "p2/plain", "p2/TOOL.exe", "p3/plain.com",
                          "work/Here.Com"})
        box.root.file(f, "content\n");
    run_options o = box.options(debug_all);
    o.env["PATHEXT"] = ".COM;.EXE;.BAT;";
    o.env["PATH"] = unix_path_list(box, "p1:p2:p3");
    usleep(2100 * 1000); /* the 2 s that a directory must be left alone to be saved */
    const struct
    {
        const char *target, *found; /* below the sandbox root, or "=" + the name as given */
    } cases[] = {
        {"plain", "p2/plain"},     {"tool", "p2/tool.EXE"},       {"MIXED", "p1/MIXED.BAT"},
        {"here", "work/here.COM"}, {"other.txt", "p1/other.txt"}, {"nothing", "=nothing"},
    };
    for (int round = 0; round < 2; round++)
        for (const auto &c : cases)
        {
            run_result r = run_start({c.target}, o);
            std::string expected =
                c.found[0] == '=' ? c.found + 1 : dos(box.root.path() + "/" + c.found);
            EXPECT_EQ(launched(r.err), expected) << c.target << ", round " << round;
        }
    std::string saved = box.root.path() + "/home/.cache/kelp/listings";
    struct stat st;
    EXPECT_EQ(stat((saved + "/path").c_str(), &st), 0) << "no shared file in " << saved;

    /* p1 changes after its listing was saved: a name added there comes first. */
    box.root.file("p1/PLAIN.com", "content\n");
    EXPECT_EQ(launched(run_start({"plain"}, o).err), dos(box.root.path() + "/p1/plain.COM"));
}
