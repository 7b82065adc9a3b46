/*
 * The Windows C runtime's argument rules, as split_command_line and split_parameters apply
 * them: one table per rule family, each case one line; and the round trip with the launcher's
 * own quoting.
 */
#include "processes/processes.h"
#include "start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kelp::posix::split_command_line;
using kelp::posix::split_parameters;

namespace
{

// Each case pairs a raw line with the arguments it must split into, and two small checkers run it
// through split_command_line or split_parameters. The two differ in the first word: the former
// reads it as a program name, in which backslashes are plain characters, the latter applies the
// full rules from the start. The last test joins both to build_command_line, whose output must
// split back into the arguments it was made from.
struct split_case
{
    const char16_t *line;
    std::vector<std::u16string> args;
};

std::string show(const std::vector<std::u16string> &args)
{
    // Brackets make empty arguments and blanks visible: "a b" and "" print as [a b][]. Units
    // beyond ASCII print as ?, so different lists can look alike in a message; the comparison uses
    // the real units.
    std::string out;
    for (const auto &a : args)
    {
        out += '[';
        for (char16_t c : a)
            out += c < 0x80 ? (char)c : '?';
        out += ']';
    }
    return out;
}

void check_command_line(const split_case &c)
{
    auto got = split_command_line(c.line);
    // Not fatal, so the remaining cases of a table still run.
    EXPECT_EQ(got, c.args) << "command line gave " << show(got) << ", expected " << show(c.args);
}

void check_parameters(const split_case &c)
{
    auto got = split_parameters(c.line);
    EXPECT_EQ(got, c.args) << "parameters gave " << show(got) << ", expected " << show(c.args);
}

} // namespace

TEST(split_command_line, first_argument_takes_no_backslash_processing)
{
    // In a\"b c the backslash is kept and the quote still opens, so the blank is inside quotes and
    // the whole line is one argument, a\b c. In the same way "C:\dir\\" keeps both backslashes.
    for (const auto &c : std::vector<split_case>{
             {u"prog", {u"prog"}},
             {u"\"C:\\Program Files\\x.exe\" a", {u"C:\\Program Files\\x.exe", u"a"}},
             {u"C:\\dir\\ a", {u"C:\\dir\\", u"a"}},
             {u"\"C:\\dir\\\\\" a", {u"C:\\dir\\\\", u"a"}},
             {u"a\\\"b c", {u"a\\b c"}},
             {u"\"a b\"c d", {u"a bc", u"d"}},
             {u"\"\" a", {u"", u"a"}},
             {u"prog\tx", {u"prog", u"x"}},
             {u"\"unterminated name", {u"unterminated name"}},
             {u"", {}},
         })
        check_command_line(c);
    // A null line gives an empty list, as an empty line does.
    EXPECT_TRUE(split_command_line(nullptr).empty());
}

TEST(split_command_line, blanks_separate_once)
{
    // A run of blanks counts as one separator and blanks at the end add nothing; an empty argument
    // needs a pair of quotes. Quotes inside a word join its parts: a"b c"d is ab cd.
    for (const auto &c : std::vector<split_case>{
             {u"p a b", {u"p", u"a", u"b"}},
             {u"p  \t a\t\tb  ", {u"p", u"a", u"b"}},
             {u"p ", {u"p"}},
             {u"p \"a b\"", {u"p", u"a b"}},
             {u"p \"\"", {u"p", u""}},
             {u"p \"\" \"\"", {u"p", u"", u""}},
             {u"p a\"b c\"d", {u"p", u"ab cd"}},
             {u"p \"a\tb\"", {u"p", u"a\tb"}},
         })
        check_command_line(c);
}

TEST(split_command_line, backslashes_before_quotes)
{
    // Before a quote, each two backslashes give one; an odd one left over makes the quote literal,
    // otherwise the quote opens or closes. Thus a\\\\"b" has four, giving two, and its quotes only
    // delimit: a\\b.
    for (const auto &c : std::vector<split_case>{
             {u"p a\\b", {u"p", u"a\\b"}}, /* not before a quote: literal */
             {u"p a\\\\b", {u"p", u"a\\\\b"}},
             {u"p a\\\"b", {u"p", u"a\"b"}},         /* 1: a literal quote */
             {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}}, /* 2: one backslash, the quote opens */
             {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},   /* 3: one backslash and a quote */
             {u"p a\\\\\\\\\"b\"", {u"p", u"a\\\\b"}},
             {u"p \"a b\\\\\"", {u"p", u"a b\\"}}, /* trailing backslash of a quoted one */
             {u"p \"a\\\" b\"", {u"p", u"a\" b"}},
             {u"p \\", {u"p", u"\\"}},
             {u"p \\\\", {u"p", u"\\\\"}},
         })
        check_command_line(c);
}

