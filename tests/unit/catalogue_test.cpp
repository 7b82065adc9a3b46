/*
 * The message catalogue as the program carries it: the compiled start.res that the build
 * embeds, read table by table with the same lookup LoadStringW uses. Every language table
 * must hold the usage text (101), the failed-launch text (103) and the Unix-name text (104)
 * in the shape the exits print them: 101 as 27 lines within 79 columns with every option of
 * the English text and its descriptions in one column, 103 as two lines, 104 as one.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace
{

// The tests run once for each row of a table of languages, loading messages by language and number
// from resource bytes that are read once and shared. Each message is checked first for its shape,
// which holds in any language, then against the English constants: equal where the row's flag is
// true, different where it is false. The layout check measures terminal columns, not string
// indexes, so that wide characters line up. British English has a separate test that derives its
// expected usage text from the American one.
struct language_table
{
    const char *name;
    LANGID lang;
    /* Which messages the table carries in the English of 0x0409, unchanged. */
    bool english_101, english_103, english_104;
};

/* Names the table in failure messages instead of dumping its bytes. */
void PrintTo(const language_table &t, std::ostream *os)
{
    *os << t.name;
}

// A false flag is a check as well: the text must then differ from the English. Translating a
// message that is still English therefore means turning its flag to false here. The row for 0x0009
// has false for 101 because its spelling differs, though it is English too.
const language_table tables[] = {
    {"Arabic", 0x0001, true, false, false},
    {"Catalan", 0x0003, false, false, false},
    {"Czech", 0x0005, true, false, false},
    {"Danish", 0x0006, true, false, false},
    {"German", 0x0007, false, false, false},
    {"English", 0x0009, false, true, true},
    {"Spanish", 0x000a, true, false, false},
    {"Finnish", 0x000b, false, false, false},
    {"French", 0x000c, true, false, false},
    {"Hebrew", 0x000d, true, true, true},
    {"Hungarian", 0x000e, true, false, false},
    {"Italian", 0x0010, true, false, false},
    {"Japanese", 0x0011, false, false, false},
    {"Korean", 0x0012, false, false, false},
    {"Dutch", 0x0013, false, false, false},
    {"Polish", 0x0015, false, false, false},
    {"Romanian", 0x0018, true, false, false},
    {"Russian", 0x0019, true, false, false},
    {"Croatian", 0x001a, true, false, false},
    {"Swedish", 0x001d, true, false, false},
    {"Turkish", 0x001f, true, false, false},
    {"Ukrainian", 0x0022, true, false, false},
    {"Slovenian", 0x0024, true, false, false},
    {"Lithuanian", 0x0027, false, false, false},
    {"Georgian", 0x0037, true, true, false},
    {"ChineseTraditional", 0x0404, true, false, false},
    {"EnglishUS", 0x0409, true, true, true},
    {"NorwegianBokmal", 0x0414, true, false, false},
    {"PortugueseBrazil", 0x0416, true, false, false},
    {"ChineseSimplified", 0x0804, false, false, false},
    {"PortuguesePortugal", 0x0816, true, false, false},
    {"Asturian", 0x8018, false, true, false},
};

// Descriptions begin at index 15 here: "/d directory" is 12 characters and three blanks,
// "/affinity mask" is 14 and one. The British test edits a copy of this text, so a change here
// changes what that test expects.
const std::u16string english_101 =
    u"Start a program, or open a document in the program normally used for files\n"
    u"with that suffix.\n"
    u"Usage:\n"
    u"start [options] program_filename [...]\n"
    u"start [options] document_filename\n"
    u"\n"
    u"Options:\n"
    u"\"title\"        Specifies the title of the child windows.\n"
    u"/d directory   Start the program in the specified directory.\n"
    u"/b             Don't create a new console for the program.\n"
    u"/i             Start the program with fresh environment variables.\n"
    u"/min           Start the program minimized.\n"
    u"/max           Start the program maximized.\n"
    u"/low           Start the program in the idle priority class.\n"
    u"/normal        Start the program in the normal priority class.\n"
    u"/high          Start the program in the high priority class.\n"
    u"/realtime      Start the program in the realtime priority class.\n"
    u"/abovenormal   Start the program in the abovenormal priority class.\n"
    u"/belownormal   Start the program in the belownormal priority class.\n"
    u"/node n        Start the program on the specified NUMA node.\n"
    u"/affinity mask Start the program with the specified affinity mask.\n"
    u"/machine arch  Force using a specific architecture (x86,arm,amd64,arm64).\n"
    u"/wait          Wait for the program to finish, then exit with its exit code.\n"
    u"/unix          Use a Unix filename and start the file like Windows Explorer.\n"
    u"/exec          Exec the specified file (for internal Kelp usage).\n"
    u"/ProgIDOpen    Open a document using the specified progID.\n"
    u"/?             Display this help and exit.\n";
