/*
 * The launcher's quoting of a target's own arguments: the parameter string it hands to
 * process creation and shell execution, which split it again by the Windows C runtime's
 * argument rules.
 */
#include "start.h"
#include "processes/processes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{

// Checks the quoting from two sides: a table of exact results, and random lists that must survive
// a split by split_parameters. Both go through quote, which lends the strings to
// build_command_line as a pointer array and frees the line it gets back. Failures print in Unix
// form through show.
std::u16string quote(const std::vector<std::u16string> &args)
{
    std::vector<const WCHAR *> argv;
    for (const auto &a : args)
        argv.push_back(a.c_str());
    // The null pointer ends the list, so an empty args is passed as an array holding just it.
    argv.push_back(nullptr);
    WCHAR *line = build_command_line(argv.data());
    EXPECT_NE(line, nullptr);
    // A null line has already failed the test above; the empty string lets the remaining cases
    // run.
    std::u16string out = line ? line : u"";
    free(line);
    return out;
}

std::string show(const std::u16string &s)
{
    return kelp::posix::to_unix(s);
}

struct example
{
    std::vector<std::u16string> args;
    std::u16string expected;
};

} // namespace

TEST(BuildCommandLine, QuotesOnlyWhatNeedsIt)
{
    const example cases[] = {
        {{u"a", u"b"}, u"a b"},
        {{u"a b"}, u"\"a b\""},
        {{u""}, u"\"\""},
        {{u"a\"b"}, u"a\\\"b"},
        {{u"a\\\"b"}, u"a\\\\\\\"b"},
        {{u"a\\"}, u"a\\"},
        {{u"a b\\"}, u"\"a b\\\\\""},
        {{u"say \"hi\" now"}, u"\"say \\\"hi\\\" now\""},
        {{}, u""},
        {{u"tab\there"}, u"\"tab\there\""},
        {{u"", u""}, u"\"\" \"\""},
        {{u"a\\\\b"}, u"a\\\\b"},
        {{u"\\\\\""}, u"\\\\\\\\\\\""},
        {{u"x y\\\\"}, u"\"x y\\\\\\\\\""},
        {{u"\"\""}, u"\\\"\\\""},
        {{u"caf\u00e9", u"\xdcff"}, u"caf\u00e9 \xdcff"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(show(quote(c.args)), show(c.expected))
            << "first: " << (c.args.empty() ? "" : show(c.args[0]));
}

/* Quote, split again by the runtime's rules, compare: every list comes back unchanged. */
TEST(BuildCommandLine, SplitsBackIntoTheSameArguments)
{
    // The backslash stands twice among the 13 entries, so runs of it before a quote come up more
    // often.
    const char16_t alphabet[] = {u'a',      u' ',      u'\t',  u'"',   u'\\', u'\\', u'x',
                                 u'\u00e9', u'\u65e5', 0xdc80, 0xdcff, u'/',  u';'};
    // The fixed seed gives the same lists in each run, so a failure can be repeated.
    std::mt19937 rng(20261220);
    for (int round = 0; round < 2000; round++)
    {
        // One to five arguments of 0 to 8 units each, so empty arguments occur but an empty list
        // does not.
        std::vector<std::u16string> args(rng() % 5 + 1);
        for (auto &a : args)
        {
            size_t len = rng() % 9;
            for (size_t i = 0; i < len; i++)
                a += alphabet[rng() % (sizeof(alphabet) / sizeof(alphabet[0]))];
        }
        std::u16string line = quote(args);
        EXPECT_EQ(kelp::posix::split_parameters(line.c_str()), args) << show(line);
    }
}
