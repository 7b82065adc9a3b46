/*
 * What `start` prints and how it exits: the usage text, the failure message of a launch
 * (with the retry over the suffixes of PATHEXT before it), and the exit code passed on from
 * a program waited for.
 */
#include "background.h"
#include "run.h"
#include "sandbox.h"
#include "trace_records.h"

#include <gtest/gtest.h>

#include <regex>

#include <signal.h>

using namespace kelp::test;

namespace
{

const char usage_text[] =
    "Start a program, or open a document in the program normally used for files\n"
    "with that suffix.\n"
    "Usage:\n"
    "start [options] program_filename [...]\n"
    "start [options] document_filename\n"
    "\n"
    "Options:\n"
    "\"title\"        Specifies the title of the child windows.\n"
    "/d directory   Start the program in the specified directory.\n"
    "/b             Don't create a new console for the program.\n"
    "/i             Start the program with fresh environment variables.\n"
    "/min           Start the program minimized.\n"
    "/max           Start the program maximized.\n"
    "/low           Start the program in the idle priority class.\n"
    "/normal        Start the program in the normal priority class.\n"
    "/high          Start the program in the high priority class.\n"
    "/realtime      Start the program in the realtime priority class.\n"
    "/abovenormal   Start the program in the abovenormal priority class.\n"
    "/belownormal   Start the program in the belownormal priority class.\n"
    "/node n        Start the program on the specified NUMA node.\n"
    "/affinity mask Start the program with the specified affinity mask.\n"
    "/machine arch  Force using a specific architecture (x86,arm,amd64,arm64).\n"
    "/wait          Wait for the program to finish, then exit with its exit code.\n"
    "/unix          Use a Unix filename and start the file like Windows Explorer.\n"
    "/exec          Exec the specified file (for internal Kelp usage).\n"
    "/ProgIDOpen    Open a document using the specified progID.\n"
    "/?             Display this help and exit.\n";

const char failure_head[] =
    "Application could not be started, or no application associated with the specified "
    "file.\nShellExecuteEx failed: ";

/* The system's text in a failure message: what follows the head, without the line end. */
std::string system_text(const run_result &r)
{
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.rfind(failure_head, 0), 0u) << escaped(r.out);
    EXPECT_GT(r.out.size(), sizeof(failure_head)) << escaped(r.out);
    EXPECT_EQ(r.out.back(), '\n') << escaped(r.out);
    if (r.out.size() <= sizeof(failure_head))
        return "";
    std::string text = r.out.substr(sizeof(failure_head) - 1);
    text.pop_back();
    EXPECT_EQ(text.find('\n'), std::string::npos) << escaped(text);
    return text;
}

std::vector<std::string> shell_files(const std::string &err)
{
    std::vector<std::string> files;
    for (const auto &r : shell_records(err))
        files.push_back(r["file"]);
    return files;
}

} // namespace