TEST(split_command_line, doubled_quote_inside_quotes_is_literal)
{
    // In """" the first quote opens, the next two give one literal quote and the last closes,
    // leaving a single quote. A doubled quote does not end the quoting, so in "a"" b the blank
    // still belongs to the argument.
    for (const auto &c : std::vector<split_case>{
             {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
             {u"p \"a\"\"b c\"", {u"p", u"a\"b c"}},
             {u"p \"\"\"\"", {u"p", u"\""}},
             {u"p \"\"\"\"\"\"", {u"p", u"\"\""}},
             {u"p a\"\"b", {u"p", u"ab"}}, /* outside quotes: on, then off */
             {u"p \"a\"\" b", {u"p", u"a\" b"}},
             {u"p \"abc", {u"p", u"abc"}}, /* unterminated: to the end */
         })
        check_command_line(c);
}

TEST(split_command_line, other_code_units_pass_through)
{
    // Covers a surrogate pair and a lone surrogate, neither of which may be altered or dropped.
    // The x after \xdc80 also ends the hex escape, as it is no hex digit.
    check_command_line({u"p \u00e9t\u00e9 \U0001F600 \xdc80x",
                        {u"p", u"\u00e9t\u00e9", u"\U0001F600", u"\xdc80x"}});
}

TEST(split_parameters, every_word_follows_the_argument_rules)
{
    // Here a\"b gives a"b, where a program name would keep the backslash and open a quote. Blanks
    // at the start are skipped and yield no empty argument.
    for (const auto &c : std::vector<split_case>{
             {u"", {}},
             {u"   ", {}},
             {u"a", {u"a"}},
             {u"\"a b\" c", {u"a b", u"c"}},
             {u"a\\\"b", {u"a\"b"}}, /* unlike a program name */
             {u"\"\"", {u""}},
             {u" \"x\\\\\" y", {u"x\\", u"y"}},
         })
        check_parameters(c);
    EXPECT_TRUE(split_parameters(nullptr).empty());
}

namespace
{

/* The launcher's parameter string for these arguments (programs/start). */
std::u16string quoted(const std::vector<std::u16string> &args)
{
    std::vector<const WCHAR *> argv;
    for (const auto &a : args)
        argv.push_back(a.c_str());
    // The array ends with a null pointer and borrows the strings of args, which outlive the call.
    argv.push_back(nullptr);
    WCHAR *line = build_command_line(argv.data());
    // A null result turns into a text that no list here expects, so the comparison fails instead
    // of the test crashing.
    std::u16string out = line ? line : u"<no memory>";
    free(line);
    return out;
}

} // namespace

TEST(split_parameters, round_trip_of_the_launchers_quoting)
{
    // Mixes arguments that need no quoting with those where backslashes meet a quote, the end of a
    // quoted argument or the end of a plain one.
    const std::vector<std::u16string> args = {
        u"plain",          u"",       u"a b", u"a\tb",       u"a\"b",         u"\"",
        u"\"\"",           u"a\\\"b", u"a\\", u"a b\\",      u"a b\\\\",      u"\\\\server\\share",
        u"say \"hi\" now", u"\\\"",   u" ",   u"x\\\\\"y z", u"\u00e9\xdc80", u"end\\\\",
    };
    /* As create_process builds the command line: the quoted program name, a space, the
     * parameters. */
    std::u16string line = u"\"Z:\\bin\\prog\" " + quoted(args);
    auto got = split_command_line(line.c_str());
    // Fatal, as got[0] and begin() + 1 need at least one element.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], u"Z:\\bin\\prog");
    EXPECT_EQ(std::vector<std::u16string>(got.begin() + 1, got.end()), args);
    // Each argument is also quoted alone, as the first word of a parameter string, where
    // split_parameters must apply the full rules to it.
    for (const auto &a : args)
        EXPECT_EQ(split_parameters(quoted({a}).c_str()), std::vector<std::u16string>{a});
}
