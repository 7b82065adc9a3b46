/*
 * The layer's system texts as the layer carries them: the compiled system_messages.res, read
 * table by table with the lookup FormatMessageW uses. English (0x0409) has a text for every
 * code; each other table is a translation that keeps the shape the launcher prints: "%1"
 * exactly once where the English text has it and nowhere else, no other insert, no line end.
 * A language whose catalogue translates the failure message (103) has every text a failed
 * start can show; one whose catalogue keeps 103 in English has no table and reads English.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>

using kelp::posix::find_resource_string;
using kelp::posix::find_resource_string_for_language;
using kelp::posix::to_unix;

namespace
{

constexpr LANGID english = 0x0409;

struct language_table
{
    const char *name;
    LANGID lang;
};

void PrintTo(const language_table &t, std::ostream *os)
{
    *os << t.name;
}

/* The languages whose catalogue translates message 103, by the table they read. */
const language_table translated[] = {
    {"Arabic", 0x0001},
    {"Catalan", 0x0003},
    {"Czech", 0x0005},
    {"Danish", 0x0006},
    {"German", 0x0007},
    {"Spanish", 0x000a},
    {"Finnish", 0x000b},
    {"French", 0x000c},
    {"Hungarian", 0x000e},
    {"Italian", 0x0010},
    {"Japanese", 0x0011},
    {"Korean", 0x0012},
    {"Dutch", 0x0013},
    {"Polish", 0x0015},
    {"Romanian", 0x0018},
    {"Russian", 0x0019},
    {"Croatian", 0x001a},
    {"Swedish", 0x001d},
    {"Turkish", 0x001f},
    {"Ukrainian", 0x0022},
    {"Slovenian", 0x0024},
    {"Lithuanian", 0x0027},
    {"ChineseTraditional", 0x0404},
    {"NorwegianBokmal", 0x0414},
    {"PortugueseBrazil", 0x0416},
    {"ChineseSimplified", 0x0804},
    {"PortuguesePortugal", 0x0816},
};

/* Languages whose catalogue keeps 103 in English, as a user's locale names them. */
const language_table english_readers[] = {
    {"Hebrew", 0x040d},
    {"Georgian", 0x0437},
    {"Asturian", 0x8018},
    {"British", 0x0809},
};

/*
 * Every code a failed start can print after message 103: what the launcher passes itself
 * (14, 6), what the PATHEXT lookup sets (203), and what shell execution and process creation
 * set, including the errno of a refused exec, chdir or clone; on the roads over the session
 * bus, no bus or a failed call (1156), no bus library (1157), a call with no reply in time
 * (1460), and the user cancelling the portal's chooser (1223).
 */
const DWORD launcher_codes[] = {
    ERROR_FILE_NOT_FOUND,
    ERROR_PATH_NOT_FOUND,
    ERROR_TOO_MANY_OPEN_FILES,
    ERROR_ACCESS_DENIED,
    ERROR_INVALID_HANDLE,
    ERROR_NOT_ENOUGH_MEMORY,
    ERROR_BAD_ENVIRONMENT,
    ERROR_OUTOFMEMORY,
    ERROR_GEN_FAILURE,
    ERROR_SHARING_VIOLATION,
    ERROR_NOT_SUPPORTED,
    ERROR_INVALID_PARAMETER,
    ERROR_INVALID_NAME,
    ERROR_BAD_EXE_FORMAT,
    ERROR_ENVVAR_NOT_FOUND,
    ERROR_FILENAME_EXCED_RANGE,
    ERROR_DIRECTORY,
    ERROR_NO_ASSOCIATION,
    ERROR_DDE_FAIL,
    ERROR_DLL_NOT_FOUND,
    ERROR_CANCELLED,
    ERROR_TIMEOUT,
    ERROR_CANT_RESOLVE_FILENAME,
};

const std::string &res()
{
    static const std::string bytes = []
    {
        std::ifstream in(KELP_SYSTEM_MESSAGES_RES, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

bool text_of(LANGID lang, DWORD code, std::u16string &text)
{
    EXPECT_FALSE(res().empty()) << "cannot read " << KELP_SYSTEM_MESSAGES_RES;
    return find_resource_string(res().data(), res().size(), lang, code, text);
}

size_t count(const std::u16string &text, const std::u16string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::u16string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

/* The languages of the string tables in the image, read from the entry headers directly
 * (each type and name an ordinal, as the resource compiler writes string tables). */
std::set<LANGID> string_table_languages()
{
    auto u16 = [](size_t at)
    { return (uint16_t)((uint8_t)res()[at] | (uint8_t)res()[at + 1] << 8); };
    auto u32 = [&](size_t at) { return (uint32_t)u16(at) | (uint32_t)u16(at + 2) << 16; };
    std::set<LANGID> languages;
    for (size_t pos = 0; pos + 32 <= res().size();)
    {
        uint32_t data_size = u32(pos), header_size = u32(pos + 4);
        EXPECT_EQ(u16(pos + 8), 0xffff) << "a type by name at " << pos;
        EXPECT_EQ(u16(pos + 12), 0xffff) << "a name by string at " << pos;
        if (u16(pos + 10) == 6)
            languages.insert(u16(pos + 22));
        pos = (pos + header_size + data_size + 3) & ~(size_t)3;
    }
    return languages;
}

TEST(system_texts, every_table_is_english_or_a_checked_translation)
{
    std::set<LANGID> known{english};
    for (const auto &t : translated)
        known.insert(t.lang);
    EXPECT_EQ(string_table_languages(), known);
}

class translated_texts : public testing::TestWithParam<language_table>
{
};

TEST_P(translated_texts, keep_the_english_shape)
{
    LANGID lang = GetParam().lang;
    int texts = 0;
    for (DWORD code = 0; code <= 0xffff; code++)
    {
        std::u16string text, original;
        if (!text_of(lang, code, text))
            continue;
        texts++;
        SCOPED_TRACE(testing::Message() << "code " << code << ": " << to_unix(text));
        ASSERT_TRUE(text_of(english, code, original)) << "no English text";
        EXPECT_NE(text, original) << "not translated";
        EXPECT_EQ(count(text, u"%1"), count(original, u"%1"));
        EXPECT_EQ(count(text, u"%"), count(text, u"%1")) << "another insert";
        EXPECT_EQ(text.find_first_of(u"\r\n\t"), std::u16string::npos);
        EXPECT_NE(text.back(), u' ');
    }
    EXPECT_GT(texts, 0);
}

TEST_P(translated_texts, cover_every_text_a_failed_start_can_show)
{
    for (DWORD code : launcher_codes)
    {
        std::u16string text;
        EXPECT_TRUE(text_of(GetParam().lang, code, text)) << "no text for " << code;
    }
}

INSTANTIATE_TEST_SUITE_P(languages, translated_texts, testing::ValuesIn(translated),
                         [](const testing::TestParamInfo<language_table> &info)
                         { return std::string(info.param.name); });

TEST(system_texts, languages_that_keep_103_in_english_read_english)
{
    for (const auto &t : english_readers)
        for (DWORD code : launcher_codes)
        {
            std::u16string text, original;
            ASSERT_TRUE(
                find_resource_string_for_language(res().data(), res().size(), t.lang, code, text))
                << t.name << " " << code;
            ASSERT_TRUE(text_of(english, code, original));
            EXPECT_EQ(text, original) << t.name << " " << code;
        }
}

} // namespace
