/*
 * The .res reader behind LoadStringW (find_resource_string), two ways.
 *
 * A damaged image: any bytes, any language and id. Nothing is read outside the image, and a
 * string it finds is one that the image holds, with its 16-bit length in front of it.
 *
 * A well-formed image: string tables built here from the input, behind an entry with string
 * names that the reader must step over. Every string is found in its table, in its language,
 * with its content; an empty one counts as absent; other languages find nothing.
 *
 * Input: the first byte chooses the way. Damaged: language (2 bytes), id (2 bytes), then the
 * image. Well-formed: a list of strings, each language (2 bytes), id (2 bytes), length in
 * units (1 byte) and the UTF-16LE units.
 */
#include "fuzz_target.h"

#include "text/text.h"

#include <algorithm>
#include <map>
#include <utility>

using kelp::posix::find_resource_string;

namespace
{

uint16_t read16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

void put16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    put16(out, (uint16_t)v);
    put16(out, (uint16_t)(v >> 16));
}

void pad(std::vector<uint8_t> &out)
{
    while (out.size() % 4)
        out.push_back(0);
}

/* One entry: type and name as ordinals, or as strings when given. */
void put_entry(std::vector<uint8_t> &out, const char16_t *type_name, uint16_t type,
               const char16_t *name_str, uint16_t name, uint16_t lang,
               const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> header;
    for (auto [str, ordinal] : {std::pair{type_name, type}, std::pair{name_str, name}})
    {
        if (str)
        {
            for (const char16_t *c = str; *c; c++)
                put16(header, *c);
            put16(header, 0);
        }
        else
        {
            put16(header, 0xffff);
            put16(header, ordinal);
        }
    }
    pad(header);
    put32(header, 0);      /* DataVersion */
    put16(header, 0x1030); /* MemoryFlags */
    put16(header, lang);
    put32(header, 0); /* Version */
    put32(header, 0); /* Characteristics */
    put32(out, (uint32_t)data.size());
    put32(out, (uint32_t)(8 + header.size()));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    pad(out);
}

void check_damaged(const uint8_t *data, size_t size)
{
    if (size < 4)
        return;
    LANGID lang = read16(data);
    UINT id = read16(data + 2);
    std::vector<uint8_t> image(data + 4, data + size);
    std::u16string found;
    if (!find_resource_string(image.data(), image.size(), lang, id, found))
        return;
    FUZZ_CHECK(!found.empty());
    std::vector<uint8_t> expected;
    put16(expected, (uint16_t)found.size());
    for (char16_t c : found)
        put16(expected, c);
    FUZZ_CHECK(std::search(image.begin(), image.end(), expected.begin(), expected.end()) !=
               image.end());
}

void check_well_formed(const uint8_t *data, size_t size)
{
    /* (language, block) -> its 16 strings; a later string of the same id replaces one. */
    std::map<std::pair<uint16_t, uint16_t>, std::vector<std::u16string>> tables;
    /* Every lookup walks the image: a few dozen tables keep an input fast. */
    for (size_t i = 0; i + 5 <= size && tables.size() < 32;)
    {
        uint16_t lang = read16(data + i), id = read16(data + i + 2);
        size_t len = data[i + 4];
        i += 5;
        std::u16string str;
        for (; len && i + 2 <= size; len--, i += 2)
            str += (char16_t)read16(data + i);
        auto &table = tables[{lang, (uint16_t)((id >> 4) + 1)}];
        table.resize(16);
        table[id & 15] = str;
    }

    std::vector<uint8_t> image;
    put_entry(image, nullptr, 0, nullptr, 0, 0, {}); /* the empty entry that opens a .res */
    put_entry(image, u"FUZZ", 0, u"NAMED", 0, 0x0409, {1, 2, 3});
    for (const auto &[key, strings] : tables)
    {
        std::vector<uint8_t> block;
        for (const std::u16string &s : strings)
        {
            put16(block, (uint16_t)s.size());
            for (char16_t c : s)
                put16(block, c);
        }
        put_entry(image, nullptr, 6, nullptr, key.second, key.first, block);
    }

    for (const auto &[key, strings] : tables)
        for (UINT index = 0; index < 16; index++)
        {
            UINT id = (UINT)(key.second - 1) * 16 + index;
            std::u16string found;
            bool ok = find_resource_string(image.data(), image.size(), key.first, id, found);
            FUZZ_CHECK(ok == !strings[index].empty());
            FUZZ_CHECK(!ok || found == strings[index]);
            uint16_t other = (uint16_t)(key.first + 1);
            if (!tables.count({other, key.second}))
                FUZZ_CHECK(!find_resource_string(image.data(), image.size(), other, id, found));
        }
}

} // namespace

KELP_FUZZ_TARGET(resource)
{
    if (!size)
        return 0;
    if (data[0] & 1)
        check_damaged(data + 1, size - 1);
    else
        check_well_formed(data + 1, size - 1);
    return 0;
}
