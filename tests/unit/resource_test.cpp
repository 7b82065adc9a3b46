/*
 * String resources. The .res reader: lookups in the real compiled catalogue, and images that
 * are cut short, corrupted or built by hand to hit each bounds check (a malformed image never
 * faults; it only hides the entries from the first bad one on). The UI language from the
 * locale variables, and LoadStringW's choice of table and its buffer conventions on the
 * catalogue that this test program carries as its own resources.
 */
#include "text/text.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

using kelp::posix::find_resource_string;
using kelp::posix::ui_language;

namespace
{

std::vector<unsigned char> read_res()
{
    std::ifstream in(KELP_START_RES, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void put16(std::vector<unsigned char> &v, uint16_t x)
{
    v.push_back(x & 0xff);
    v.push_back(x >> 8);
}

void put32(std::vector<unsigned char> &v, uint32_t x)
{
    put16(v, x & 0xffff);
    put16(v, x >> 16);
}

void align4(std::vector<unsigned char> &v)
{
    while (v.size() % 4)
        v.push_back(0);
}

/* A type or name: an ordinal, or (when name is given) a string. */
struct id_field
{
    uint16_t ordinal;
    const char16_t *name = nullptr;
};

void put_id(std::vector<unsigned char> &v, const id_field &id)
{
    if (!id.name)
    {
        put16(v, 0xffff);
        put16(v, id.ordinal);
        return;
    }
    for (const char16_t *p = id.name; *p; p++)
        put16(v, *p);
    put16(v, 0);
}

void put_entry(std::vector<unsigned char> &v, id_field type, id_field name, LANGID lang,
               const std::vector<unsigned char> &data)
{
    std::vector<unsigned char> header;
    put_id(header, type);
    put_id(header, name);
    align4(header);
    put32(header, 0);    /* DataVersion */
    put16(header, 0x30); /* MemoryFlags */
    put16(header, lang);
    put32(header, 0); /* Version */
    put32(header, 0); /* Characteristics */
    put32(v, (uint32_t)data.size());
    put32(v, (uint32_t)header.size() + 8);
    v.insert(v.end(), header.begin(), header.end());
    v.insert(v.end(), data.begin(), data.end());
    align4(v);
}

/* A string block with the given strings at the first indexes; the rest are empty. */
std::vector<unsigned char> string_block(std::initializer_list<std::u16string> strings)
{
    std::vector<unsigned char> v;
    size_t n = 0;
    for (const auto &s : strings)
    {
        put16(v, (uint16_t)s.size());
        for (char16_t c : s)
            put16(v, c);
        n++;
    }
    for (; n < 16; n++)
        put16(v, 0);
    return v;
}

std::vector<unsigned char> empty_first_entry()
{
    std::vector<unsigned char> v;
    put_entry(v, {0}, {0}, 0, {});
    return v;
}

bool lookup(const std::vector<unsigned char> &res, LANGID lang, UINT id, std::u16string &out)
{
    /* An exactly sized copy, so that a sanitizer sees any read past the end. */
    std::unique_ptr<unsigned char[]> copy(new unsigned char[res.size() + 1]);
    if (!res.empty())
        memcpy(copy.get(), res.data(), res.size());
    return find_resource_string(copy.get(), res.size(), lang, id, out);
}

} // namespace

TEST(ResourceReader, FindsTheCatalogueStringsByLanguageAndId)
{
    auto res = read_res();
    ASSERT_FALSE(res.empty());
    struct
    {
        LANGID lang;
        UINT id;
        bool found;
        const char16_t *text; /* nullptr: any text */
    } cases[] = {
        {0x0409, 104, true, u"Could not translate the specified Unix filename to a DOS filename."},
        {0x0409, 103, true,
         u"Application could not be started, or no application associated with the specified "
         u"file.\nShellExecuteEx failed"},
        {0x0009, 104, true, u"Could not translate the specified Unix filename to a DOS filename."},
        {0x8018, 101, true, nullptr},
        {0x0816, 103, true, nullptr},
        {0x0409, 102, false, nullptr}, /* in the block of 96..111, but empty */
        {0x0409, 1, false, nullptr},   /* no such block */
        {0x0c07, 101, false, nullptr}, /* the lookup is for the exact language only */
        {0x0018, 0x10065, false, nullptr},
    };
    for (const auto &c : cases)
    {
        std::u16string out;
        EXPECT_EQ(lookup(res, c.lang, c.id, out), c.found) << std::hex << c.lang << " " << c.id;
        if (c.found && c.text)
        {
            EXPECT_EQ(out, c.text);
        }
        if (c.found)
        {
            EXPECT_FALSE(out.empty());
        }
    }
}

TEST(ResourceReader, HandBuiltImageWithNamedEntriesAndOddLengths)
{
    auto res = empty_first_entry();
    /* Entries named by strings and of other types are stepped over. */
    put_entry(res, {0, u"CUSTOM"}, {0, u"X"}, 0x0409, {1, 2, 3});
    put_entry(res, {6}, {0, u"NAMED"}, 0x0409, string_block({u"wrong"}));
    put_entry(res, {6}, {1}, 0x0409, string_block({u"", u"one", u"two"}));
    put_entry(res, {6}, {2}, 0x0407, string_block({u"sixteen"}));
    struct
    {
        LANGID lang;
        UINT id;
        const char16_t *text; /* nullptr: not found */
    } cases[] = {
        {0x0409, 0, nullptr}, {0x0409, 1, u"one"},      {0x0409, 2, u"two"},
        {0x0409, 3, nullptr}, {0x0407, 16, u"sixteen"}, {0x0409, 16, nullptr},
    };
    for (const auto &c : cases)
    {
        std::u16string out;
        EXPECT_EQ(lookup(res, c.lang, c.id, out), c.text != nullptr) << c.id;
        if (c.text)
        {
            EXPECT_EQ(out, c.text);
        }
    }
}

/* Asturian's id 0x8018 has Romanian's primary bits, not its language: without a table of its
 * own it reads English, never Romanian. */
TEST(ResourceReader, AsturianFallsBackToEnglishNotRomanian)
{
    auto res = empty_first_entry();
    put_entry(res, {6}, {1}, 0x0018, string_block({u"romana"}));
    put_entry(res, {6}, {1}, 0x0409, string_block({u"english"}));
    const std::pair<LANGID, const char16_t *> cases[] = {
        {0x8018, u"english"}, {0x0418, u"romana"}, {0x0818, u"romana"}, {0x0407, u"english"}};
    for (const auto &[lang, expected] : cases)
    {
        std::u16string out;
        EXPECT_TRUE(
            kelp::posix::find_resource_string_for_language(res.data(), res.size(), lang, 0, out));
        EXPECT_EQ(out, expected) << std::hex << lang;
    }
}

TEST(ResourceReader, MalformedFieldsHideTheRestButNeverFault)
{
    struct
    {
        const char *what;
        std::vector<unsigned char> res;
    } cases[] = {
        {"empty", {}},
        {"shorter than a header", {0x20, 0, 0}},
        {"header size below 8", {0, 0, 0, 0, 4, 0, 0, 0, 0xff, 0xff, 6, 0}},
        {"header size past the end", {0, 0, 0, 0, 0xff, 0xff, 0, 0}},
        {"header without its fixed fields",
         {0, 0, 0, 0, 16, 0, 0, 0, 0xff, 0xff, 6, 0, 0xff, 0xff, 1, 0}},
        {"data size past the end", {0xff, 0xff, 0xff, 0x7f, 0x20, 0, 0, 0}},
    };
    for (const auto &c : cases)
    {
        std::u16string out;
        EXPECT_FALSE(lookup(c.res, 0x0409, 1, out)) << c.what;
    }

    /* An unterminated name running to the end of its header. */
    std::vector<unsigned char> name_runs_on;
    put32(name_runs_on, 0);
    put32(name_runs_on, 16);
    for (int i = 0; i < 4; i++)
        put16(name_runs_on, 'A');
    std::u16string out;
    EXPECT_FALSE(lookup(name_runs_on, 0x0409, 1, out));

    /* A string whose length runs past its block: not there, and the earlier ones still are. */
    auto res = empty_first_entry();
    auto block = string_block({u"ok", u"x"});
    block[6] = 0xff; /* the length of string 1 */
    put_entry(res, {6}, {1}, 0x0409, block);
    EXPECT_TRUE(lookup(res, 0x0409, 0, out));
    EXPECT_EQ(out, u"ok");
    EXPECT_FALSE(lookup(res, 0x0409, 1, out));
    EXPECT_FALSE(lookup(res, 0x0409, 5, out));

    /* A block with fewer than 16 strings. */
    res = empty_first_entry();
    put_entry(res, {6}, {1}, 0x0409, {1, 0, 'a', 0});
    EXPECT_TRUE(lookup(res, 0x0409, 0, out));
    EXPECT_EQ(out, u"a");
    EXPECT_FALSE(lookup(res, 0x0409, 15, out));
}

TEST(ResourceReader, EveryTruncationOfTheCatalogueGivesTheStringOrNothing)
{
    auto res = read_res();
    std::u16string full, out;
    ASSERT_TRUE(lookup(res, 0x8018, 104, full)); /* the last table */
    for (size_t size = 0; size < res.size(); size += 7)
    {
        std::vector<unsigned char> cut(res.begin(), res.begin() + size);
        if (lookup(cut, 0x8018, 104, out))
        {
            EXPECT_EQ(out, full) << size;
        }
    }
}

TEST(ResourceReader, RandomCorruptionsOfTheCatalogueNeverFault)
{
    auto res = read_res();
    std::mt19937 random(12345);
    for (int round = 0; round < 300; round++)
    {
        auto bad = res;
        for (int i = 0; i < 8; i++)
            bad[random() % bad.size()] = (unsigned char)random();
        std::u16string out;
        for (LANGID lang : {0x0409, 0x0804, 0x8018})
            lookup(bad, lang, 101 + round % 4, out);
    }
}

TEST(UiLanguage, FromTheFirstLocaleVariableSet)
{
    struct
    {
        const char *lc_all, *lc_messages, *lang;
        LANGID expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, 0x0409},
        {"de_AT.UTF-8", "fr_FR.UTF-8", "ja_JP.UTF-8", 0x0c07},
        {"", "fr_FR.UTF-8", "ja_JP.UTF-8", 0x040c},
        {nullptr, "", "ja_JP.eucJP", 0x0411},
        {"C", "fr_FR.UTF-8", nullptr, 0x0409},
        {"POSIX", nullptr, "de_DE", 0x0409},
        {nullptr, "C.UTF-8", "de_DE", 0x0409},
        {nullptr, nullptr, "de", 0x0407},
        {nullptr, nullptr, "de_DE@euro", 0x0407},
        {nullptr, nullptr, "de_BE.UTF-8", 0x0407}, /* a country without its own id */
        {nullptr, nullptr, "en_GB.UTF-8", 0x0809},
        {nullptr, nullptr, "es_MX", 0x080a},
        {nullptr, nullptr, "pt_BR.UTF-8", 0x0416},
        {nullptr, nullptr, "pt_PT.UTF-8", 0x0816},
        {nullptr, nullptr, "zh_CN.UTF-8", 0x0804},
        {nullptr, nullptr, "zh_TW.UTF-8", 0x0404},
        {nullptr, nullptr, "zh_HK.UTF-8", 0x0c04},
        {nullptr, nullptr, "zh_SG.GBK", 0x1004},
        {nullptr, nullptr, "nb_NO.UTF-8", 0x0414},
        {nullptr, nullptr, "no_NO", 0x0414},
        {nullptr, nullptr, "nn_NO.UTF-8", 0x0814},
        {nullptr, nullptr, "ast_ES.UTF-8", 0x8018},
        {nullptr, nullptr, "ro_RO.UTF-8", 0x0418},
        {nullptr, nullptr, "ca_ES.UTF-8@valencia", 0x0803},
        {nullptr, nullptr, "ka_GE.UTF-8", 0x0437},
        {nullptr, nullptr, "xx_YY.UTF-8", 0x0409},
        {nullptr, nullptr, "sr_RS@latin", 0x0409},
        {nullptr, nullptr, "_", 0x0409},
        {nullptr, nullptr, "@", 0x0409},
    };
    for (const auto &c : cases)
    {
        scoped_env env;
        env.set("LC_ALL", c.lc_all).set("LC_MESSAGES", c.lc_messages).set("LANG", c.lang);
        EXPECT_EQ(ui_language(), c.expected)
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}

TEST(LoadString, PicksTheTableForTheLanguage)
{
    auto res = read_res();
    struct
    {
        const char *lang;
        UINT id;
        LANGID table;
    } cases[] = {
        {"de_DE.UTF-8", 104, 0x0007},  {"de_AT.UTF-8", 104, 0x0007}, /* primary language */
        {"zh_TW.UTF-8", 104, 0x0404},  {"zh_CN.UTF-8", 104, 0x0804}, /* exact */
        {"zh_HK.UTF-8", 104, 0x0404},  {"zh_MO.UTF-8", 104, 0x0404}, /* traditional script */
        {"zh_SG.UTF-8", 104, 0x0804},                                /* simplified script */
        {"zh.UTF-8", 104, 0x0804},     {"pt_BR.UTF-8", 104, 0x0416}, {"pt_PT.UTF-8", 104, 0x0816},
        {"pt_AO.UTF-8", 104, 0x0816},  {"nn_NO.UTF-8", 104, 0x0414}, /* another table of the
                                                                        language */
        {"ast_ES.UTF-8", 104, 0x8018}, {"ro_RO.UTF-8", 104, 0x0018}, /* not Asturian */
        {"ro_MD.UTF-8", 104, 0x0018},  {"es_MX.UTF-8", 104, 0x000a}, {"en_GB.UTF-8", 101, 0x0009},
        {"en_US.UTF-8", 101, 0x0409},  {"C", 101, 0x0409},           {"xx_YY.UTF-8", 101, 0x0409},
    };
    for (const auto &c : cases)
    {
        scoped_env env;
        env.set("LC_ALL", nullptr).set("LC_MESSAGES", nullptr).set("LANG", c.lang);
        std::u16string expected, english;
        ASSERT_TRUE(find_resource_string(res.data(), res.size(), c.table, c.id, expected));
        ASSERT_TRUE(find_resource_string(res.data(), res.size(), 0x0409, c.id, english));
        if (c.table != 0x0409)
        {
            EXPECT_NE(expected, english) << "the case cannot tell the tables apart: " << c.lang;
        }
        WCHAR buffer[2048];
        int len = LoadStringW(GetModuleHandleW(nullptr), c.id, buffer, 2048);
        EXPECT_EQ(std::u16string(buffer, len), expected) << c.lang;
        EXPECT_EQ(LoadStringW(nullptr, c.id, buffer, 2048), len);
    }
}

/* Every table of the catalogue is the one a user of its language gets, for all three
 * messages: a locale of each language, with a country that has no table of its own where the
 * language has one. */
TEST(LoadString, EveryTableIsReachedFromItsLanguage)
{
    auto res = read_res();
    const struct
    {
        const char *lang;
        LANGID table;
    } cases[] = {
        {"ar_EG.UTF-8", 0x0001}, {"ca_ES.UTF-8", 0x0003}, {"cs_CZ.UTF-8", 0x0005},
        {"da_DK.UTF-8", 0x0006}, {"de_CH.UTF-8", 0x0007}, {"en_AU.UTF-8", 0x0009},
        {"es_ES.UTF-8", 0x000a}, {"fi_FI.UTF-8", 0x000b}, {"fr_CA.UTF-8", 0x000c},
        {"he_IL.UTF-8", 0x000d}, {"hu_HU.UTF-8", 0x000e}, {"it_IT.UTF-8", 0x0010},
        {"ja_JP.UTF-8", 0x0011}, {"ko_KR.UTF-8", 0x0012}, {"nl_BE.UTF-8", 0x0013},
        {"pl_PL.UTF-8", 0x0015}, {"ro_RO.UTF-8", 0x0018}, {"ru_RU.UTF-8", 0x0019},
        {"hr_HR.UTF-8", 0x001a}, {"sv_FI.UTF-8", 0x001d}, {"tr_TR.UTF-8", 0x001f},
        {"uk_UA.UTF-8", 0x0022}, {"sl_SI.UTF-8", 0x0024}, {"lt_LT.UTF-8", 0x0027},
        {"ka_GE.UTF-8", 0x0037}, {"zh_TW.UTF-8", 0x0404}, {"en_US.UTF-8", 0x0409},
        {"nb_NO.UTF-8", 0x0414}, {"no_NO.UTF-8", 0x0414}, {"pt_BR.UTF-8", 0x0416},
        {"zh_CN.UTF-8", 0x0804}, {"pt_PT.UTF-8", 0x0816}, {"ast_ES.UTF-8", 0x8018},
    };
    for (const auto &c : cases)
    {
        scoped_env env;
        env.set("LC_ALL", nullptr).set("LC_MESSAGES", nullptr).set("LANG", c.lang);
        for (UINT id : {101u, 103u, 104u})
        {
            std::u16string expected;
            ASSERT_TRUE(find_resource_string(res.data(), res.size(), c.table, id, expected))
                << c.lang << " " << id;
            WCHAR buffer[2048];
            int len = LoadStringW(nullptr, id, buffer, 2048);
            EXPECT_EQ(std::u16string(buffer, len), expected) << c.lang << " " << id;
        }
    }
}

TEST(LoadString, BufferConventionsAndErrors)
{
    scoped_env env;
    env.set("LC_ALL", "C");
    const std::u16string text =
        u"Could not translate the specified Unix filename to a DOS filename.";
    WCHAR buffer[128];

    EXPECT_EQ(LoadStringW(nullptr, 104, buffer, 128), (int)text.size());
    EXPECT_EQ(std::u16string(buffer), text);
    /* Cut to max - 1 characters and a NUL. */
    EXPECT_EQ(LoadStringW(nullptr, 104, buffer, 6), 5);
    EXPECT_EQ(std::u16string(buffer), u"Could");
    /* max 0: a read-only pointer to the string in place, without a NUL of its own. */
    const WCHAR *in_place = nullptr;
    EXPECT_EQ(LoadStringW(nullptr, 104, (LPWSTR)&in_place, 0), (int)text.size());
    ASSERT_NE(in_place, nullptr);
    EXPECT_EQ(std::u16string(in_place, text.size()), text);

    struct
    {
        HINSTANCE instance;
        UINT id;
        LPWSTR buffer;
        int max;
        DWORD error;
    } failures[] = {
        {nullptr, 102, buffer, 128, ERROR_RESOURCE_NAME_NOT_FOUND}, /* an empty slot */
        {nullptr, 1, buffer, 128, ERROR_RESOURCE_NAME_NOT_FOUND},
        {nullptr, 0x12345, buffer, 128, ERROR_RESOURCE_NAME_NOT_FOUND},
        {nullptr, 104, nullptr, 128, ERROR_INVALID_PARAMETER},
        {nullptr, 104, buffer, -1, ERROR_INVALID_PARAMETER},
        {(HINSTANCE)buffer, 104, buffer, 128, ERROR_RESOURCE_DATA_NOT_FOUND},
    };
    for (const auto &f : failures)
    {
        SetLastError(0);
        buffer[0] = u'x';
        EXPECT_EQ(LoadStringW(f.instance, f.id, f.buffer, f.max), 0) << f.id;
        EXPECT_EQ(GetLastError(), f.error) << f.id;
        if (f.buffer && f.max > 0)
        {
            EXPECT_EQ(buffer[0], 0);
        }
    }
}
