/*
 * The command line of `start`, seen where it reaches the platform: the process creation
 * record for an executable target, the shell execution record for a document, or the exit
 * with the usage text for a refused command line.
 */
#include "run.h"
#include "sandbox.h"
#include "trace_records.h"

#include <gtest/gtest.h>

using namespace kelp::test;

namespace
{

// Each channel feeds one kind of check: trace+process the process creation records, trace+shell
// the shell execution records, trace+start what parse_command_line reports.
const char debug_all[] = "trace+process,trace+shell,trace+start";

/* What a CreateProcessW record must show, beside the defaults. */
struct creation_case
{
    std::vector<std::string> options; /* before the target */
    // A case is an aggregate that lists values only up to the last one that differs, so the order
    // of these members is part of every table row. "(null)" means no title at all and is distinct
    // from "", an empty one.
    std::string flags = "0x10", show = "1", title = "(null)", inherit = "0", cb = "104",
                machine = "0x0000";
    int status = 0; /* a machine this host cannot run fails */
};

// Starts the report helper behind the case's options and compares the single creation record field
// by field. Each call has its own sandbox.
void check_creation(const creation_case &c)
{
    sandbox box;
    std::vector<std::string> args = c.options;
    args.push_back(sandbox::report());
    run_result r = run_start(args, box.options(debug_all));
    std::string what = "options:";
    for (const auto &o : c.options)
        what += " [" + o + "]";
    auto recs = process_records(r.err);
    // Guards recs[0]. In this helper a failed ASSERT only returns to the caller, so the remaining
    // cases of the table still run.
    ASSERT_EQ(recs.size(), 1u) << what << "\n" << r.err;
    const trace_record &p = recs[0];
    EXPECT_EQ(p["app"], dos(helper("report"))) << what;
    // The program's path is quoted and followed by a space even when there are no parameters.
    EXPECT_EQ(p["cmdline"], "\"" + dos(helper("report")) + "\" ") << what;
    EXPECT_EQ(p["flags"], c.flags) << what;
    EXPECT_EQ(p["show"], c.show) << what;
    EXPECT_EQ(p["usewindow"], "1") << what;
    EXPECT_EQ(p["title"], c.title) << what;
    EXPECT_EQ(p["inherit"], c.inherit) << what;
    EXPECT_EQ(p["cb"], c.cb) << what;
    EXPECT_EQ(p["machine"], c.machine) << what;
    EXPECT_EQ(p["dir"], "(null)") << what;
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out;
}

} // namespace

TEST(CommandLine, OptionsReachProcessCreation)
{
    // Flags add up from 0x10: /low gives 0x10 + 0x40 = 0x50, and /low with /high keeps both bits,
    // 0xd0, whereas of /max and /min the last one wins. /b takes 0x10 away. /exec leaves 0x4
    // alone, dropping even the 0x40 of /low, and turns inherit on. /machine adds 0x80000 and
    // raises cb from 104 to 112. /node and /affinity swallow the next argument, so the /min or
    // /max after them leaves show at 1. Quotes inside a title are removed, and a lone quote is an
    // empty title.
    const creation_case cases[] = {
        {{}},
        {{"/min"}, "0x10", "2"},
        {{"/MIN"}, "0x10", "2"},
        {{"/max"}, "0x10", "3"},
        {{"/Max", "/min"}, "0x10", "2"},
        {{"/b"}, "0x0"},
        {{"/B"}, "0x0"},
        {{"/low"}, "0x50"},
        {{"/normal"}, "0x30"},
        {{"/high"}, "0x90"},
        {{"/realtime"}, "0x110"},
        {{"/ABOVENORMAL"}, "0x8010"},
        {{"/belownormal"}, "0x4010"},
        {{"/low", "/high"}, "0xd0"},
        {{"/separate"}, "0x810"},
        {{"/shared"}, "0x1010"},
        {{"/b", "/high"}, "0x80"},
        {{"/i"}},
        {{"/I"}},
        {{"/install"}},
        {{"/node", "1"}},
        {{"/NODE", "/min"}},
        {{"/affinity", "0xff"}},
        {{"/affinity", "/max"}},
        {{"/machine", "x86"}, "0x80010", "1", "(null)", "0", "112", "0x014c", 1},
        {{"/machine", "amd64"}, "0x80010", "1", "(null)", "0", "112", "0x8664"},
        {{"/machine", "arm"}, "0x80010", "1", "(null)", "0", "112", "0x01c4", 1},
        {{"/Machine", "ARM64"}, "0x80010", "1", "(null)", "0", "112", "0xaa64", 1},
        /* A program to be waited for is created suspended (0x4) and resumed in its job. */
        {{"/exec"}, "0x4", "1", "(null)", "1"},
        {{"/low", "/b", "/exec"}, "0x4", "1", "(null)", "1"},
        {{"/machine", "amd64", "/exec"}, "0x80004", "1", "(null)", "1", "112", "0x8664"},
        {{"/wait"}, "0x14"},
        {{"/W"}, "0x14"},
        {{"\"My title\""}, "0x10", "1", "My title"},
        {{"\"a\"b\"c\""}, "0x10", "1", "abc"},
        {{"\""}, "0x10", "1", ""},
        {{"\"caf\xc3\xa9 \xe6\x97\xa5\""}, "0x10", "1", "caf\xc3\xa9 \xe6\x97\xa5"},
        {{"/min", "\"T\"", "/high"}, "0x90", "2", "T"},
    };
    for (const auto &c : cases)
        check_creation(c);
}