TEST(Messages, UsageIsPrintedByteForByte)
{
    sandbox box;
    const std::vector<std::string> cases[] = {{"/?"}, {"/b", "/?"}, {"\"title\"", "/?", "x"}};
    for (const auto &args : cases)
    {
        run_result r = run_start(args, box.options());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage_text);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Messages, FailedLaunchPrintsTheMessageAndTheSystemText)
{
    sandbox box;
    run_options o = box.options("trace+shell");
    o.env["PATHEXT"] = ".COM;.EXE";
    run_result r = run_start({"missing-file.txt"}, o);
    std::string text = system_text(r);
    /* The name in the message is the one before the retry. */
    EXPECT_NE(text.find("missing-file.txt"), std::string::npos) << text;
    EXPECT_EQ(r.out.find("missing-file.txt.COM"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("missing-file.txt.EXE"), std::string::npos) << r.out;
    EXPECT_EQ(shell_files(r.err),
              (std::vector<std::string>{"missing-file.txt", "missing-file.txt.COM",
                                        "missing-file.txt.EXE"}));
}

/* To a pipe the text is UTF-8 (the OEM code page of a UTF-8 locale): no byte-order mark, no
 * NUL, the file name's characters as they are. */
TEST(Messages, MessagesToAPipeAreUtf8)
{
    sandbox box;
    run_options o = box.options();
    o.env["PATHEXT"] = ".COM";
    run_result r = run_start({"caf\xc3\xa9 \xe6\x97\xa5.txt"}, o);
    std::string text = system_text(r);
    EXPECT_NE(text.find("caf\xc3\xa9 \xe6\x97\xa5.txt"), std::string::npos) << escaped(text);
    EXPECT_EQ(r.out.find('\0'), std::string::npos);
}

/*
 * The retry over PATHEXT: the program search does not look in the /d directory, so the name
 * reaches shell execution bare and only a suffix makes it findable there.
 */
TEST(Messages, ShellExecutionIsRetriedWithEachSuffix)
{
    struct retry_case
    {
        std::string pathext;
        std::vector<std::string> files; /* after "foo" itself */
    };
    const retry_case cases[] = {
        {".COM;.EXE;.BAT", {"foo.COM", "foo.EXE", "foo.BAT"}},
        {".BAT", {"foo.BAT"}},
        {";;.BAT;", {"foo.BAT"}},
        {".com;.BAT;.EXE", {"foo.com", "foo.BAT"}},
    };
    for (const auto &c : cases)
    {
        sandbox box;
        std::string dir = box.root.mkdir("docs");
        box.root.file("docs/foo.BAT", "#!/bin/sh\nexit 7\n", 0755);
        run_options o = box.options("trace+shell");
        o.env["PATHEXT"] = c.pathext;
        run_result r = run_start({"/wait", "/d", dos(dir), "foo"}, o);
        std::vector<std::string> expected{"foo"};
        expected.insert(expected.end(), c.files.begin(), c.files.end());
        EXPECT_EQ(shell_files(r.err), expected) << c.pathext << "\n" << r.err;
        EXPECT_EQ(r.status, 7) << c.pathext << "\n" << r.out;
    }
}

TEST(Messages, EverySuffixFailingReportsTheOriginalName)
{
    sandbox box;
    run_options o = box.options("trace+shell");
    o.env["PATHEXT"] = ".A;.B";
    run_result r = run_start({"/d", dos(box.root.path()), "nothing"}, o);
    EXPECT_NE(system_text(r).find("nothing"), std::string::npos);
    EXPECT_EQ(shell_files(r.err), (std::vector<std::string>{"nothing", "nothing.A", "nothing.B"}));
    EXPECT_EQ(r.out.find("nothing.B"), std::string::npos) << r.out;

    /* Only empty suffixes: no retry, and the error is still that of the one attempt. */
    o.env["PATHEXT"] = ";;";
    run_result empty = run_start({"/d", dos(box.root.path()), "nothing"}, o);
    EXPECT_EQ(shell_files(empty.err), std::vector<std::string>{"nothing"});
    EXPECT_EQ(system_text(empty), system_text(r));
}

/*
 * Which attempt's error the message carries. A target that exists gives its own: here the
 * document has no application (1155), and its one suffixed name does not exist (2), so the
 * retry does not change the message. A target that does not exist, or whose folder does not,
 * gives the last attempt's: here the suffixed name exists without an application (a suffix
 * that climbs out of the missing folder makes one).
 */
TEST(Messages, TheTargetsOwnErrorIsReportedUnlessItIsMissing)
{
    sandbox box;
    box.root.file("doc.unknown-type", "plain words\n");
    run_options o = box.options("trace+shell");
    o.env["PATHEXT"] = ";;";
    std::string first_only =
        system_text(run_start({"/d", dos(box.root.path()), "doc.unknown-type"}, o));
    EXPECT_EQ(first_only, "No application is associated with doc.unknown-type.");
    o.env["PATHEXT"] = ".A";
    run_result r = run_start({"/d", dos(box.root.path()), "doc.unknown-type"}, o);
    EXPECT_EQ(shell_files(r.err),
              (std::vector<std::string>{"doc.unknown-type", "doc.unknown-type.A"}));
    EXPECT_EQ(system_text(r), first_only);

    o.env["PATHEXT"] = ".unknown-type";
    run_result missing = run_start({"/d", dos(box.root.path()), "doc"}, o);
    EXPECT_EQ(shell_files(missing.err), (std::vector<std::string>{"doc", "doc.unknown-type"}));
    EXPECT_EQ(system_text(missing), "No application is associated with doc.");

    o.env["PATHEXT"] = "\\..\\..\\doc.unknown-type";
    run_result no_folder = run_start({"/d", dos(box.root.path()), "nowhere\\doc"}, o);
    EXPECT_EQ(shell_files(no_folder.err),
              (std::vector<std::string>{"nowhere\\doc", "nowhere\\doc\\..\\..\\doc.unknown-type"}));
    EXPECT_EQ(system_text(no_folder), "No application is associated with nowhere\\doc.");
}

/* A PATHEXT set empty is no PATHEXT at all: the failure is that of the lookup (203). */
TEST(Messages, MissingPathextEndsAfterTheFirstAttempt)
{
    sandbox box;
    run_options o = box.options("trace+shell");
    o.env["PATHEXT"] = "";
    run_result missing = run_start({"/d", dos(box.root.path()), "nothing"}, o);
    std::string missing_text = system_text(missing);
    EXPECT_EQ(shell_files(missing.err), std::vector<std::string>{"nothing"});

    EXPECT_EQ(missing_text, "The environment variable was not found.");

    o.env["PATHEXT"] = ".A";
    run_result failed = run_start({"/d", dos(box.root.path()), "nothing"}, o);
    EXPECT_NE(missing_text, system_text(failed));
}

/* A file takes the same bytes as a pipe: the OEM code page, no byte-order mark, no NUL. */
TEST(Messages, UsageToAFileIsByteForByte)
{
    sandbox box;
    run_options o = box.options();
    o.out_file = box.root.path() + "/usage.txt";
    run_result r = run_start({"/?"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(o.out_file), usage_text);
}

/*
 * The exits' own fallbacks, in builds of start that lack what the real one always has: a
 * catalogue without the failure messages, a system without error texts. Each ends with its
 * err record and exit code 1; nothing is printed in place of what is missing.
 */
struct fallback_case
{
    const char *program;
    std::vector<std::string> args; /* {dir}: the sandbox root as a DOS path */
    std::string out;
    std::string record; /* after the thread id */
};

TEST(Messages, ExitsWithoutTheirTexts)
{
    const fallback_case cases[] = {
        {KELP_START_USAGE_ONLY_EXE,
         {"/d", "{dir}", "nothing"},
         ": The environment variable was not found.\n",
         "err:start:fatal_string_error LoadString failed, error 1814"},
        {KELP_START_USAGE_ONLY_EXE,
         {"/unix", "/no/such/file"},
         "",
         "err:start:fatal_string LoadString failed, error 1814"},
        {KELP_START_NO_SYSTEM_TEXTS_EXE,
         {"/d", "{dir}", "nothing"},
         failure_head,
         "err:start:fatal_error FormatMessage failed"},
        {KELP_START_USAGE_ONLY_EXE, {"/?"}, "usage\n", ""},
    };
    for (const auto &c : cases)
    {
        sandbox box;
        run_options o = box.options();
        o.env["PATHEXT"] = "";
        std::vector<std::string> argv{c.program};
        for (const auto &a : c.args)
            argv.push_back(a == "{dir}" ? dos(box.root.path()) : a);
        run_result r = run(argv, o);
        std::string what = c.program + std::string(" ") + c.args[0];
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(escaped(r.out), escaped(c.out)) << what;
        if (c.record.empty())
            EXPECT_EQ(r.err, "") << what;
        else
            EXPECT_TRUE(std::regex_match(r.err, std::regex("[0-9a-f]{4,}:" + c.record + "\n")))
                << what << "\n"
                << r.err;
    }
}

TEST(Messages, FailedCreationPrintsTheMessage)
{
    sandbox box;
    run_result r =
        run_start({"/d", dos(box.root.path() + "/no-such-dir"), sandbox::report()}, box.options());
    system_text(r);
}

TEST(Messages, WaitPassesOnTheExitCode)
{
    const std::pair<std::map<std::string, std::string>, int> cases[] = {
        {{{"KELP_EXIT", "0"}}, 0},
        {{{"KELP_EXIT", "3"}}, 3},
        {{{"KELP_EXIT", "255"}}, 255},
        {{{"KELP_SIGNAL", "15"}}, 128 + 15},
    };
    for (const auto &[env, code] : cases)
    {
        sandbox box;
        run_options o = box.options();
        for (const auto &[k, v] : env)
            o.env[k] = v;
        EXPECT_EQ(run_start({"/wait", "/b", sandbox::report()}, o).status, code);
        EXPECT_EQ(run_start({"/b", sandbox::report()}, o).status, 0);
        EXPECT_EQ(run_start({"/exec", sandbox::report()}, o).status, code);
    }
}

/* Without a wait, start is done once the program is started: it exits 0 while the program
 * still runs, with or without a console of its own. */
TEST(Messages, WithoutWaitStartExitsWhileTheProgramRuns)
{
    for (const auto &options : {std::vector<std::string>{"/b"}, {}, {"/min"}})
    {
        sandbox box;
        std::string path = box.root.path() + "/report.txt";
        run_options o = box.options();
        o.env["KELP_REPORT"] = path;
        o.env["KELP_SLEEP_MS"] = "30000";
        std::vector<std::string> args = options;
        args.push_back(sandbox::report());
        pid_t start =
            launch_start(args, o, box.root.path() + "/out.txt", box.root.path() + "/err.txt");
        report rep;
        EXPECT_TRUE(wait_report(path, rep));
        EXPECT_EQ(wait_exit(start), 0) << read_file(box.root.path() + "/out.txt");
        ASSERT_GT(rep.pid, 0);
        EXPECT_FALSE(has_ended(rep.pid));
        kill(rep.pid, SIGKILL);
    }
}

/* A script goes through shell execution, which hands back its process to wait for. */
TEST(Messages, WaitForAScriptThroughShellExecution)
{
    sandbox box;
    box.root.file("work/job.sh", "#!/bin/sh\nexit 5\n", 0755);
    EXPECT_EQ(run_start({"/wait", "job.sh"}, box.options()).status, 5);
    EXPECT_EQ(run_start({"job.sh"}, box.options()).status, 0);
}
