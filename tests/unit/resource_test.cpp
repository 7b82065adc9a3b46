/*
 * The .res reader: lookups in the real compiled catalogue, and images that are cut short,
 * corrupted or built by hand to hit each bounds check. A malformed image never faults; it
 * only hides the entries from the first bad one on.
 */
#include "internal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

using kelp::posix::find_resource_string;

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