// Two lines with no newline at the end; launch_failure_text requires the same of every language.
const std::u16string english_103 = u"Application could not be started, or no application "
                                   u"associated with the specified file.\nShellExecuteEx failed";
const std::u16string english_104 =
    u"Could not translate the specified Unix filename to a DOS filename.";

/* Lines 8 to 27 of 101: the option as typed, and whether a placeholder word follows it. */
struct option_line
{
    // Compared together with a following blank, so that "/d" is not satisfied by a longer option
    // that begins with the same letters.
    std::u16string option;
    // The placeholder may be translated, so only its presence as one word is checked. It has to be
    // skipped, or it would be taken for the start of the description.
    bool has_placeholder;
};
const option_line option_lines[] = {
    {u"\"title\"", false},    {u"/d", true},
    {u"/b", false},           {u"/i", false},
    {u"/min", false},         {u"/max", false},
    {u"/low", false},         {u"/normal", false},
    {u"/high", false},        {u"/realtime", false},
    {u"/abovenormal", false}, {u"/belownormal", false},
    {u"/node", true},         {u"/affinity", true},
    {u"/machine", true},      {u"/wait", false},
    {u"/unix", false},        {u"/exec", false},
    {u"/ProgIDOpen", false},  {u"/?", false},
};
constexpr size_t first_option_line = 7; /* zero-based */

/* fatal_string loads into 2048 characters, the NUL included. */
constexpr size_t longest_message = 2047;