TEST(CommandLine, DirectoryJoinedOrSeparate)
{
    sandbox box;
    std::string dir = dos(box.root.path());
    // Whatever follows the two characters of /d in the same argument is the directory, so "/dir"
    // is not an unknown option but asks for the directory "ir".
    const std::vector<std::string> cases[] = {
        {"/d", dir}, {"/D", dir}, {"/d" + dir}, {"/D" + dir}, {"/dir"},
    };
    for (const auto &c : cases)
    {
        std::vector<std::string> args = c;
        args.push_back(sandbox::report());
        // The exit status is left unchecked, since a case such as "ir" names a directory that the
        // test never creates; only the request counts.
        run_result r = run_start(args, box.options(debug_all));
        auto recs = process_records(r.err);
        ASSERT_EQ(recs.size(), 1u) << c[0] << "\n" << r.err;
        // Two arguments: the second is the directory. One: the rest after "/d", for example "ir"
        // from "/dir".
        std::string expected = c.size() == 2 ? c[1] : c[0].substr(2);
        EXPECT_EQ(recs[0]["dir"], expected) << c[0];
    }
}

TEST(CommandLine, IgnoredOptionsLeaveATraceRecord)
{
    sandbox box;
    // The record has the option's fixed spelling, not the typed one: "/Idle" is accepted as /i.
    // The values after /node and /affinity are consumed with the option and not taken as the
    // target.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"/i"}, "/i is ignored"},
        {{"/Idle"}, "/i is ignored"},
        {{"/node", "0"}, "/node is ignored"},
        {{"/affinity", "3"}, "/affinity is ignored"},
    };
    for (const auto &[options, text] : cases)
    {
        std::vector<std::string> args = options;
        args.push_back(sandbox::report());
        run_result r = run_start(args, box.options(debug_all));
        auto recs = find_records(r.err, "trace:start:parse_command_line");
        ASSERT_EQ(recs.size(), 1u) << options[0] << "\n" << r.err;
        EXPECT_EQ(recs[0].text, text);
        // An ignored option must not stop the launch: the helper is still created, once.
        EXPECT_EQ(process_records(r.err).size(), 1u) << options[0];
    }
}

/* The target and its parameters, as the first shell execution record has them. */
struct shell_case
{
    std::vector<std::string> args;
    // The mask starts at 0x500. /wait adds 0x40 (0x540), /progIDOpen adds 0x1 (0x501), and /exec
    // drops 0x100 while adding 0x8000 and 0x40 (0x8440).
    std::string file, parameters, mask = "0x500", show = "1", cls = "(null)";
};

TEST(CommandLine, TargetAndParametersReachShellExecution)
{
    sandbox box;
    // The file has to exist in the working directory, because the cases expect the bare name to
    // arrive as its full DOS path.
    box.root.file("work/notes.txt", "notes\n");
    std::string notes = dos(box.work + "/notes.txt");
    // Options end at the target: "/min" after notes.txt is a parameter and show stays 1.
    // Parameters are joined by spaces, with quotes put around one that is empty or has a space.
    // Only the first quoted argument is a title; the second is the target and keeps its quotes.
    // /progIDOpen takes any next argument as the class, even "/min".
    const shell_case cases[] = {
        {{}, "cmd.exe", ""},
        {{"notes.txt"}, notes, ""},
        {{"notes.txt", "a b", "/min", ""}, notes, "\"a b\" /min \"\""},
        {{"/wait", "notes.txt"}, notes, "", "0x540"},
        {{"/Wait", "notes.txt"}, notes, "", "0x540"},
        {{"/w", "/min", "notes.txt"}, notes, "", "0x540", "2"},
        {{"/max", "/exec", "notes.txt", "x"}, notes, "x", "0x8440", "3"},
        {{"/exec"}, "cmd.exe", "", "0x8440"},
        {{"\"T\"", "\"x y\"", "z"}, "\"x y\"", "z"},
        {{"", "x"}, "", "x"},
        {{"/progIDOpen", "viewer.desktop", "notes.txt"}, notes, "", "0x501", "1", "viewer.desktop"},
        {{"/progidopen", "/min", "notes.txt", "p"}, notes, "p", "0x501", "1", "/min"},
    };
    for (const auto &c : cases)
    {
        run_options o = box.options(debug_all);
        // Pinned so that the retry with extensions does not depend on the environment of the test
        // run.
        o.env["PATHEXT"] = ".COM;.EXE";
        run_result r = run_start(c.args, o);
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        auto recs = shell_records(r.err);
        // Not an exact count: a target that is not found may be tried again with an extension, and
        // the first record is the one that shows the command line as parsed.
        ASSERT_FALSE(recs.empty()) << what << "\n" << r.err;
        EXPECT_EQ(recs[0]["file"], c.file) << what;
        EXPECT_EQ(recs[0]["parameters"], c.parameters) << what;
        EXPECT_EQ(recs[0]["mask"], c.mask) << what;
        EXPECT_EQ(recs[0]["show"], c.show) << what;
        EXPECT_EQ(recs[0]["class"], c.cls) << what;
        EXPECT_EQ(recs[0]["verb"], "open") << what;
        EXPECT_EQ(recs[0]["directory"], "(null)") << what;
        EXPECT_TRUE(process_records(r.err).empty()) << what;
    }
}

