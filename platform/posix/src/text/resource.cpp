/*
 * String resources: LoadStringW over the program's embedded .res image, the thread's UI
 * language taken from the locale variables, and the same table lookup for the layer's own
 * system texts (FormatMessageW), which are a .res image too.
 *
 * The .res format is a sequence of entries, each DWORD-aligned: DataSize, HeaderSize, the type
 * and the name (each either 0xFFFF + a 16-bit ordinal or a NUL-terminated UTF-16 string),
 * padding to a DWORD, DataVersion, MemoryFlags, LanguageId, Version, Characteristics, and then
 * DataSize bytes of data. String tables (type 6) hold 16 strings per block: block n + 1 holds
 * the ids 16n .. 16n + 15, each as a 16-bit length followed by that many UTF-16 units. The
 * reader trusts nothing in the image: every field is checked against the bounds before it is
 * used, so a damaged image hides entries but never makes a read go astray.
 */
#include "text/text.h"

#include <kelp/debug.h>

#include <stdlib.h>
#include <string.h>

KELP_DEFAULT_DEBUG_CHANNEL(resource);

extern "C" const unsigned char kelp_module_resources[] __attribute__((weak));
extern "C" const unsigned char kelp_module_resources_end[] __attribute__((weak));

namespace kelp::posix
{

namespace
{

constexpr WORD rt_string = 6;

uint16_t read16(const unsigned char *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

uint32_t read32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

/* A type or name field: an ordinal, or a string name, which no lookup here needs. */
struct res_id
{
    bool is_ordinal = false;
    WORD ordinal = 0;
};

/* Reads a type or name field at pos, staying below end; FALSE when it runs past it. */
bool read_id(const unsigned char *base, size_t &pos, size_t end, res_id &id)
{
    if (end - pos < 2)
        return false;
    if (read16(base + pos) == 0xffff)
    {
        if (end - pos < 4)
            return false;
        id.is_ordinal = true;
        id.ordinal = read16(base + pos + 2);
        pos += 4;
        return true;
    }
    id.is_ordinal = false;
    for (;;)
    {
        if (end - pos < 2)
            return false;
        uint16_t c = read16(base + pos);
        pos += 2;
        if (!c)
            return true;
    }
}

struct res_entry
{
    res_id type, name;
    LANGID language = 0;
    const unsigned char *data = nullptr;
    size_t size = 0;
};

/*
 * Calls fn(entry) for each well-formed entry in order; stops at the first malformed one, or
 * when fn returns TRUE (then returns TRUE as well).
 */
template <typename Fn> bool walk_resources(const void *res, size_t size, Fn fn)
{
    const unsigned char *base = (const unsigned char *)res;
    size_t pos = 0;
    if (!base)
        return false;
    while (size - pos >= 8)
    {
        uint32_t data_size = read32(base + pos);
        uint32_t header_size = read32(base + pos + 4);
        if (header_size < 8 || header_size > size - pos || data_size > size - pos - header_size)
            return false;
        size_t header_end = pos + header_size;
        size_t p = pos + 8;
        res_entry entry;
        if (!read_id(base, p, header_end, entry.type) || !read_id(base, p, header_end, entry.name))
            return false;
        p = (p + 3) & ~(size_t)3;
        if (p > header_end || header_end - p < 16)
            return false;
        entry.language = read16(base + p + 6);
        entry.data = base + header_end;
        entry.size = data_size;
        if (fn(entry))
            return true;
        size_t next = header_end + data_size;
        next = (next + 3) & ~(size_t)3;
        if (next <= pos || next > size)
            return false;
        pos = next;
    }
    return false;
}

/* The string `index` of a block: its units and length, or FALSE when the block is cut short
 * before it. An empty string counts as absent, as Windows treats it. */
bool string_in_block(const res_entry &block, UINT index, const unsigned char *&text, size_t &len)
{
    size_t pos = 0;
    for (UINT i = 0;; i++)
    {
        if (block.size - pos < 2)
            return false;
        size_t n = read16(block.data + pos);
        pos += 2;
        if (n > (block.size - pos) / 2)
            return false;
        if (i == index)
        {
            text = block.data + pos;
            len = n;
            return n != 0;
        }
        pos += n * 2;
    }
}

bool is_string_block(const res_entry &e, UINT id)
{
    return e.type.is_ordinal && e.type.ordinal == rt_string && e.name.is_ordinal &&
           e.name.ordinal == (id >> 4) + 1;
}

bool find_string(const void *res, size_t size, LANGID lang, UINT id, const unsigned char *&text,
                 size_t &len)
{
    if (id > 0xffff)
        return false;
    return walk_resources(res, size,
                          [&](const res_entry &e) {
                              return is_string_block(e, id) && e.language == lang &&
                                     string_in_block(e, id & 15, text, len);
                          });
}

/*
 * Where a language has no table of its own and its primary language none either, the first
 * table of the same primary language is taken, except where a nearer one is known: Chinese
 * of Hong Kong and Macao reads the traditional script of Taiwan, that of Singapore the
 * simplified script.
 */
LANGID nearer_sibling(LANGID lang)
{
    switch (lang)
    {
    case 0x0c04: /* zh_HK */
    case 0x1404: /* zh_MO */
        return 0x0404;
    case 0x1004: /* zh_SG */
        return 0x0804;
    default:
        return 0;
    }
}

/*
 * The tables of lang's own language, nearest first: exact, primary, a sibling. Sublanguages
 * from 0x20 up are none of Windows's own; such an id (Asturian is 0x8018) shares only its bits
 * with the primary language, not the language, so it has no table but its own.
 */
bool find_string_of_language(const void *res, size_t size, LANGID lang, UINT id,
                             const unsigned char *&text, size_t &len)
{
    LANGID primary = PRIMARYLANGID(lang);
    if (find_string(res, size, lang, id, text, len))
        return true;
    if (SUBLANGID(lang) >= 0x20)
        return false;
    if (find_string(res, size, primary, id, text, len))
        return true;
    LANGID nearer = nearer_sibling(lang);
    if (nearer && find_string(res, size, nearer, id, text, len))
        return true;
    return walk_resources(res, size,
                          [&](const res_entry &e)
                          {
                              return is_string_block(e, id) &&
                                     PRIMARYLANGID(e.language) == primary && e.language != lang &&
                                     string_in_block(e, id & 15, text, len);
                          });
}

/* The table search order for lang: its own language's tables, then US English, English.
 * Finds the first table that has the string. */
bool find_string_for_language(const void *res, size_t size, LANGID lang, UINT id,
                              const unsigned char *&text, size_t &len)
{
    return find_string_of_language(res, size, lang, id, text, len) ||
           find_string(res, size, 0x0409, id, text, len) ||
           find_string(res, size, 0x0009, id, text, len);
}

/* TRUE when any table at all has the string: tells a missing language from a missing id. */
bool string_exists(const void *res, size_t size, UINT id)
{
    const unsigned char *text;
    size_t len;
    return id <= 0xffff && walk_resources(res, size,
                                          [&](const res_entry &e) {
                                              return is_string_block(e, id) &&
                                                     string_in_block(e, id & 15, text, len);
                                          });
}

/*
 * Locale names (language, country, modifier) and their Windows language ids. A name without
 * a country takes the entry without one; an unknown country falls back to that too.
 */
struct locale_language
{
    const char *language;
    const char *country; /* nullptr: the language alone */
    const char *modifier;
    LANGID id;
};

const locale_language locale_languages[] = {
    {"ar", nullptr, nullptr, 0x0401},
    {"ar", "SA", nullptr, 0x0401},
    {"ar", "IQ", nullptr, 0x0801},
    {"ar", "EG", nullptr, 0x0c01},
    {"ar", "LY", nullptr, 0x1001},
    {"ar", "DZ", nullptr, 0x1401},
    {"ar", "MA", nullptr, 0x1801},
    {"ar", "TN", nullptr, 0x1c01},
    {"ar", "OM", nullptr, 0x2001},
    {"ar", "YE", nullptr, 0x2401},
    {"ar", "SY", nullptr, 0x2801},
    {"ar", "JO", nullptr, 0x2c01},
    {"ar", "LB", nullptr, 0x3001},
    {"ar", "KW", nullptr, 0x3401},
    {"ar", "AE", nullptr, 0x3801},
    {"ar", "BH", nullptr, 0x3c01},
    {"ar", "QA", nullptr, 0x4001},
    {"ast", nullptr, nullptr, 0x8018},
    {"ca", nullptr, nullptr, 0x0403},
    {"ca", nullptr, "valencia", 0x0803},
    {"cs", nullptr, nullptr, 0x0405},
    {"da", nullptr, nullptr, 0x0406},
    {"de", nullptr, nullptr, 0x0407},
    {"de", "CH", nullptr, 0x0807},
    {"de", "AT", nullptr, 0x0c07},
    {"de", "LU", nullptr, 0x1007},
    {"de", "LI", nullptr, 0x1407},
    {"en", nullptr, nullptr, 0x0409},
    {"en", "GB", nullptr, 0x0809},
    {"en", "AU", nullptr, 0x0c09},
    {"en", "CA", nullptr, 0x1009},
    {"en", "NZ", nullptr, 0x1409},
    {"en", "IE", nullptr, 0x1809},
    {"en", "ZA", nullptr, 0x1c09},
    {"en", "JM", nullptr, 0x2009},
    {"en", "BZ", nullptr, 0x2809},
    {"en", "TT", nullptr, 0x2c09},
    {"en", "ZW", nullptr, 0x3009},
    {"en", "PH", nullptr, 0x3409},
    {"en", "IN", nullptr, 0x4009},
    {"en", "MY", nullptr, 0x4409},
    {"en", "SG", nullptr, 0x4809},
    {"es", nullptr, nullptr, 0x0c0a},
    {"es", "MX", nullptr, 0x080a},
    {"es", "GT", nullptr, 0x100a},
    {"es", "CR", nullptr, 0x140a},
    {"es", "PA", nullptr, 0x180a},
    {"es", "DO", nullptr, 0x1c0a},
    {"es", "VE", nullptr, 0x200a},
    {"es", "CO", nullptr, 0x240a},
    {"es", "PE", nullptr, 0x280a},
    {"es", "AR", nullptr, 0x2c0a},
    {"es", "EC", nullptr, 0x300a},
    {"es", "CL", nullptr, 0x340a},
    {"es", "UY", nullptr, 0x380a},
    {"es", "PY", nullptr, 0x3c0a},
    {"es", "BO", nullptr, 0x400a},
    {"es", "SV", nullptr, 0x440a},
    {"es", "HN", nullptr, 0x480a},
    {"es", "NI", nullptr, 0x4c0a},
    {"es", "PR", nullptr, 0x500a},
    {"es", "US", nullptr, 0x540a},
    {"fi", nullptr, nullptr, 0x040b},
    {"fr", nullptr, nullptr, 0x040c},
    {"fr", "BE", nullptr, 0x080c},
    {"fr", "CA", nullptr, 0x0c0c},
    {"fr", "CH", nullptr, 0x100c},
    {"fr", "LU", nullptr, 0x140c},
    {"fr", "MC", nullptr, 0x180c},
    {"he", nullptr, nullptr, 0x040d},
    {"iw", nullptr, nullptr, 0x040d},
    {"hr", nullptr, nullptr, 0x041a},
    {"hr", "BA", nullptr, 0x101a},
    {"hu", nullptr, nullptr, 0x040e},
    {"it", nullptr, nullptr, 0x0410},
    {"it", "CH", nullptr, 0x0810},
    {"ja", nullptr, nullptr, 0x0411},
    {"ka", nullptr, nullptr, 0x0437},
    {"ko", nullptr, nullptr, 0x0412},
    {"lt", nullptr, nullptr, 0x0427},
    {"nb", nullptr, nullptr, 0x0414},
    {"no", nullptr, nullptr, 0x0414},
    {"nn", nullptr, nullptr, 0x0814},
    {"nl", nullptr, nullptr, 0x0413},
    {"nl", "BE", nullptr, 0x0813},
    {"pl", nullptr, nullptr, 0x0415},
    /* gettext reads a bare "pt" as the Portuguese of Portugal. */
    {"pt", nullptr, nullptr, 0x0816},
    {"pt", "BR", nullptr, 0x0416},
    {"ro", nullptr, nullptr, 0x0418},
    {"ro", "MD", nullptr, 0x0818},
    {"ru", nullptr, nullptr, 0x0419},
    {"ru", "MD", nullptr, 0x0819},
    {"sl", nullptr, nullptr, 0x0424},
    {"sv", nullptr, nullptr, 0x041d},
    {"sv", "FI", nullptr, 0x081d},
    {"tr", nullptr, nullptr, 0x041f},
    {"uk", nullptr, nullptr, 0x0422},
    {"zh", nullptr, nullptr, 0x0804},
    {"zh", "TW", nullptr, 0x0404},
    {"zh", "HK", nullptr, 0x0c04},
    {"zh", "SG", nullptr, 0x1004},
    {"zh", "MO", nullptr, 0x1404},
};

/* "ll_CC.codeset@modifier", each part but the first optional. */
LANGID language_of_locale(const std::string &name)
{
    if (name == "C" || name == "POSIX" || name.compare(0, 2, "C.") == 0)
        return 0x0409;
    size_t end = name.find_first_of("_.@");
    std::string language = name.substr(0, end);
    std::string country, modifier;
    if (end != std::string::npos && name[end] == '_')
    {
        size_t country_end = name.find_first_of(".@", end + 1);
        country = name.substr(end + 1, country_end - (end + 1));
    }
    size_t at = name.find('@');
    if (at != std::string::npos)
        modifier = name.substr(at + 1);
    LANGID by_language = 0;
    for (const auto &l : locale_languages)
    {
        if (language != l.language)
            continue;
        if (l.modifier && modifier == l.modifier)
            return l.id;
        if (!l.modifier && l.country && country == l.country)
            return l.id;
        if (!l.modifier && !l.country)
            by_language = l.id;
    }
    return by_language ? by_language : 0x0409;
}

} // namespace

LANGID ui_language()
{
    for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        const char *value = getenv(variable);
        if (value && *value)
            return language_of_locale(value);
    }
    return 0x0409;
}

namespace
{

using string_finder = bool (*)(const void *, size_t, LANGID, UINT, const unsigned char *&,
                               size_t &);

bool copy_string(string_finder find, const void *res, size_t size, LANGID lang, UINT id,
                 std::u16string &out)
{
    const unsigned char *text;
    size_t len;
    if (!find(res, size, lang, id, text, len))
        return false;
    out.resize(len);
    memcpy(out.data(), text, len * sizeof(WCHAR));
    return true;
}

} // namespace

bool find_resource_string(const void *res, size_t size, LANGID lang, UINT id, std::u16string &out)
{
    return copy_string(find_string, res, size, lang, id, out);
}

bool find_resource_string_of_language(const void *res, size_t size, LANGID lang, UINT id,
                                      std::u16string &out)
{
    return copy_string(find_string_of_language, res, size, lang, id, out);
}

bool find_resource_string_for_language(const void *res, size_t size, LANGID lang, UINT id,
                                       std::u16string &out)
{
    return copy_string(find_string_for_language, res, size, lang, id, out);
}

bool resource_string_exists(const void *res, size_t size, UINT id)
{
    return string_exists(res, size, id);
}

} // namespace kelp::posix

