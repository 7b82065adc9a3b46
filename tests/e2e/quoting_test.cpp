/*
 * The arguments after the target arrive in the started program exactly as they were given,
 * whatever they hold: `start` quotes them into one parameter string and process creation
 * splits that string again by the Windows C runtime's rules. Hostile command lines end in a
 * defined way.
 */
#include "run.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <random>
#include <unistd.h>

using namespace kelp::test;

namespace
{

/* The arguments the report helper received after its own name, started by start /wait /b. */
std::vector<std::string> passed_through(const sandbox &box, const std::vector<std::string> &args)
{
    std::string out = box.root.path() + "/report.txt";
    unlink(out.c_str());
    run_options o = box.options();
    o.env["KELP_REPORT"] = out;
    std::vector<std::string> argv{"/wait", "/b", sandbox::report()};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result r = run_start(argv, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    report rep;
    if (!read_report(out, rep) || rep.argv.empty())
    {
        ADD_FAILURE() << "no report\n" << r.out << r.err;
        return {};
    }
    EXPECT_EQ(rep.argv[0], helper("report"));
    return std::vector<std::string>(rep.argv.begin() + 1, rep.argv.end());
}

std::string show(const std::vector<std::string> &args)
{
    std::string s;
    for (const auto &a : args)
        s += "[" + escaped(a) + "] ";
    return s;
}

} // namespace

TEST(Quoting, TheRulesOneByOne)
{
    sandbox box;
    const std::vector<std::string> cases[] = {
        {},
        {"a", "b"},
        {"a b"},
        {""},
        {"", "", ""},
        {"a\"b"},
        {"a\\\"b"},
        {"a\\"},
        {"a b\\"},
        {"a b\\\\"},
        {"say \"hi\" now"},
        {"\t", " ", "  two  "},
        {"\\\\server\\share\\"},
        {"\"", "\"\"", "\\\""},
        {"/min", "/d", "\"title\""},
        {"caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80"},
        {"bad\xff", "\x80", "mix\xc3 \xa9"},
        {"$HOME", "`id`", "a;b|c&d", "*?[x]", "~", "%PATH%"},
    };
    for (const auto &args : cases)
        EXPECT_EQ(passed_through(box, args), args) << show(args);
}

TEST(Quoting, GeneratedArgumentListsRoundTrip)
{
    sandbox box;
    const std::string pieces[] = {"a", " ",        "\t",   "\"",   "\\", "\\\\", "\\\\\\",
                                  "x", "\xc3\xa9", "\xff", "\xfe", "/",  "'",    "\xe2\x82\xac"};
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++)
    {
        std::vector<std::string> args(rng() % 6);
        for (auto &a : args)
            for (size_t n = rng() % 7; n > 0; n--)
                a += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
        ASSERT_EQ(passed_through(box, args), args) << "round " << round << ": " << show(args);
    }
}

TEST(Quoting, LargeArgumentsPassUnchanged)
{
    sandbox box;
    std::string big(120 * 1024, 'x');
    for (size_t i = 0; i < big.size(); i += 97)
        big[i] = i % 2 ? ' ' : '"';
    EXPECT_EQ(passed_through(box, {big}), std::vector<std::string>{big});

    std::vector<std::string> many;
    for (int i = 0; i < 20000; i++)
        many.push_back(i % 3 ? std::to_string(i) : "a \"" + std::to_string(i));
    EXPECT_EQ(passed_through(box, many), many);
}

/* Whatever the command line, start ends with a message or a launch: never a signal or a hang. */
TEST(Quoting, HostileCommandLinesEndSoundly)
{
    sandbox box;
    std::string big(120 * 1024, 'q'), half(60 * 1024, 'h');
    std::vector<std::string> many_options(20000, "/min");
    many_options.push_back(sandbox::report());
    std::vector<std::string> many_slashes(20000, "/");
    const std::vector<std::string> cases[] = {
        {big},
        {"\"" + big},
        {"/d", big, sandbox::report()},
        {"/d" + big, sandbox::report()},
        {"/unix", "/" + big},
        {"/machine", big, "x"},
        {"/progIDOpen", big, big},
        {"/" + big},
        {"/i" + big, sandbox::report()},
        {half + "\\" + half},
        {"Z:\\" + big + "\\x"},
        many_options,
        many_slashes,
    };
    for (const auto &args : cases)
    {
        run_result r = run_start(args, box.options());
        EXPECT_TRUE(ended_soundly(r))
            << args.size() << " " << escaped(args[0].substr(0, 20)) << "\n"
            << r.err.substr(0, 2000);
    }
}