/* Refused command lines: the usage text, exit code 1, and the err record if any. */
struct refusal_case
{
    std::vector<std::string> args;
    // Compared from the function name to the end of the line, with the text escaped as the trace
    // prints it: a tab as \t, é as \00e9.
    std::string record; /* "" = no err record of the launcher */
};

TEST(CommandLine, RefusedCommandLinesEndInUsage)
{
    sandbox box;
    // Unlike /d and /i, /min and /wait do not match as prefixes, so "/mini" and "/waitx" are
    // unknown, and so is a Unix path given without /unix. A missing argument is reported under the
    // option's own spelling, "/machine" for "/MACHINE". An unknown machine, a missing target after
    // /progIDOpen and /? anywhere before the target give the usage text without a record.
    const refusal_case cases[] = {
        {{"/foo"}, "parse_command_line Unknown option 'L\"/foo\"'"},
        {{"/"}, "parse_command_line Unknown option 'L\"/\"'"},
        {{"/mini", "x"}, "parse_command_line Unknown option 'L\"/mini\"'"},
        {{"/waitx"}, "parse_command_line Unknown option 'L\"/waitx\"'"},
        {{"/min", "/x\ty"}, "parse_command_line Unknown option 'L\"/x\\ty\"'"},
        {{"/caf\xc3\xa9"}, "parse_command_line Unknown option 'L\"/caf\\00e9\"'"},
        {{"/usr/bin/ls"}, "parse_command_line Unknown option 'L\"/usr/bin/ls\"'"},
        {{"/node"}, "is_option_with_arg missing argument for L\"/node\""},
        {{"/affinity"}, "is_option_with_arg missing argument for L\"/affinity\""},
        {{"/MACHINE"}, "is_option_with_arg missing argument for L\"/machine\""},
        {{"/unix"}, "is_option_with_arg missing argument for L\"/unix\""},
        {{"/progIDOpen"}, "is_option_with_arg missing argument for L\"/progIDOpen\""},
        {{"/d"}, "parse_command_line you must specify a directory path for the /d option"},
        {{"/min", "/D"}, "parse_command_line you must specify a directory path for the /d option"},
        {{"/machine", "mips", "x"}, ""},
        {{"/machine", "", "x"}, ""},
        {{"/progIDOpen", "viewer.desktop"}, ""},
        {{"/?"}, ""},
        {{"/min", "/?", "x"}, ""},
    };
    for (const auto &c : cases)
    {
        // Run without debug_all: trace records of the start channel would also contain ":start:"
        // and defeat the check for silence below.
        run_result r = run_start(c.args, box.options());
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out.rfind("Start a program, or open a document", 0), 0u) << what << r.out;
        if (c.record.empty())
            EXPECT_EQ(r.err.find(":start:"), std::string::npos) << what << "\n" << r.err;
        else
        {
            // The closing newline makes the match cover the whole message, so extra text after it
            // fails.
            EXPECT_NE(r.err.find(":err:start:" + c.record + "\n"), std::string::npos)
                << what << "\n"
                << r.err;
        }
    }
}

/* After /unix the next argument is the target, whatever it looks like. */
TEST(CommandLine, UnixTakesAnyNextArgumentAsTarget)
{
    sandbox box;
    // Read as an option, "/min" would leave no target and so request cmd.exe, as an empty command
    // line does. The empty shell records rule that out.
    run_result r = run_start({"/unix", "/min"}, box.options(debug_all));
    EXPECT_EQ(r.status, 1);
    // Status 1 is also what a refused command line returns; this exact output tells a failed
    // translation from the usage text.
    EXPECT_EQ(r.out, "Could not translate the specified Unix filename to a DOS filename.");
    EXPECT_TRUE(shell_records(r.err).empty()) << r.err;
    EXPECT_TRUE(process_records(r.err).empty()) << r.err;
}