using namespace kelp::posix;

namespace kelp::posix::unguarded
{

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int buffer_max)
{
    TRACE("instance %p id %u buffer %p max %d\n", instance, id, (void *)buffer, buffer_max);
    if (!buffer || buffer_max < 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (buffer_max)
        buffer[0] = 0; /* a failed load leaves an empty string */
    if (instance && instance != program_module())
    {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    const unsigned char *res = kelp_module_resources;
    size_t size = res && kelp_module_resources_end > res ? kelp_module_resources_end - res : 0;
    const unsigned char *text;
    size_t len;
    if (!find_string_for_language(res, size, ui_language(), id, text, len))
    {
        SetLastError(string_exists(res, size, id) ? ERROR_RESOURCE_LANG_NOT_FOUND
                                                  : ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    if (!buffer_max)
    {
        /* The caller gets the string in place: read-only and not NUL-terminated. */
        *(const WCHAR **)buffer = (const WCHAR *)text;
        return (int)len;
    }
    size_t n = len < (size_t)buffer_max - 1 ? len : (size_t)buffer_max - 1;
    memcpy(buffer, text, n * sizeof(WCHAR));
    buffer[n] = 0;
    return (int)n;
}

} // namespace kelp::posix::unguarded

int WINAPI LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int buffer_max)
{
    return kelp::posix::guarded<int>(
        0, [&] { return kelp::posix::unguarded::LoadStringW(instance, id, buffer, buffer_max); });
}