const std::string &res_bytes()
{
    // The lambda runs on the first call only; later loads share the same bytes.
    static const std::string bytes = []
    {
        // A file that can't be opened yields an empty string, which load reports as a failure.
        std::ifstream in(KELP_START_RES, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

bool load(LANGID lang, UINT id, std::u16string &text)
{
    // An unreadable file is told apart from a missing string: the first adds its own failure here,
    // the second only makes the result false.
    const std::string &res = res_bytes();
    if (res.empty())
        ADD_FAILURE() << "cannot read " << KELP_START_RES;
    return kelp::posix::find_resource_string(res.data(), res.size(), lang, id, text);
}

std::u16string must_load(LANGID lang, UINT id)
{
    std::u16string text;
    // EXPECT, because ASSERT can't be used in a function that returns a value. After a failure the
    // caller still gets the text, possibly empty, and must guard before calling back() or
    // indexing.
    EXPECT_TRUE(load(lang, id, text)) << "no string " << id;
    return text;
}

/* Terminal columns: East Asian wide and fullwidth characters take two. */
size_t display_width(const std::u16string &s)
{
    // Counts by UTF-16 unit: two kanji give 4, two Latin letters 2. Either half of a surrogate
    // pair lies outside the wide ranges and counts 1, so a pair gives 2; a combining mark also
    // counts 1.
    size_t width = 0;
    for (char16_t c : s)
    {
        bool wide = (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) ||
                    (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
                    (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
                    (c >= 0xffe0 && c <= 0xffe6);
        width += wide ? 2 : 1;
    }
    return width;
}

std::vector<std::u16string> split_lines(const std::u16string &text)
{
    std::vector<std::u16string> lines;
    size_t begin = 0;
    // Blank lines between two newlines are kept as empty strings, which the check of the sixth
    // usage line relies on.
    for (size_t nl; (nl = text.find(u'\n', begin)) != std::u16string::npos; begin = nl + 1)
        lines.push_back(text.substr(begin, nl - begin));
    // Only text after the last newline adds a line: "a\nb\n" and "a\nb" both give two. The usage
    // text, which ends in a newline, thus counts 27 and not 28.
    if (begin < text.size())
        lines.push_back(text.substr(begin));
    return lines;
}

std::string narrow(const std::u16string &s)
{
    return kelp::posix::to_unix(s);
}

void expect_plain_text(const std::u16string &text)
{
    // A tab would also upset the column check, since display_width counts it as one column.
    EXPECT_EQ(text.find_first_of(u"\t\r"), std::u16string::npos) << narrow(text);
    // The size is in UTF-16 units, so a character outside the basic plane takes two of the 2047.
    EXPECT_LE(text.size(), longest_message);
}

/* The usage text's layout, whatever the language. */
void expect_usage_shape(const std::u16string &text)
{
    // An ASSERT in this helper leaves only the helper; usage_text still goes on to compare the
    // text with the English. This one guards the back() call below.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), u'\n');
    std::vector<std::u16string> lines = split_lines(text);
    // Fatal, because the fixed indexes below need all 27 lines.
    ASSERT_EQ(lines.size(), 27u) << narrow(text);
    // The two syntax lines keep the command name in every language; only what follows it may be
    // translated.
    EXPECT_EQ(lines[3].rfind(u"start ", 0), 0u) << narrow(lines[3]);
    EXPECT_EQ(lines[4].rfind(u"start ", 0), 0u) << narrow(lines[4]);
    EXPECT_TRUE(lines[5].empty());

    /* An 80-column terminal wraps a line of 80: the last column stays free. */
    for (const std::u16string &line : lines)
        EXPECT_LE(display_width(line), 79u) << narrow(line);

    size_t description_column = 0;
    for (size_t i = 0; i < std::size(option_lines); i++)
    {
        // Within range for all 20 options, since the line count was asserted above.
        const std::u16string &line = lines[first_option_line + i];
        const option_line &expected = option_lines[i];
        SCOPED_TRACE(narrow(line));
        ASSERT_EQ(line.rfind(expected.option + u" ", 0), 0u);
        // Just past the option and its blank. For "/node n", pos is 6, the blank after n is at 7,
        // and the search for the description starts at 8 and stops at 15.
        size_t pos = expected.option.size() + 1;
        if (expected.has_placeholder)
        {
            size_t blank = line.find(u' ', pos);
            // A blank right at pos would mean that no placeholder follows the option.
            ASSERT_NE(blank, pos);
            ASSERT_NE(blank, std::u16string::npos);
            pos = blank + 1;
        }
        size_t description = line.find_first_not_of(u' ', pos);
        ASSERT_NE(description, std::u16string::npos);
        // Measured in columns because a placeholder may hold wide characters: two of them move the
        // index by 2 but the screen by 4.
        size_t column = display_width(line.substr(0, description));
        // The "title" line sets the column for the others, so each language may choose its own as
        // long as it keeps to it.
        if (i == 0)
            description_column = column;
        EXPECT_EQ(column, description_column) << "description out of its column";
    }
    // The /machine line must hold the architecture names untranslated and in this order, as they
    // are words the user types.
    EXPECT_NE(lines[first_option_line + 14].find(u"(x86,arm,amd64,arm64)"), std::u16string::npos);
}

// The fixture holds no state; the parameter, one row of the table, is all that a test needs.
class catalogue : public testing::TestWithParam<language_table>
{
};

TEST_P(catalogue, usage_text)
{
    const language_table &t = GetParam();
    std::u16string text = must_load(t.lang, 101);
    expect_plain_text(text);
    // Runs for English rows too, so the constant itself is held to the layout.
    expect_usage_shape(text);
    if (t.english_101)
        EXPECT_EQ(text, english_101);
    else
        EXPECT_NE(text, english_101) << "expected a translation";
}

TEST_P(catalogue, launch_failure_text)
{
    const language_table &t = GetParam();
    std::u16string text = must_load(t.lang, 103);
    expect_plain_text(text);
    // The checks from here to back() allow exactly one newline, neither first nor last, so both
    // lines have text. The assertion also keeps nl + 1 from being computed from npos.
    size_t nl = text.find(u'\n');
    ASSERT_NE(nl, std::u16string::npos) << narrow(text);
    EXPECT_GT(nl, 0u);
    EXPECT_EQ(text.find(u'\n', nl + 1), std::u16string::npos) << narrow(text);
    EXPECT_NE(text.back(), u'\n');
    // The search starts after the newline, so the function name has to stand on the second line.
    EXPECT_NE(text.find(u"ShellExecuteEx", nl + 1), std::u16string::npos) << narrow(text);
    if (t.english_103)
        EXPECT_EQ(text, english_103);
    else
        EXPECT_NE(text, english_103) << "expected a translation";
}

TEST_P(catalogue, unix_name_text)
{
    const language_table &t = GetParam();
    std::u16string text = must_load(t.lang, 104);
    expect_plain_text(text);
    EXPECT_FALSE(text.empty());
    // With the check for emptiness, this makes the message exactly one line, without a closing
    // newline.
    EXPECT_EQ(text.find(u'\n'), std::u16string::npos) << narrow(text);
    if (t.english_104)
        EXPECT_EQ(text, english_104);
    else
        EXPECT_NE(text, english_104) << "expected a translation";
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores; hence names such as ChineseTraditional without a blank.
INSTANTIATE_TEST_SUITE_P(all_languages, catalogue, testing::ValuesIn(tables),
                         [](const testing::TestParamInfo<language_table> &info)
                         { return std::string(info.param.name); });

/* The British table differs from the American one only in two spellings. */
TEST(catalogue_english, british_usage_spells_minimised_and_maximised)
{
    // Starting from the American text makes any further difference in the British table a failure.
    std::u16string expected = english_101;
    for (auto [american, british] :
         {std::pair{u"minimized", u"minimised"}, std::pair{u"maximized", u"maximised"}})
    {
        // Replaces the first occurrence only, which is enough as each word stands once in the
        // text. The assertion keeps replace from throwing on npos.
        size_t pos = expected.find(american);
        ASSERT_NE(pos, std::u16string::npos);
        expected.replace(pos, std::char_traits<char16_t>::length(american), british);
    }
    EXPECT_EQ(must_load(0x0009, 101), expected);
}

} // namespace
