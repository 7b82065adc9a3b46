/*
 * The debug form of wide strings, the short formatted strings, and the record call's promise
 * not to evaluate the arguments of a record that is off.
 */
#include "guarded_pages.h"

#include <kelp/debug.h>

#include <gtest/gtest.h>

namespace
{

std::string letters(size_t n)
{
    return std::string(n, 'x');
}

std::u16string wide_letters(size_t n)
{
    return std::u16string(n, u'x');
}

struct debug_form_case
{
    const char *name;
    std::u16string input;
    int n;
    std::string expected;
};

/* Named cases read better in test listings than their bytes. */
void PrintTo(const debug_form_case &c, std::ostream *os)
{
    *os << c.name;
}

class debug_form : public testing::TestWithParam<debug_form_case>
{
};

TEST_P(debug_form, escapes_and_cuts)
{
    const debug_form_case &c = GetParam();
    EXPECT_EQ(kelp_dbgstr_wn(c.input.c_str(), c.n), c.expected);
}

const debug_form_case debug_form_cases[] = {
    {"empty", u"", -1, "L\"\""},
    {"plain", u"abc", -1, "L\"abc\""},
    {"escapes", u"a\t\u00e9\"", -1, "L\"a\\t\\00e9\\\"\""},
    {"line_ends_and_backslash", u"\n\r\\", -1, "L\"\\n\\r\\\\\""},
    {"printable_edges", u" ~\x7f\x1f", -1, "L\" ~\\007f\\001f\""},
    {"surrogate_pair_unit_by_unit", u"\U0001F600", -1, "L\"\\d83d\\de00\""},
    {"lone_surrogate", u"\xdc80", -1, "L\"\\dc80\""},
    {"counted", u"abcdef", 3, "L\"abc\""},
    {"counted_zero", u"abc", 0, "L\"\""},
    {"counted_past_a_nul", std::u16string(u"ab\0cd", 5), 5, "L\"ab\\0000cd\""},
    {"289_letters_whole", wide_letters(289), -1, "L\"" + letters(289) + "\""},
    {"290_letters_cut", wide_letters(290), -1, "L\"" + letters(289) + "\"..."},
    {"300_letters_cut", wide_letters(300), -1, "L\"" + letters(289) + "\"..."},
    {"counted_300_cut", wide_letters(400), 300, "L\"" + letters(289) + "\"..."},
    /* an escape that starts at the 290-byte mark still goes in whole: 299 bytes and the NUL */
    {"escape_at_the_limit", wide_letters(288) + u"\u00e9yy", -1,
     "L\"" + letters(288) + "\\00e9\"..."},
};

INSTANTIATE_TEST_SUITE_P(table, debug_form, testing::ValuesIn(debug_form_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(debug_form, special_pointers)
{
    guarded_pages pages;
    const auto *unreadable = reinterpret_cast<const WCHAR *>(pages.guard());
    const auto *unterminated = pages.place(u"abc");
    struct
    {
        const WCHAR *str;
        int n;
        const char *expected;
    } const cases[] = {
        {nullptr, -1, "(null)"},
        {reinterpret_cast<const WCHAR *>(0x41), -1, "#0041"},
        {reinterpret_cast<const WCHAR *>(0xffff), -1, "#ffff"},
        {unreadable, -1, "(invalid)"},
        {unreadable, 5, "(invalid)"},
        {unterminated, -1, "(invalid)"},
        {unterminated, 3, "L\"abc\""},
        {unterminated, 4, "(invalid)"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(kelp_dbgstr_wn(c.str, c.n), c.expected) << c.expected;
    EXPECT_STREQ(debugstr_w(u"a\"b"), "L\"a\\\"b\"");
    EXPECT_STREQ(kelp_dbgstr_w(nullptr), "(null)");
}

TEST(short_strings, are_cut_at_199_bytes)
{
    std::string long_text = letters(300);
    EXPECT_EQ(kelp_dbg_sprintf("%s", long_text.c_str()), letters(199));
    EXPECT_STREQ(kelp_dbg_sprintf("#%04x", 0x65), "#0065");
}

int evaluations;

const char *counted(const char *s)
{
    evaluations++;
    return s;
}

/* A channel that is off for every class, and two not resolved yet. */
struct __kelp_debug_channel __kelp_dbch_silent = {0, "silent"};
struct __kelp_debug_channel __kelp_dbch_fresh = {0xff, "fresh"};
struct __kelp_debug_channel __kelp_dbch_fresh_err = {0xff, "fresh_err"};

TEST(record_call, tests_the_byte_before_the_arguments)
{
    evaluations = 0;
    TRACE_(silent)("%s\n", counted("not made"));
    ERR_(silent)("%s %s\n", counted("not made"), debugstr_w(u"not made"));
    EXPECT_EQ(evaluations, 0);
    EXPECT_EQ(__kelp_dbch_silent.flags, 0);
}

/* The first record of a channel resolves its byte before it takes its arguments: a class that
 * is off (trace, by default) builds nothing even then, one that is on (err) is written. */
TEST(record_call, an_unresolved_channel_evaluates_only_records_that_are_on)
{
    evaluations = 0;
    TRACE_(fresh)("%s\n", counted("not made"));
    EXPECT_EQ(evaluations, 0);
    EXPECT_EQ(__kelp_dbch_fresh.flags & (1 << __KELP_DBCL_TRACE), 0);
    TRACE_(fresh)("%s\n", counted("not made"));
    EXPECT_EQ(evaluations, 0);
    ERR_(fresh_err)("%s\n", counted("made"));
    EXPECT_EQ(evaluations, 1);
}

/* A channel without a setting gets its byte from its first query, so that later records of a
 * class that is off stop at the byte test. */
struct __kelp_debug_channel __kelp_dbch_resolving = {0xff, "resolving"};

TEST(record_call, the_first_query_resolves_the_byte)
{
    unsigned char answer = __kelp_dbg_get_channel_flags(&__kelp_dbch_resolving);
    EXPECT_EQ(__kelp_dbch_resolving.flags, answer);
    EXPECT_EQ(__kelp_dbg_get_channel_flags(&__kelp_dbch_resolving), answer);
}

} // namespace
